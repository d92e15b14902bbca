#!/usr/bin/env bash
# Copy benchmarks: tavrel-copy against a durable plain copy of the same file
# into the same folder, measured side by side in this run.
#
#   bench/copy/copy_bench.sh BUILD_DIR [WORK_DIR]
#
# Builds nothing: BUILD_DIR must hold app/tavrel-copy and bench/copy/plan_bench.
# WORK_DIR (default BUILD_DIR/copy-bench) needs about 3 GiB free. Prints:
#   copy.ratio_1024k N    tavrel-copy / dd bs=1M conv=fdatasync   (bar <= 1.2)
#   copy.ratio_64k N      tavrel-copy / dd bs=64K oflag=dsync     (bar <= 1.2)
#   plan.65536_s N        Go's plan of 65536 blocks, half recorded (bar <= 0.3)
#   copy.peak_rss_mib N   peak memory of the 1024 KiB run  (bar <= 4 x 1 MiB + 64)
# With BASELINE=PATH_TO_AN_EARLIER_TAVREL_COPY, also, the two taken alternately:
#   copy.vs_baseline_64k N    tavrel-copy / the baseline at 64 KiB blocks, median
#                             of the rounds' ratios
#   copy.vs_baseline_1024k N  the same at 1024 KiB blocks
# (the cost of a change, such as syncing the job file once per tick: bar < 1.02;
# BASELINE_KB="1024" measures one block size alone)
# Then a job of a million blocks: 64 GiB of a sparse file at 64 KiB blocks as
# 16 sources, each step in a process of its own (MILLION_ONLY=1: these alone):
#   million.new_first_block_s N        Go of a new job to its first block (bar <= 0.3)
#   million.new_plan_bytes_per_block N memory of its plan, RSS (bar <= 8)
#   million.resume_first_block_s N     16,384 blocks left: Go to the first block (bar <= 0.5)
#   million.resume_peak_rss_mib N      (bar <= 64)
#   million.done_to_finished_s N       every block recorded: Go to the finished file (bar <= 0.5)
# (the memory each record adds is store_bench's store.run_bytes_per_record)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench_common.sh
source "$here/bench_common.sh"
bench_folders copy-bench "$@"
copy=$build/app/tavrel-copy
plan=$build/bench/copy/plan_bench
[[ -x $copy && -x $plan ]] || { echo "build tavrel-copy and plan_bench in $build first" >&2; exit 2; }

bench_work

# million: the steps of a job of a million blocks, made in the work folder.
million() {
  local step
  for step in new resume done; do
    "$plan" "$work" million "$step" | grep -v '_start_s '
  done
  rm -rf "$work"/million*
}
if [[ ${MILLION_ONLY:-} ]]; then million; exit 0; fi

# A 1 GiB file, read once so that every copy starts from a warm page cache.
if [[ ! -f $src ]]; then
  head -c $((1 << 30)) /dev/urandom > "$src"
fi
cat "$src" > /dev/null

# dd_time DD_ARGS...: a durable plain copy into the output folder.
dd_time() {
  rm -rf "$out"; mkdir -p "$out"; sync
  local t0 t1; t0=$(now)
  dd if="$src" of="$out/plain.bin" "$@" status=none
  t1=$(now)
  elapsed "$t0" "$t1"
}

# The seconds, the peak memory (KiB) and the exit status of one command,
# measured around the child alone: python3 ARGS... OUT_FILE COMMAND...
measure='import resource, subprocess, sys, time
with open(sys.argv[1], "w") as out:
    start = time.monotonic()
    code = subprocess.call(sys.argv[2:], stdout=out)
    took = time.monotonic() - start
print("%.3f %d %d" % (took, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, code))'

# tavrel_time BLOCK_KB [PROGRAM]: the same file listed as four sources.
tavrel_time() {
  rm -rf "$out"; mkdir -p "$out"; sync
  local took rss code program=${2:-$copy}
  read -r took rss code < <(python3 -c "$measure" "$work/driver.out" \
    "$program" --data "$out" --events --block-size "$1" --pause 0 "$src" "$src" "$src" "$src")
  [[ $code == 0 ]] && grep -q '^end complete$' "$work/driver.out" ||
    { echo "tavrel-copy did not complete (exit $code)" >&2; exit 1; }
  cmp -s "$src" "$out/source.bin" || { echo "tavrel-copy result differs" >&2; exit 1; }
  echo "$rss" >> "$work/rss_$1"
  echo "$took"
}

# ratio BLOCK_KB DD_ARGS...: the best of each side over the rounds, taken
# alternately so both meet the same machine.
ratio() {
  local kb=$1; shift
  local best_dd=1e9 best_tavrel=1e9 i
  for ((i = 0; i < rounds; i++)); do
    best_dd=$(min "$best_dd" "$(dd_time "$@")")
    best_tavrel=$(min "$best_tavrel" "$(tavrel_time "$kb")")
  done
  echo "# ${kb}k: dd ${best_dd}s, tavrel-copy ${best_tavrel}s" >&2
  awk -v t="$best_tavrel" -v d="$best_dd" 'BEGIN { printf "%.3f\n", t / d }'
}

# vs_baseline BLOCK_KB: the two programs taken alternately, round by round;
# the median of the rounds' ratios (on a shared disk one round can be twice
# as slow as the next, so a pair measured back to back is the fairest unit).
vs_baseline() {
  local i base tavrel ratios=()
  for ((i = 0; i < rounds; i++)); do
    # Each side goes first in every other round: the one that follows meets
    # the disk still busy with the one before.
    if ((i % 2 == 0)); then
      base=$(tavrel_time "$1" "$BASELINE")
      tavrel=$(tavrel_time "$1")
    else
      tavrel=$(tavrel_time "$1")
      base=$(tavrel_time "$1" "$BASELINE")
    fi
    echo "# ${1}k round $((i + 1)): baseline ${base}s, tavrel-copy ${tavrel}s" >&2
    ratios+=("$(awk -v t="$tavrel" -v b="$base" 'BEGIN { printf "%.3f", t / b }')")
  done
  printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }'
}

if [[ -n ${BASELINE:-} ]]; then
  for kb in ${BASELINE_KB:-64 1024}; do echo "copy.vs_baseline_${kb}k $(vs_baseline "$kb")"; done
  [[ ${BASELINE_ONLY:-} ]] && exit 0
fi
echo "copy.ratio_1024k $(ratio 1024 bs=1M conv=fdatasync)"
echo "copy.ratio_64k $(ratio 64 bs=64K oflag=dsync)"
"$plan" "$work" | grep '^plan\.65536_s'
echo "copy.peak_rss_mib $(sort -n "$work/rss_1024" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }')"
million
