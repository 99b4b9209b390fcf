#!/usr/bin/env bash
# Configures and builds one CMake preset (default: release). Each preset has
# its own folder, so switching presets rebuilds nothing of the others:
#   release build/   test build-test/   tsan build-tsan/   bench build-bench/
#   windows build-windows/ (Windows x64 DLLs and programs, mingw-w64, and the
#           package an engine project takes: build-windows/package/)
#   scripts/build.sh [release|test|tsan|bench|windows]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
case "$preset" in
  release) dir=build ;;
  *) dir=build-$preset ;;
esac

# shellcheck source=install_missing.sh
source scripts/install_missing.sh

if [ "$preset" = bench ]; then
  # mpv, the reference player the high-resolution benchmark runs beside the
  # player (the benchmarks only: the demo does not need it).
  install_missing "build.sh bench" mpv
fi

if [ "$preset" = windows ]; then
  # The cross toolchain, the build tools, GoogleTest's sources (built for
  # Windows with the tests), and Wine with an X server for the tests:
  # Debian's packages, installed when missing.
  packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
            cmake ninja-build pkg-config googletest
            wine64 wine xvfb xauth libgl1-mesa-dri python3)
  install_missing "build.sh windows" "${packages[@]}"
  # The dependencies cross-built for Windows; the script prints the prefix
  # on its last line (cached between runs).
  prefix=$(bash scripts/windows/deps.sh | tail -n1)
  export QOR_WINDOWS_PREFIX=$prefix
fi

cmake --preset "$preset" >/dev/null
cmake --build "$dir" -j"$(nproc)"
