#!/usr/bin/env bash
# Configures and builds one CMake preset (default: release). Each preset has
# its own folder, so switching presets rebuilds nothing of the others:
#   release build/   test build-test/   tsan build-tsan/   bench build-bench/
#   scripts/build.sh [release|test|tsan|bench]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
cmake --preset "$preset" >/dev/null
case "$preset" in
  release) dir=build ;;
  *) dir=build-$preset ;;
esac
cmake --build "$dir" -j"$(nproc)"
