#!/usr/bin/env python3
"""The Windows package as an engine project receives it
(build-windows/package/, laid out by scripts/windows/package.sh), read on
the host with the cross binutils: no Wine needed.

    package_check.py --tools PREFIX- --package DIR --symbols DIR --lists DIR
                     --version A.B.C.D --deps-prefix DIR LIBRARY...

Each case prints one line and fails on its own:
  names     the plug-in folder holds the given libraries of ours and, beside
            them, only DLLs carrying our "-qor" suffix; no DLL anywhere has
            a name of scripts/windows/public_dll_names.txt
  imports   every import of every packaged file is a DLL Windows provides
            (system_dlls.txt), the engine's UnityPlayer.dll (the launcher
            only), or a file of the package beside the importer
  stripped  no packaged file carries symbols or DWARF; each of ours names its
            symbols file in its debug link, and that file (CRC included) is
            the one in the symbols folder, with the DWARF
  hardened  every packaged file keeps ASLR (high entropy too) and DEP
  versions  every packaged file has at most one version block and none is
            winpthreads'; ours each have their own (product, description,
            file name, the build's version); the launcher has its block, its
            icon group 103 and its manifest
  openssl   no DLL looks for OpenSSL's settings, engines or modules in the
            dependency prefix of the build machine
"""
import argparse
import fnmatch
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

OURS_SUFFIX = re.compile(r"-qor(-\d+)?\.dll$", re.I)


def read_list(path):
    names = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line.lower())
    return names


def pe_files(folder):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.lower().endswith((".dll", ".exe")))


class Tools:
    def __init__(self, prefix):
        self.prefix = prefix

    def run(self, tool, *args):
        return subprocess.run([self.prefix + tool] + list(args), check=True, capture_output=True,
                              text=True).stdout

    def imports(self, path):
        return re.findall(r"^\s*DLL Name: (\S+)", self.run("objdump", "-p", path), re.M)

    def characteristics(self, path):
        return set(re.search(r"^DllCharacteristics\s+\S+\s*\n((?:\t+\S+\n)*)", self.run("objdump", "-p", path),
                             re.M).group(1).split())

    def sections(self, path):
        return re.findall(r"^\s*\d+\s+(\S+)\s", self.run("objdump", "-h", path), re.M)

    def resources(self, path):
        """The file's resources as resource-compiler text, and an error text
        when they cannot be read."""
        try:
            return self.run("windres", "-i", path, "-O", "rc"), None
        except subprocess.CalledProcessError as e:
            return "", None if "no resource section" in e.stderr else e.stderr.strip()

    def section_bytes(self, path, name):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "section")
            subprocess.run([self.prefix + "objcopy", "--dump-section", "%s=%s" % (name, out), path,
                            os.path.join(tmp, "copy")], check=True, capture_output=True)
            with open(out, "rb") as f:
                return f.read()


def coff_symbol_count(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 4 + 12)[0]  # IMAGE_FILE_HEADER.NumberOfSymbols


def check_names(args, plugins, public):
    failures = []
    present = {n.lower() for n in os.listdir(plugins) if n.lower().endswith(".dll")}
    ours = {lib.lower() + ".dll" for lib in args.libraries}
    for name in sorted(ours - present):
        failures.append("%s is not in the plug-in folder" % name)
    for name in sorted(present - ours):
        if not OURS_SUFFIX.search(name):
            failures.append("%s is neither ours nor carries the -qor suffix" % name)
    for path in pe_files(plugins) + pe_files(args.package):
        name = os.path.basename(path).lower()
        for pattern in public:
            if fnmatch.fnmatchcase(name, pattern):
                failures.append("%s has a public DLL name (%s)" % (os.path.relpath(path, args.package), pattern))
    for path in pe_files(args.package):
        if path.lower().endswith(".dll"):
            failures.append("%s: a DLL beside the launcher" % os.path.basename(path))
    return failures


def check_imports(tools, files, package, system):
    failures = []
    for path in files:
        folder = {n.lower() for n in os.listdir(os.path.dirname(path))}
        for imp in tools.imports(path):
            low = imp.lower()
            if low in system or low.startswith(("api-ms-win-", "ext-ms-win-")) or low in folder:
                continue
            if low == "unityplayer.dll" and path.lower().endswith(".exe"):
                continue
            failures.append("%s imports %s, which is neither beside it nor Windows'" %
                            (os.path.relpath(path, package), imp))
    return failures


def check_stripped(tools, files, ours, symbols):
    failures = []
    for path in files:
        name = os.path.basename(path)
        debug = [s for s in tools.sections(path) if s.startswith((".debug", ".zdebug"))]
        if debug:
            failures.append("%s still has %s" % (name, ", ".join(debug)))
        if coff_symbol_count(path):
            failures.append("%s still has a symbol table" % name)
    for path in ours:
        name = os.path.basename(path)
        if ".gnu_debuglink" not in tools.sections(path):
            failures.append("%s has no debug link" % name)
            continue
        link = tools.section_bytes(path, ".gnu_debuglink")
        target = link.split(b"\0", 1)[0].decode()
        crc = struct.unpack_from("<I", link, (len(target) + 4) & ~3)[0]
        symbol_file = os.path.join(symbols, target)
        if target != name + ".debug" or not os.path.isfile(symbol_file):
            failures.append("%s links %s, not a file of %s" % (name, target, symbols))
            continue
        with open(symbol_file, "rb") as f:
            if zlib.crc32(f.read()) != crc:
                failures.append("%s: the CRC of its debug link is not that of %s" % (name, target))
        if ".debug_info" not in tools.sections(symbol_file):
            failures.append("%s holds no DWARF" % target)
    return failures


def check_hardened(tools, files, package):
    failures = []
    for path in files:
        missing = {"DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT"} - tools.characteristics(path)
        if missing:
            failures.append("%s lacks %s" % (os.path.relpath(path, package), ", ".join(sorted(missing))))
    return failures


def values(block):
    return dict(re.findall(r'VALUE "([^"]+)", "([^"]*)"', block))


def version_blocks(rc):
    return re.findall(r"\bVERSIONINFO\b.*?\nEND\n", rc, re.S)


def check_versions(tools, files, ours, launcher, version):
    failures = []
    commas = ", ".join(version.split("."))
    for path in files:
        name = os.path.basename(path)
        rc, error = tools.resources(path)
        if error:
            failures.append("%s: its resources cannot be read: %s" % (name, error))
        blocks = version_blocks(rc)
        if len(blocks) > 1:
            failures.append("%s has %d version blocks" % (name, len(blocks)))
        if any("WinThreads" in b or "MingW-W64" in b for b in blocks):
            failures.append("%s carries winpthreads' version block" % name)
        if path in ours and path != launcher:
            if len(blocks) != 1:
                failures.append("%s has no version block of its own" % name)
                continue
            v = values(blocks[0])
            want = {"ProductName": "QorPlayer", "OriginalFilename": name, "InternalName": name[:-4],
                    "FileVersion": version}
            for key, value in want.items():
                if v.get(key) != value:
                    failures.append("%s: %s is %r, not %r" % (name, key, v.get(key), value))
            if not v.get("FileDescription"):
                failures.append("%s: no file description" % name)
            if "FILEVERSION %s" % commas not in blocks[0]:
                failures.append("%s: the fixed file version is not %s" % (name, version))
    if launcher:
        rc = tools.resources(launcher)[0]
        blocks = version_blocks(rc)
        v = values(blocks[0]) if blocks else {}
        if (v.get("ProductName"), v.get("FileVersion"), v.get("ProductVersion")) != ("QorPlayer", "4.14.1.0",
                                                                                    "4.14.1"):
            failures.append("QorPlayer.exe: its version block is %r" % v)
        if not re.search(r"^103 14\b.*\nBEGIN\n.*Has 10 elements", rc, re.M):
            failures.append("QorPlayer.exe: no icon group 103 of ten images")
        if not re.search(r"^1 24\b", rc, re.M):
            failures.append("QorPlayer.exe: no manifest (resource 1)")
    return failures


def check_openssl(files, deps_prefix):
    failures = []
    # Text that starts with the build machine's prefix and names one of
    # OpenSSL's folders (settings and certificates, engines, modules).
    pattern = re.compile(rb"(?:^|\0)(" + re.escape(deps_prefix.rstrip("/").encode()) +
                         rb"/[^\0]*(?:ssl|ossl-modules|engines-\d)[^\0]*)", re.I)
    for path in files:
        with open(path, "rb") as f:
            found = sorted(set(m.group(1).decode(errors="replace") for m in pattern.finditer(f.read())))
        for text in found:
            failures.append("%s looks in %s" % (os.path.basename(path), text))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--symbols", required=True)
    parser.add_argument("--lists", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--deps-prefix", required=True)
    parser.add_argument("libraries", nargs="*")
    args = parser.parse_args()

    tools = Tools(args.tools)
    plugins = os.path.join(args.package, "QorPlayer_Data", "Plugins", "x86_64")
    files = pe_files(args.package) + pe_files(plugins)
    launcher = os.path.join(args.package, "QorPlayer.exe")
    launcher = launcher if os.path.isfile(launcher) else None
    ours = [os.path.join(plugins, lib + ".dll") for lib in args.libraries] + ([launcher] if launcher else [])
    ours = [p for p in ours if os.path.isfile(p)]
    system = set(read_list(os.path.join(args.lists, "system_dlls.txt")))
    public = read_list(os.path.join(args.lists, "public_dll_names.txt"))

    cases = [
        ("names", lambda: check_names(args, plugins, public)),
        ("imports", lambda: check_imports(tools, files, args.package, system)),
        ("stripped", lambda: check_stripped(tools, files, ours, args.symbols)),
        ("hardened", lambda: check_hardened(tools, files, args.package)),
        ("versions", lambda: check_versions(tools, files, ours, launcher, args.version)),
        ("openssl", lambda: check_openssl(files, args.deps_prefix)),
    ]
    failed = 0
    for name, case in cases:
        failures = case()
        print("%-9s %s" % (name, "ok" if not failures else "FAILED"))
        for f in failures:
            print("  " + f)
        failed += bool(failures)
    print("%d files; %d passed, %d failed" % (len(files), len(cases) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
