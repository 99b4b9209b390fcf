#!/usr/bin/env bash
# Lays the Windows build out as the engine loads it, beside a list of what
# each DLL imports, and fails when an import is missing or a DLL answers to a
# name other software uses. Every build of build-windows/ runs it
# (cmake/QorWindowsPackage.cmake); by hand:
#
#   bash scripts/windows/package.sh BUILD_DIR [PREFIX]
#
# BUILD_DIR   the Windows build folder (build-windows/): the launcher
#             bin/QorPlayer.exe and our libraries lib/tamrel_logger.dll,
#             qordecode.dll, QorReceiver.dll, Tidewire.dll, Gyrometa.dll,
#             vertiloom.dll and Atomscope.dll, under these names (the engine
#             loads a plug-in by its bare name); those the build has.
# PREFIX      the dependency prefix, where the DLLs they import come from;
#             default: the one scripts/windows/deps.sh prints (cached, so this
#             costs a second or two).
# The package goes to BUILD_DIR/package/, emptied first; the debug
# information of our files to BUILD_DIR/symbols/.
#
# Result:
#   package/QorPlayer.exe                  the launcher, stripped
#   package/QorPlayer_Data/Plugins/x86_64/ our libraries, stripped, and every
#                                          DLL they import, directly or not;
#                                          pano13-qor.dll (which vertiloom
#                                          loads at run time) with its own
#   package/QorPlayer_Data/Plugins/Qor/    the C# bindings (bindings/csharp/)
#   package/imports.txt                    each packaged file and its imports,
#                                          marked "package", "system" or
#                                          "engine"
#   symbols/<file>.debug                   the debug information of each of
#                                          our files, which names it in its
#                                          debug link (objcopy --only-keep-debug)
# Exit status 0 when every import of every packaged file is a file of the
# package in the same folder, a DLL that Windows itself provides
# (system_dlls.txt), or the engine's UnityPlayer.dll (the Unity build puts it
# beside the launcher; the stand-in engine of the tests is not packaged), and
# no packaged DLL has a name of public_dll_names.txt; 1 with the offending
# names on standard error otherwise.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: package.sh BUILD_DIR [PREFIX]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$build/package
symbols=$build/symbols
HOST=x86_64-w64-mingw32
LIBRARIES=(tamrel_logger qordecode QorReceiver Tidewire Gyrometa vertiloom Atomscope)
# The engine's own library, beside QorPlayer.exe in a Unity build.
ENGINE_DLLS=" unityplayer.dll "
# Loaded with LoadLibraryEx rather than imported.
RUNTIME_LOADED=(pano13-qor.dll)

prefix=${2:-$(bash "$here/deps.sh" | tail -n1)}
[ -d "$prefix/bin" ] || { echo "package.sh: no dependency prefix at $prefix" >&2; exit 1; }

lower() { tr '[:upper:]' '[:lower:]' <<<"$1"; }
names_of() { sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$1"; }
SYSTEM_DLLS=" $(names_of "$here/system_dlls.txt" | tr '[:upper:]' '[:lower:]' | tr '\n' ' ') "
mapfile -t PUBLIC_NAMES < <(names_of "$here/public_dll_names.txt")

is_system() {
  local n
  n=$(lower "$1")
  case "$n" in api-ms-win-* | ext-ms-win-*) return 0 ;; esac
  [[ $SYSTEM_DLLS == *" $n "* ]]
}
is_engine() { [[ $ENGINE_DLLS == *" $(lower "$1") "* ]]; }
public_name() {  # public_name FILE: the pattern of public_dll_names.txt it matches
  local n pattern
  n=$(lower "$1")
  for pattern in "${PUBLIC_NAMES[@]}"; do
    # shellcheck disable=SC2053  # a pattern
    [[ $n == $(lower "$pattern") ]] && { echo "$pattern"; return 0; }
  done
  return 1
}
imports_of() { $HOST-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }
# A dependency by name, from the prefix only.
find_dependency() { find "$prefix/bin" -maxdepth 1 -type f -iname "$1" -print -quit; }
# Windows matches file names without regard to case.
in_dir() { [ -n "$(find "$1" -maxdepth 1 -type f -iname "$2" -print -quit)" ]; }

rm -rf "$out" "$symbols"
plugins=$out/QorPlayer_Data/Plugins/x86_64
mkdir -p "$plugins" "$symbols"
missing=()
list=$out/imports.txt
: >"$list"

# Copies SRC into DIR stripped; its debug information goes to symbols/, which
# the copy names in its debug link.
place_ours() {
  local src=$1 dir=$2 name
  name=$(basename "$src")
  $HOST-objcopy --only-keep-debug "$src" "$symbols/$name.debug"
  $HOST-objcopy --strip-all --add-gnu-debuglink="$symbols/$name.debug" "$src" "$dir/$name"
  place_imports "$src" "$dir"
}
# Copies the dependency NAME into DIR, stripped (the prefix's DLLs keep a
# symbol table), with every DLL it imports, recursively.
place_dependency() {
  local name=$1 dir=$2 src
  in_dir "$dir" "$name" && return 0
  src=$(find_dependency "$name")
  if [ -z "$src" ]; then missing+=("$name (for ${dir#"$out"/})"); return 0; fi
  $HOST-objcopy --strip-all "$src" "$dir/$(basename "$src")"
  place_imports "$src" "$dir"
}
# Our own DLLs are placed by the loop below, whatever the order.
is_ours() { [[ " ${LIBRARIES[*]} " == *" $(basename "$1" .dll) "* ]]; }
place_imports() {
  local imp
  while read -r imp; do
    [ -n "$imp" ] || continue
    is_system "$imp" || is_engine "$imp" || is_ours "$imp" || in_dir "$2" "$imp" || place_dependency "$imp" "$2"
  done < <(imports_of "$1")
}

built=0
[ -f "$build/bin/QorPlayer.exe" ] && { place_ours "$build/bin/QorPlayer.exe" "$out"; built=1; }
for lib in "${LIBRARIES[@]}"; do
  [ -f "$build/lib/$lib.dll" ] || continue
  place_ours "$build/lib/$lib.dll" "$plugins"
  built=1
done
[ "$built" -eq 1 ] || { echo "package.sh: nothing of ours is built in $build" >&2; exit 1; }
[ -f "$plugins/vertiloom.dll" ] && for dll in "${RUNTIME_LOADED[@]}"; do place_dependency "$dll" "$plugins"; done

# The C# bindings of the seven libraries beside the plug-ins: an engine
# project that takes this Plugins folder into its assets compiles them with
# its scripts.
mkdir -p "$out/QorPlayer_Data/Plugins/Qor"
cp "$here/../../bindings/csharp/"*.cs "$out/QorPlayer_Data/Plugins/Qor/"

# The list, and the check that each import is beside its importer or Windows'.
public=()
while read -r file; do
  rel=${file#"$out"/}
  echo "$rel" >>"$list"
  if pattern=$(public_name "$(basename "$file")"); then public+=("$rel (a public name: $pattern)"); fi
  while read -r imp; do
    [ -n "$imp" ] || continue
    if is_system "$imp"; then where=system
    elif is_engine "$imp"; then where=engine
    elif in_dir "$(dirname "$file")" "$imp"; then where=package
    else where=MISSING; missing+=("$imp (imported by $rel)"); fi
    printf '  %-36s %s\n' "$imp" "$where" >>"$list"
  done < <(imports_of "$file")
done < <(find "$out" -type f \( -iname '*.dll' -o -iname '*.exe' \) | LC_ALL=C sort)

if [ "${#missing[@]}" -gt 0 ] || [ "${#public[@]}" -gt 0 ]; then
  [ "${#missing[@]}" -eq 0 ] || printf 'package.sh: missing: %s\n' "${missing[@]}" | sort -u >&2
  [ "${#public[@]}" -eq 0 ] || printf 'package.sh: %s\n' "${public[@]}" >&2
  exit 1
fi
echo "package.sh: $out ($(find "$out" -type f -iname '*.dll' | wc -l) DLLs, $(du -sh "$out" | cut -f1));" \
  "imports in $list, symbols in $symbols" >&2
