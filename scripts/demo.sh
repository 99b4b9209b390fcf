#!/usr/bin/env bash
# The main job: install what is needed, build everything, then run the sample
# host over a clip it generates (every library, through its exports).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
exec build/bin/qor_samplehost demo
