#!/usr/bin/env bash
# Configures and builds one CMake preset (default: release, in build/).
#   scripts/build.sh [release|test|tsan|bench]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
cmake --preset "$preset" >/dev/null
case "$preset" in
  tsan) dir=build-tsan ;;
  bench) dir=build-bench ;;
  *) dir=build ;;
esac
cmake --build "$dir" -j"$(nproc)"
