#!/usr/bin/env bash
# The whole test suite, in two parts:
#   linux    install what is needed, build with AddressSanitizer and
#            UndefinedBehaviorSanitizer into build-test/, run every test
#   windows  cross-build the Windows x64 DLLs and programs into build-windows/
#            (the dependencies come from scripts/windows/deps.sh, cached on
#            the machine), lay out the package, run the tests under Wine
#   scripts/test.sh [--linux|--windows] [ctest arguments...]
# Both parts run by default; the second runs even when the first failed, and
# the exit status is non-zero when either did.
set -euo pipefail
cd "$(dirname "$0")/.."
parts=(linux windows)
case "${1:-}" in
  --linux) parts=(linux); shift ;;
  --windows) parts=(windows); shift ;;
esac
jobs=${QOR_CTEST_JOBS:-$(( $(nproc) + 2 ))}

# Each part is one && chain: it runs inside a condition, where errexit is off.
run_linux() {
  bash scripts/setup.sh &&
    bash scripts/build.sh test &&
    (cd build-test && ctest -j"$jobs" --output-on-failure --no-tests=error "$@")
}

run_windows() {
  bash scripts/build.sh windows &&
    (cd build-windows && ctest -j"$jobs" --output-on-failure --no-tests=error "$@")
}

failed=()
for part in "${parts[@]}"; do
  start=$SECONDS
  rc=0
  "run_$part" "$@" || rc=$?
  echo "test.sh: $part part $([ "$rc" -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s" >&2
  [ "$rc" -eq 0 ] || failed+=("$part")
done
[ "${#failed[@]}" -eq 0 ] || { echo "test.sh: failed: ${failed[*]}" >&2; exit 1; }
