#!/usr/bin/env bash
# Short fuzzing run for CI: fuzz for N seconds from a copy of the committed
# corpus (new inputs stay in the build tree, never in the repository).
set -eu
bin=$1 work=$2 seconds=$3 seed=${4:-}
mkdir -p "$work/corpus" "$work/artifacts"
if [ -n "$seed" ] && [ -d "$seed" ]; then
  cp -n "$seed"/* "$work/corpus/" 2>/dev/null || true
fi
exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus"
