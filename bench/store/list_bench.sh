#!/usr/bin/env bash
# tavrel-copy --list of a large saved job: 400 GiB at 64 KiB blocks, one
# job 1 % recorded (65536 records) and one half recorded (3276800 records).
# Listing counts the recorded bytes with one pass over a job's records, not
# over its 6553600 planned blocks.
#
#   bench/store/list_bench.sh BUILD_DIR
#
# Prints the median of 5 runs of each:
#   list.400g_65536_s N      (bar < 0.5)
#   list.400g_half_s N       (no bar: reading a job file of 100 MB)
set -euo pipefail

build=${1:?usage: list_bench.sh BUILD_DIR}
copy=$(cd "$build" && pwd)/app/tavrel-copy
[[ -x $copy ]] || { echo "build tavrel-copy in $build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_job FOLDER RECORDS: a job of 400 GiB (zh=100, zl=0) at 64 KiB blocks.
make_job() {
  mkdir -p "$1"
  awk -v n="$2" 'BEGIN {
    print "[Job_1]"; print "zl=0"; print "zh=100"; print "srcn=1"; print "cs1=5000"
    print "cs2=64"; print "fname=big.img"; print "src_0=/mnt/a/big.img"
    for (i = 0; i < n; i++) printf "Ofs_%d=65536\n", i * 65536
  }' > "$1/tavrel.ini"
}

# median_list FOLDER EXPECTED_PERCENT: seconds of the median of 5 listings.
median_list() {
  local times=() i t0 t1
  for ((i = 0; i < 5; i++)); do
    t0=$(date +%s.%N)
    "$copy" --list --data "$1" > "$work/list.out"
    t1=$(date +%s.%N)
    grep -q "Job_1  big.img  429496729600 bytes  $2% recorded" "$work/list.out" ||
      { echo "unexpected listing: $(cat "$work/list.out")" >&2; exit 1; }
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

make_job "$work/small" 65536
make_job "$work/half" 3276800
echo "list.400g_65536_s $(median_list "$work/small" 1)"
echo "list.400g_half_s $(median_list "$work/half" 50)"
