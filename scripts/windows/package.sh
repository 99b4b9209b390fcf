#!/usr/bin/env bash
# Lays the Windows build out as the engine loads it, beside a list of what
# each DLL imports, and fails when an import is missing.
#
#   bash scripts/windows/package.sh BUILD_DIR [PREFIX]
#
# BUILD_DIR   the Windows build folder (build-windows/). The launcher
#             QorPlayer.exe and the libraries tamrel_logger.dll, qordecode.dll,
#             QorReceiver.dll, Tidewire.dll, Gyrometa.dll, vertiloom.dll and
#             Atomscope.dll are looked for under it (bin/ first), under these
#             names: the engine loads a plug-in by its bare name.
# PREFIX      the dependency prefix; default: the one scripts/windows/deps.sh
#             prints (it is cached, so this costs a second or two).
# The package goes to BUILD_DIR/package/, emptied first.
#
# Result, in BUILD_DIR/package/:
#   QorPlayer.exe                  the launcher and the DLLs it imports
#   QorPlayer_Data/Plugins/x86_64/ the seven libraries and every DLL they
#                                  import, directly or not; pano13.dll (which
#                                  vertiloom loads at run time) with its own
#   imports.txt                    each packaged file and its imports, marked
#                                  "package", "system" or "engine"
# Exit status 0 when every import of every packaged file is a file of the
# package in the same folder, a DLL that Windows itself provides, or the
# engine's UnityPlayer.dll (the Unity build puts it beside the launcher; the
# stand-in engine of the tests is not packaged); 1 with the missing names on
# standard error otherwise.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: package.sh BUILD_DIR [PREFIX]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$build/package
HOST=x86_64-w64-mingw32
LIBRARIES=(tamrel_logger qordecode QorReceiver Tidewire Gyrometa vertiloom Atomscope)
# The engine's own library, beside QorPlayer.exe in a Unity build.
ENGINE_DLLS=" unityplayer "
# Loaded with LoadLibraryExA rather than imported.
RUNTIME_LOADED=(pano13.dll)
# DLLs Windows provides (compared case-insensitively); api-ms-win-* and
# ext-ms-win-* API sets count too. Anything else must be in the package.
SYSTEM_DLLS=" advapi32 avrt bcrypt cfgmgr32 comctl32 comdlg32 crypt32 d3d11 d3d9 d3dcompiler_47
  dbghelp dnsapi dsound dwmapi dxgi dxva2 gdi32 hid imm32 iphlpapi kernel32 ksuser mf mfplat
  mfreadwrite mmdevapi msvcrt mswsock ncrypt normaliz ntdll ole32 oleaut32 opengl32 powrprof
  psapi rpcrt4 secur32 setupapi shell32 shlwapi ucrtbase user32 userenv uuid version winhttp
  wininet winmm wintrust wldap32 ws2_32 "
SYSTEM_DLLS=${SYSTEM_DLLS//$'\n'/ }

prefix=${2:-$(bash "$here/deps.sh" | tail -n1)}
[ -d "$prefix/bin" ] || { echo "package.sh: no dependency prefix at $prefix" >&2; exit 1; }

is_system() {
  local n
  n=$(echo "${1%.[dD][lL][lL]}" | tr '[:upper:]' '[:lower:]')
  case "$n" in api-ms-win-* | ext-ms-win-*) return 0 ;; esac
  [[ $SYSTEM_DLLS == *" $n "* ]]
}
is_engine() { [[ $ENGINE_DLLS == *" $(echo "${1%.[dD][lL][lL]}" | tr '[:upper:]' '[:lower:]') "* ]]; }
imports_of() { $HOST-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }
# A built file by name: the build folder (bin/ first), then the prefix.
find_built() {
  local hit
  hit=$(find "$build/bin" "$build" -path "$out" -prune -o -type f -iname "$1" -print 2>/dev/null | head -n1)
  [ -n "$hit" ] || hit=$(find "$prefix/bin" -maxdepth 1 -type f -iname "$1" -print | head -n1)
  echo "$hit"
}

rm -rf "$out"
plugins=$out/QorPlayer_Data/Plugins/x86_64
mkdir -p "$plugins"
missing=()
list=$out/imports.txt
: >"$list"

# Windows matches file names without regard to case.
in_dir() { [ -n "$(find "$1" -maxdepth 1 -type f -iname "$2" -print -quit)" ]; }

# Copies NAME into DIR with every DLL it imports, recursively.
place() {
  local name=$1 dir=$2 src imp
  in_dir "$dir" "$name" && return 0
  src=$(find_built "$name")
  if [ -z "$src" ]; then missing+=("$name (for ${dir#"$out"/})"); return 0; fi
  cp "$src" "$dir/"
  while read -r imp; do
    [ -n "$imp" ] || continue
    is_system "$imp" || is_engine "$imp" || place "$imp" "$dir"
  done < <(imports_of "$src")
}

place QorPlayer.exe "$out"
for lib in "${LIBRARIES[@]}"; do place "$lib.dll" "$plugins"; done
for dll in "${RUNTIME_LOADED[@]}"; do place "$dll" "$plugins"; done

# The C# bindings of the seven libraries beside the plug-ins: an engine
# project that takes this Plugins folder into its assets compiles them with
# its scripts.
mkdir -p "$out/QorPlayer_Data/Plugins/Qor"
cp "$here/../../bindings/csharp/"*.cs "$out/QorPlayer_Data/Plugins/Qor/"

# The list, and the check that each import is beside its importer or Windows'.
while read -r file; do
  rel=${file#"$out"/}
  echo "$rel" >>"$list"
  while read -r imp; do
    [ -n "$imp" ] || continue
    if is_system "$imp"; then where=system
    elif is_engine "$imp"; then where=engine
    elif in_dir "$(dirname "$file")" "$imp"; then where=package
    else where=MISSING; missing+=("$imp (imported by $rel)"); fi
    printf '  %-36s %s\n' "$imp" "$where" >>"$list"
  done < <(imports_of "$file")
done < <(find "$out" -type f \( -iname '*.dll' -o -iname '*.exe' \) | LC_ALL=C sort)

if [ "${#missing[@]}" -gt 0 ]; then
  printf 'package.sh: missing: %s\n' "${missing[@]}" | sort -u >&2
  exit 1
fi
echo "package.sh: $out ($(find "$out" -type f -iname '*.dll' | wc -l) DLLs, $(du -sh "$out" | cut -f1)); imports in $list" >&2
