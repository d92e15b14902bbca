#!/usr/bin/env bash
# Folder benchmark: tavrel-copy of a folder of 1000 files of 1 MiB, listed as
# four local sources, against the barest durable copy of the same tree (each
# file written, fdatasync'd and renamed, one after another: durable_loop),
# into the same folder, the two taken alternately round by round.
#
#   bench/copy/folder_bench.sh BUILD_DIR [WORK_DIR]
#
# Builds nothing: BUILD_DIR must hold app/tavrel-copy and
# bench/copy/durable_loop. WORK_DIR (default BUILD_DIR/folder-bench) needs
# about 3 GiB free. FILES (default 1000) and FILE_KIB (default 1024) size the
# tree; ROUNDS (default 5) the rounds. Prints:
#   copy.folder_1000x1m_ratio N          best tavrel-copy / best durable loop   (bar <= 1.3)
#   copy.folder_1000x1m_median_ratio N   median of the rounds' ratios
#   copy.folder_1000x1m_tavrel_s N, copy.folder_1000x1m_loop_s N   the best times
# and the load average before and after. Every output tree is compared with
# the source byte for byte.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench_common.sh
source "$here/bench_common.sh"
bench_folders folder-bench "$@"
copy=$build/app/tavrel-copy
loop=$build/bench/copy/durable_loop
[[ -x $copy && -x $loop ]] || { echo "build tavrel-copy and durable_loop in $build first" >&2; exit 2; }

bench_work
files=${FILES:-1000}
file_kib=${FILE_KIB:-1024}
name=${files}x$((file_kib / 1024))m
[[ $file_kib -ge 1024 ]] || name=${files}x${file_kib}k

# The tree: ten sub-folders of random files, and three more "shares" that
# hold the same files (hard links: four sources, one page cache).
tree=$work/s1/tree
if [[ ! -d $tree ]]; then
  for ((i = 0; i < files; i++)); do
    d=$tree/d$((i % 10))
    mkdir -p "$d"
    head -c $((file_kib << 10)) /dev/urandom >"$d/f$i.bin"
  done
  for s in s2 s3 s4; do cp -al "$work/s1" "$work/$s"; done
fi
cat "$tree"/*/* >/dev/null

same_tree() {
  diff -rq "$tree" "$1" >/dev/null || { echo "$2: the copied tree differs from the source" >&2; exit 1; }
}

loop_time() {
  rm -rf "$out"; mkdir -p "$out"; sync
  local took
  took=$("$loop" "$tree" "$out/tree")
  same_tree "$out/tree" durable_loop
  echo "$took"
}

tavrel_time() {
  rm -rf "$out"; mkdir -p "$out"; sync
  local t0 t1 code=0
  t0=$(now)
  "$copy" --data "$out" --events --block-size 1024 --pause 0 \
    "$work/s1/tree" "$work/s2/tree" "$work/s3/tree" "$work/s4/tree" >"$work/driver.out" 2>&1 || code=$?
  t1=$(now)
  [[ $code == 0 ]] && grep -q "^end folder-complete copied=$files " "$work/driver.out" ||
    { echo "tavrel-copy did not complete the folder (exit $code); see $work/driver.out" >&2; exit 1; }
  same_tree "$out/tree" tavrel-copy
  elapsed "$t0" "$t1"
}

echo "# $files files of $file_kib KiB; $(uptime | sed 's/.*load/load/')"
best_loop=1e9 best_tavrel=1e9 ratios=()
for ((i = 0; i < rounds; i++)); do
  # Each side goes first in every other round: the one that follows meets
  # the disk still busy with the one before.
  if ((i % 2 == 0)); then
    l=$(loop_time); t=$(tavrel_time)
  else
    t=$(tavrel_time); l=$(loop_time)
  fi
  echo "# round $((i + 1)): durable loop ${l}s, tavrel-copy ${t}s; $(uptime | sed 's/.*load/load/')" >&2
  best_loop=$(min "$best_loop" "$l")
  best_tavrel=$(min "$best_tavrel" "$t")
  ratios+=("$(awk -v t="$t" -v l="$l" 'BEGIN { printf "%.3f", t / l }')")
done
echo "copy.folder_${name}_tavrel_s $best_tavrel"
echo "copy.folder_${name}_loop_s $best_loop"
echo "copy.folder_${name}_ratio $(awk -v t="$best_tavrel" -v l="$best_loop" 'BEGIN { printf "%.3f", t / l }')"
echo "copy.folder_${name}_median_ratio $(printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }')"
echo "# every output tree identical; $(uptime | sed 's/.*load/load/')"
