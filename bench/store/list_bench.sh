#!/usr/bin/env bash
# tavrel-copy --list of a large saved job: 400 GiB at 64 KiB blocks, one
# job 1 % recorded (65536 records) and one half recorded (3276800 records).
# Listing counts the recorded bytes with one pass over a job's records, not
# over its 6553600 planned blocks.
#
#   bench/store/list_bench.sh BUILD_DIR
#
# And a job of 64 GiB at 64 KiB blocks with all its 1,048,576 blocks recorded
# (a job file of 22.9 MB).
#
# Prints the median of 5 runs of each:
#   list.400g_65536_s N      (bar < 0.5)
#   list.400g_half_s N       (no bar: reading a job file of 100 MB)
#   list.64g_million_s N     (bar <= 0.3)
#   list.64g_million_peak_mib N   peak RSS of that listing (bar <= 32)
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
    for (i = 0; i < n; i++) printf "Ofs_%.0f=65536\n", i * 65536
  }' > "$1/tavrel.ini"
}

# make_million FOLDER: a job of 64 GiB (zh=16, zl=0), every block recorded.
make_million() {
  mkdir -p "$1"
  awk 'BEGIN {
    print "[Job_1]"; print "zl=0"; print "zh=16"; print "srcn=1"; print "cs1=5000"
    print "cs2=64"; print "fname=big.img"; print "src_0=/mnt/a/big.img"
    for (i = 0; i < 1048576; i++) printf "Ofs_%.0f=65536\n", i * 65536
  }' > "$1/tavrel.ini"
}

# The seconds and the peak memory (KiB) of one listing, measured around the
# child alone.
measure='import resource, subprocess, sys, time
with open(sys.argv[1], "w") as out:
    start = time.monotonic()
    code = subprocess.call(sys.argv[2:], stdout=out)
    took = time.monotonic() - start
print("%.3f %d %d" % (took, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, code))'

# median_list FOLDER EXPECTED_SIZE EXPECTED_PERCENT: seconds of the median of 5
# listings; the peak memory of the largest goes to $work/peak_kib.
median_list() {
  local times=() i took rss code peak=0
  for ((i = 0; i < 5; i++)); do
    read -r took rss code < <(python3 -c "$measure" "$work/list.out" "$copy" --list --data "$1")
    [[ $code == 0 ]] || { echo "tavrel-copy --list failed (exit $code)" >&2; exit 1; }
    grep -q "Job_1  big.img  $2 bytes  $3% recorded" "$work/list.out" ||
      { echo "unexpected listing: $(cat "$work/list.out")" >&2; exit 1; }
    times+=("$took")
    ((rss > peak)) && peak=$rss
  done
  echo "$peak" > "$work/peak_kib"
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

make_job "$work/small" 65536
make_job "$work/half" 3276800
make_million "$work/million"
echo "list.400g_65536_s $(median_list "$work/small" 429496729600 1)"
echo "list.400g_half_s $(median_list "$work/half" 429496729600 50)"
echo "list.64g_million_s $(median_list "$work/million" 68719476736 100)"
echo "list.64g_million_peak_mib $(awk '{ printf "%.1f", $1 / 1024 }' "$work/peak_kib")"
