#!/usr/bin/env bash
# Tavrel over Windows shares as a Linux desktop mounts them.
#
# Four hosts on loopback addresses (../shared/hosts/hosts --proto smb) serve
# one 256 MiB file of random bytes, each from its own smbd, each link shaped
# to 20 Mbit/s with 5 ms of delay. For each client that mounts the shares
# (gvfs, as a desktop's file manager does, and smbnetfs), timed on freshly
# mounted hosts:
#   tavrel   tavrel-copy over the four mounts (1024 KiB blocks, 1000 ms)
#   dd4      four dd side by side, each a quarter of the file from its own
#            mount, read direct as Tavrel reads: what the client delivers
#            from four shares at once
#   cp       the file from one mount
# and once, on the gvfs hosts:
#   gio      `gio copy smb://127.0.1.1/share/FILE`, what a desktop user does
#            without Tavrel
# Every output is compared with the source byte for byte. Tavrel's data time
# runs from the start to the record of its last block; its whole time adds
# the workers' last pause. The links' sum is the time the four links need
# for the file at their full rate.
#
# Usage: bench/hosts/smb_bench.sh BUILD_DIR [WORK_DIR]
# Environment: CLIENTS (default "gvfs smbnetfs"), TOOLS (default
# "tavrel dd4 cp gio"), SIZE_MIB (default 256), BLOCK_KB (default 1024),
# PAUSE_MS (default 1000, what the README suggests for shares),
# TAVREL_COPY (another build of tavrel-copy).
# Needs root, /dev/fuse, tc and the SMB packages (scripts/install-deps.sh
# test). Prints "hosts.smb_<client>_<name> <value>" lines; exits non-zero
# when an output is wrong.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
driver=${TAVREL_COPY:-$build/app/tavrel-copy}
hosts=$(cd "$repo/../shared/hosts" && pwd)/hosts
work=${2:-/tmp/tavrel-smb-bench}
mkdir -p "$work"
work=$(cd "$work" && pwd)
export HOSTBENCH_DIR=$work/hostbench

clients=${CLIENTS:-gvfs smbnetfs}
tools=${TOOLS:-tavrel dd4 cp gio}
block_kb=${BLOCK_KB:-1024}
pause_ms=${PAUSE_MS:-1000}
n=4
rate=20mbit
rate_bps=20000000
delay=5ms
size=$((${SIZE_MIB:-256} << 20))
name=benchfile.bin

die() { echo "smb_bench: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (tc, iptables, FUSE mounts)"
[ -e /dev/fuse ] || die "needs /dev/fuse"
command -v tc >/dev/null || die "needs tc (iproute2)"
[ -x "$driver" ] || die "no $driver: cmake --build $build --target tavrel-copy"
[ -x "$hosts" ] || die "no host bench at $hosts"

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

source_file=$work/src/$name
make_source "$source_file" "$size"

# smbnetfs's own timeout as a user would set it; gvfs has none.
up() {
  local extra=()
  [ "$1" = smbnetfs ] && extra=(--timeout 15)
  "$hosts" up "$n" --rate "$rate" --delay "$delay" --proto smb --client "$1" "${extra[@]}" \
    "$source_file" >/dev/null
}

mounts() { for i in $(seq 1 $n); do echo "$HOSTBENCH_DIR/mnt/host$i/$name"; done; }

declare -A secs data_secs
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
holds() { awk "BEGIN { exit !($1) }"; }

# time_one TOOL CLIENT: fresh hosts, one timed copy, a byte check.
time_one() {
  local tool=$1 client=$2 out=$work/out/$1-$2 log=$work/log/$1-$2.log start rc=0
  rm -rf "$out"
  mkdir -p "$out" "$work/log"
  up "$client"
  start=$(now)
  case "$tool" in
    tavrel)
      "$driver" --events --data "$out" --block-size "$block_kb" --pause "$pause_ms" $(mounts) \
        > >(stamp_lines "$start" >"$log") 2>&1 &
      run_pid=$! ;;
    dd4)
      (
        quarter=$((size / n >> 20))
        for i in $(seq 1 $n); do
          dd if="$HOSTBENCH_DIR/mnt/host$i/$name" of="$out/$name" bs=1M iflag=direct \
            skip=$(((i - 1) * quarter)) seek=$(((i - 1) * quarter)) count=$quarter \
            conv=notrunc status=none &
        done
        wait -n && wait -n && wait -n && wait -n
      ) >"$log" 2>&1 &
      run_pid=$! ;;
    cp)
      cp "$HOSTBENCH_DIR/mnt/host1/$name" "$out/$name" >"$log" 2>&1 &
      run_pid=$! ;;
    gio)
      # The gvfs session that mounted the shares: its bus, its runtime folder.
      env HOME="$HOSTBENCH_DIR/st/home" XDG_RUNTIME_DIR="$HOSTBENCH_DIR/run" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$HOSTBENCH_DIR/run/bus" \
        gio copy "smb://127.0.1.1/share/$name" "$out/$name" >"$log" 2>&1 &
      run_pid=$! ;;
  esac
  wait "$run_pid" || rc=$?
  run_pid=
  secs[$tool-$client]=$(calc "$(now) - $start")
  [ "$rc" -eq 0 ] || die "$tool ($client) failed with exit $rc; see $log"
  cmp "$source_file" "$out/$name" || die "$tool ($client): the output differs from the source"
  printf 'hosts.smb_%s_%s_s %.2f\n' "$client" "$tool" "${secs[$tool-$client]}"
  if [ "$tool" = tavrel ]; then
    sleep 0.2  # the stamping of the last lines
    data_secs[$client]=$(awk '$2 == "row" && $4 == "read" { t = $1 } END { print t }' "$log")
    printf 'hosts.smb_%s_tavrel_data_s %.2f\n' "$client" "${data_secs[$client]}"
  fi
  rm -rf "$out"
}

links_s=$(calc "$size * 8 / ($n * $rate_bps)")
echo "# $n SMB hosts, $rate and $delay each; $((size >> 20)) MiB; tavrel blocks $block_kb KiB," \
  "pause $pause_ms ms; the links' sum allows $links_s s; $(uptime | sed 's/.*load/load/')"
for client in $clients; do
  for tool in $tools; do
    # gio copy goes through gvfs whichever client mounts the shares: once.
    [ "$tool" = gio ] && [ "$client" != gvfs ] && continue
    time_one "$tool" "$client"
  done
done

ratio() { calc "$1 / $2"; }
missed=()
gio_s=${secs[gio-gvfs]:-}
for client in $clients; do
  [ -n "${secs[tavrel-$client]:-}" ] || continue
  whole=${secs[tavrel-$client]}
  data=${data_secs[$client]}
  d=$(ratio "$data" "$links_s")
  echo "hosts.smb_${client}_data_ratio_vs_links $d"
  echo "hosts.smb_${client}_whole_ratio_vs_links $(ratio "$whole" "$links_s")"
  holds "$d <= 1.1" || missed+=("smb_${client}_data_ratio_vs_links $d > 1.1")
  if [ -n "${secs[dd4-$client]:-}" ]; then
    echo "hosts.smb_${client}_data_ratio_vs_dd4 $(ratio "$data" "${secs[dd4-$client]}")"
  fi
  if [ -n "${secs[cp-$client]:-}" ]; then
    echo "hosts.smb_${client}_speedup_vs_cp $(ratio "${secs[cp-$client]}" "$whole")"
  fi
  if [ -n "$gio_s" ]; then
    s=$(ratio "$gio_s" "$whole")
    echo "hosts.smb_${client}_speedup_vs_gio $s"
    holds "$s >= 3.5" || missed+=("smb_${client}_speedup_vs_gio $s < 3.5")
  fi
done
if [ ${#missed[@]} -eq 0 ]; then
  echo "# every output byte-identical; bars met"
else
  printf '# every output byte-identical; bar missed: %s\n' "${missed[@]}"
fi
