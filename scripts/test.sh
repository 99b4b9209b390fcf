#!/usr/bin/env bash
# The whole test suite: install what is needed, build with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-test/, run every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh test
cd build-test
ctest -j"${QOR_CTEST_JOBS:-$(( $(nproc) + 2 ))}" --output-on-failure --no-tests=error "$@"
