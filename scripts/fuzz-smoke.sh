#!/usr/bin/env bash
# Runs every fuzz target for a short while over its seed corpus.
# usage: fuzz-smoke.sh BUILD_DIR SECONDS
set -uo pipefail
build=${1:-build-fuzz}
seconds=${2:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz: the fuzz build made none" >&2
  exit 1
fi
status=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work=$(mktemp -d)
  corpus=()
  [ -d "$here/fuzz/corpus/$name" ] && corpus+=("$here/fuzz/corpus/$name")
  [ -d "$build/fuzz/corpus/$name" ] && corpus+=("$build/fuzz/corpus/$name")
  echo "== $name (${seconds}s)"
  if "$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
       "$work" "${corpus[@]}" > "$work/log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/log" || tail -n 3 "$work/log"
  else
    echo "$name FAILED:"
    tail -n 60 "$work/log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
