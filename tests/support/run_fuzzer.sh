#!/usr/bin/env bash
# Short fuzzing run for CI: fuzz for N seconds from a copy of the seed
# folders (the committed corpus, seeds made at build time); new inputs stay
# in the build tree, never in the repository.
#   run_fuzzer.sh <fuzzer> <work folder> <seconds> [seed folder...]
set -eu
bin=$1 work=$2 seconds=$3
shift 3
mkdir -p "$work/corpus" "$work/artifacts"
for seed in "$@"; do
  if [ -d "$seed" ]; then
    cp -n "$seed"/* "$work/corpus/" 2>/dev/null || true
  fi
done
exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus"
