#!/usr/bin/env bash
# Inputs per second of the same fuzz targets in two fuzz builds (say, one
# of an older commit and this one), run side by side over the same corpus
# for the same time, so that both see the same machine load. The figure is
# libFuzzer's own (executed units over the run's time).
#
# usage: fuzz-throughput.sh OLD_BUILD NEW_BUILD [SECONDS] [TARGET...]
#   defaults: 60 seconds; the ELF targets elf_image_fuzz, elf_object_fuzz
#   and fatbinary_dev_info_fuzz
set -uo pipefail
old=${1:?usage: fuzz-throughput.sh OLD_BUILD NEW_BUILD [SECONDS] [TARGET...]}
new=${2:?usage: fuzz-throughput.sh OLD_BUILD NEW_BUILD [SECONDS] [TARGET...]}
seconds=${3:-60}
shift $(( $# < 3 ? $# : 3 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(elf_image_fuzz elf_object_fuzz fatbinary_dev_info_fuzz)
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every run starts from its own copy of the seed corpus (libFuzzer adds to
# the first folder it is given).
run() {  # build target label
  local dir="$work/$3-$2"
  mkdir -p "$dir/corpus"
  [ -d "$here/fuzz/corpus/$2" ] && cp -r "$here/fuzz/corpus/$2/." "$dir/corpus/"
  "$1/fuzz/$2" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/" \
    "$dir/corpus" > "$dir/log" 2>&1
}

for t in "${targets[@]}"; do
  for build in "$old" "$new"; do
    if [ ! -x "$build/fuzz/$t" ]; then
      echo "missing $build/fuzz/$t: build it with 'make fuzz' (FUZZ_BUILD=...)" >&2
      exit 1
    fi
  done
done
echo "running ${#targets[@]} targets, old and new side by side, ${seconds}s each"
for t in "${targets[@]}"; do
  run "$old" "$t" old &
  run "$new" "$t" new &
done
wait

rate() {  # log -> inputs per second
  awk '/^stat::number_of_executed_units/ { n = $2 } /^Done [0-9]+ runs in [0-9]+ second/ { s = $5 }
       END { if (s > 0) printf "%.0f", n / s; else printf "?" }' "$1"
}
echo
echo "| Target | Old inputs/s | New inputs/s | New / old |"
echo "|:---|---:|---:|---:|"
for t in "${targets[@]}"; do
  o=$(rate "$work/old-$t/log")
  n=$(rate "$work/new-$t/log")
  awk -v t="$t" -v o="$o" -v n="$n" 'BEGIN { r = (o > 0) ? sprintf("%.1f", n / o) : "?"; printf "| %s | %s | %s | %s |\n", t, o, n, r }'
done
