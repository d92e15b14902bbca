#!/usr/bin/env bash
# A folder of a few large files over real slow hosts, against one file of
# the same total size over the same hosts: what the step from one file to
# the next costs.
#
# Four hosts on loopback addresses (../shared/hosts/hosts), each link shaped
# to 20 Mbit/s with 5 ms of delay, serve a 1 GiB file of random bytes and a
# folder that holds the same bytes as four files of 256 MiB. The bench serves
# one file per host; it mounts the host's whole served folder, so the folder
# is hard-linked into each host's served folder once the hosts are up. Timed
# alternately, each run on freshly mounted hosts:
#   file     tavrel-copy of the 1 GiB file from the four sshfs mounts
#   folder   tavrel-copy of the folder from the four sshfs mounts
# Every output is compared with its source byte for byte.
#
# Usage: bench/hosts/folder_bench.sh BUILD_DIR [WORK_DIR]
# Environment: SIZE_MIB (the total, default 1024), PARTS (files in the
# folder, default 4), ROUNDS (default 2; each side goes first in every other
# round), BLOCK_KB (default 1024), PAUSE_MS (default 5000), RATE (default
# 20mbit), DELAY (default 5ms), TAVREL_COPY (another build).
# Needs root, /dev/fuse and tc. Prints "hosts.folder_<name> <value>" lines:
#   hosts.folder_ratio N          best folder time / best file time (bar <= 1.05)
#   hosts.folder_median_ratio N   median of the rounds' ratios
# and the load average with every round.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
driver=${TAVREL_COPY:-$build/app/tavrel-copy}
hosts=$(cd "$repo/../shared/hosts" && pwd)/hosts
work=${2:-/tmp/tavrel-folder-bench}
mkdir -p "$work"
work=$(cd "$work" && pwd)
export HOSTBENCH_DIR=$work/hostbench

n=4
rate=${RATE:-20mbit}
delay=${DELAY:-5ms}
parts=${PARTS:-4}
size=$((${SIZE_MIB:-1024} << 20))
part_size=$((size / parts))
rounds=${ROUNDS:-2}
block_kb=${BLOCK_KB:-1024}
pause_ms=${PAUSE_MS:-5000}
name=whole.bin
folder=parts

die() { echo "folder_bench: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (tc, iptables, sshfs mounts)"
[ -e /dev/fuse ] || die "needs /dev/fuse"
command -v tc >/dev/null || die "needs tc (iproute2)"
[ -x "$driver" ] || die "no $driver: cmake --build $build --target tavrel-copy"
[ -x "$hosts" ] || die "no host bench at $hosts"
[ $((part_size * parts)) -eq "$size" ] || die "SIZE_MIB must split into PARTS equal files"

# shellcheck source=bench_common.sh
source "$here/bench_common.sh"
take_host_bench

run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null || true
  "$hosts" down >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The folder holds the file's bytes cut in PARTS pieces.
source_file=$work/src/$name
source_tree=$work/src/$folder
make_source "$source_file" "$size"
if [ ! -f "$source_tree/part$parts.bin" ] || [ "$(stat -c %s "$source_tree/part$parts.bin")" -ne "$part_size" ]; then
  rm -rf "$source_tree"
  mkdir -p "$source_tree"
  for ((i = 1; i <= parts; i++)); do
    dd if="$source_file" of="$source_tree/part$i.bin" bs=1M skip=$(((i - 1) * part_size >> 20)) \
      count=$((part_size >> 20)) status=none
  done
fi
cat "$source_tree"/* >/dev/null

# A fresh bench serving the file and, hard-linked beside it, the folder.
up() {
  "$hosts" up "$n" --rate "$rate" --delay "$delay" --timeout 15 "$source_file" >/dev/null
  local i
  for ((i = 1; i <= n; i++)); do
    cp -al "$source_tree" "$HOSTBENCH_DIR/srv/host$i/$folder"
  done
}

rows() { for ((i = 1; i <= n; i++)); do echo "$HOSTBENCH_DIR/mnt/host$i/$1"; done; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
load() { uptime | sed 's/.*load average: /load /'; }

# time_one file|folder: one timed run on a fresh bench, then the byte check.
time_one() {
  local kind=$1 out=$work/out/$1 log=$work/log/$1.log start rc=0 took what
  rm -rf "$out"
  mkdir -p "$out" "$work/log"
  up
  [ "$kind" = file ] && what=$name || what=$folder
  start=$(now)
  "$driver" --events --data "$out" --block-size "$block_kb" --pause "$pause_ms" \
    $(rows "$what") >"$log" 2>&1 &
  run_pid=$!
  wait "$run_pid" || rc=$?
  run_pid=
  took=$(calc "$(now) - $start")
  [ "$rc" -eq 0 ] || die "$kind run failed with exit $rc; see $log"
  if [ "$kind" = file ]; then
    cmp "$source_file" "$out/$name" || die "file run: the output differs from the source"
  else
    grep -q "^end folder-complete copied=$parts " "$log" || die "folder run: not every file copied; see $log"
    diff -rq "$source_tree" "$out/$folder" || die "folder run: the output differs from the source"
  fi
  rm -rf "$out"
  echo "$took"
}

# No run can beat the links' sum: a run that does ran on links that were not
# shaped (the tc tree on lo is the machine's one; a bench taken down by
# something that did not take the lock takes it away), and is repeated.
rate_bps=$(echo "$rate" | awk '{ v = $0 + 0; u = tolower($0)
  if (u ~ /gbit/) v *= 1e9; else if (u ~ /mbit/) v *= 1e6; else if (u ~ /kbit/) v *= 1e3; print v }')
floor_s=$(calc "$size * 8 / ($n * $rate_bps)")
shaped() { awk -v t="$1" -v f="$floor_s" 'BEGIN { exit !(t >= 0.95 * f) }'; }

echo "# $n hosts, $rate and $delay each, sshfs timeout 15 s; one file of $((size >> 20)) MiB" \
  "against a folder of $parts x $((part_size >> 20)) MiB; blocks $block_kb KiB, pause $pause_ms ms; $(load)"
best_file=1e9 best_folder=1e9 ratios=()
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
void=0
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then
    f=$(time_one file); d=$(time_one folder)
  else
    d=$(time_one folder); f=$(time_one file)
  fi
  if ! shaped "$f" || ! shaped "$d"; then
    echo "# round $((r + 1)) void: file ${f}s, folder ${d}s, faster than the links allow (${floor_s}s):" \
      "their shaping was gone; once more"
    ((++void <= 2)) || die "the links kept losing their shaping"
    ((r--))
    continue
  fi
  echo "# round $((r + 1)): file ${f}s, folder ${d}s; $(load)"
  best_file=$(min "$best_file" "$f")
  best_folder=$(min "$best_folder" "$d")
  ratios+=("$(calc "$d / $f")")
done
echo "hosts.folder_file_s $best_file"
echo "hosts.folder_folder_s $best_folder"
echo "hosts.folder_ratio $(calc "$best_folder / $best_file")"
echo "hosts.folder_median_ratio $(printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }')"
echo "# every output byte-identical; $(load)"
