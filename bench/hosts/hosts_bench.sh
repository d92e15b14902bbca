#!/usr/bin/env bash
# Tavrel against a peer downloader on real slow hosts.
#
# Four hosts on loopback addresses (../shared/hosts/hosts) serve one 256 MiB
# file of random bytes over SFTP (mounted with sshfs) and HTTP, each link
# shaped to 20 Mbit/s with 5 ms of delay. Timed side by side, each on freshly
# mounted hosts:
#   tavrel   tavrel-copy over the four sshfs mounts (1024 KiB blocks, 5000 ms)
#   compare  the same with --compare (every block read from two sources), in the
#            sound case only, against tavrel: bytes the hosts sent and time
#   aria2c   the same file from the four HTTP addresses, one connection each
#   cp       from one mount
# first with every host sound, then with host 2 cut after 10 s for good, then
# with host 2 hung after 10 s (sshfs gives up after 15 s), then on lossy links
# (20 Mbit/s, 10 ms, 1 % loss) with every host sound; on request (SCENARIOS) also
# with host 2 at a tenth of the others' rate from the start ("slow": how long the
# last block waits for it), and with host 2 hung for good after 10 s, sshfs
# without a timeout ("stuck", Tavrel alone: the time from the healthy hosts'
# last block to the end, and the exit code seen while it hangs). Tavrel's bytes
# read twice (a block read by a second source as well, or a read given up and
# then come back) are printed for every run. Every output is compared
# with the source byte for byte. Besides Tavrel's whole time, its data time is
# measured: from the start to the record of its last block (the rest is the
# workers' last pause before the run ends).
#
# Usage: bench/hosts/hosts_bench.sh BUILD_DIR [WORK_DIR]
# Environment: SCENARIOS (default "healthy cut hang"), READAHEAD_KB (the
# mounts' read-ahead; default: the kernel's), BLOCK_KB (default 1024),
# SIZE_MIB (default 256), TAVREL_COPY (another build of tavrel-copy, to
# compare engine changes), RATE_MBIT (each link's rate, default 20),
# TOOLS (default "tavrel compare aria2c cp"; compare
# and cp run in the sound case only), EVENT_AFTER_S (default 10), PAUSE_MS (Tavrel's pause
# after a failed pass, default 5000), HOSTS (default 4), DELAY (each link's delay, default
# 5ms).
# Needs root, /dev/fuse and tc; installs aria2 when it is missing. Prints
# "hosts.<name> <value>" lines; exits non-zero when an output is wrong.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
driver=${TAVREL_COPY:-$build/app/tavrel-copy}
hosts=$(cd "$repo/../shared/hosts" && pwd)/hosts
work=${2:-/tmp/tavrel-hosts-bench}
mkdir -p "$work"
work=$(cd "$work" && pwd)
export HOSTBENCH_DIR=$work/hostbench

scenarios=${SCENARIOS:-healthy cut hang lossy}
block_kb=${BLOCK_KB:-1024}
pause_ms=${PAUSE_MS:-5000}
readahead=${READAHEAD_KB:-}
n=${HOSTS:-4}
rate_mbit=${RATE_MBIT:-20}
rate=${rate_mbit}mbit
rate_bps=$((rate_mbit * 1000000))
delay=${DELAY:-5ms}
size=$((${SIZE_MIB:-256} << 20))
name=benchfile.bin
event_after_s=${EVENT_AFTER_S:-10}
tools=${TOOLS:-tavrel compare aria2c cp}

die() { echo "hosts_bench: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (tc, iptables, sshfs mounts)"
[ -e /dev/fuse ] || die "needs /dev/fuse"
command -v tc >/dev/null || die "needs tc (iproute2)"
[ -x "$driver" ] || die "no $driver: cmake --build $build --target tavrel-copy"
[ -x "$hosts" ] || die "no host bench at $hosts"
if ! command -v aria2c >/dev/null; then
  echo "installing aria2"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends aria2 >/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends aria2 >/dev/null; }
fi

# shellcheck source=bench_common.sh
source "$here/bench_common.sh"
take_host_bench

event_pid=
run_pid=
cleanup() {
  [ -n "$event_pid" ] && kill "$event_pid" 2>/dev/null || true
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null || true
  "$hosts" down >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

source_file=$work/src/$name
make_source "$source_file" "$size"

# up SCENARIO: a fresh bench, its links shaped for the scenario.
up() {
  local extra=() link_delay=$delay timeout=15
  [ -n "$readahead" ] && extra=(--readahead "$readahead")
  [ "$1" = lossy ] && { link_delay=10ms; extra+=(--loss 1%); }
  # A hung host's reads never fail: the read hangs for as long as the host.
  [ "$1" = stuck ] && timeout=0
  "$hosts" up "$n" --rate "$rate" --delay "$link_delay" --timeout "$timeout" "${extra[@]}" \
    "$source_file" >/dev/null
  [ "$1" = slow ] && "$hosts" rate 2 "$((rate_mbit * 100))kbit" >/dev/null
  return 0
}

mounts() { for i in $(seq 1 $n); do echo "$HOSTBENCH_DIR/mnt/host$i/$name"; done; }
urls() { for i in $(seq 1 $n); do echo "http://127.0.1.$i:8080/$name"; done; }

# Starts the scenario's event on host 2 in the background.
event() {
  case "$1" in
    cut | hang) (sleep "$event_after_s" && "$hosts" "$1" 2 >/dev/null) & event_pid=$! ;;
    stuck) (sleep "$event_after_s" && "$hosts" hang 2 >/dev/null) & event_pid=$! ;;
    *) event_pid= ;;
  esac
}

end_event() {
  [ -n "$event_pid" ] && { kill "$event_pid" 2>/dev/null; wait "$event_pid" 2>/dev/null; } || true
  event_pid=
}

declare -A secs data_secs sent
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
holds() { awk "BEGIN { exit !($1) }"; }

# time_one TOOL SCENARIO: a fresh bench, one timed copy, a byte check.
time_one() {
  local tool=$1 scenario=$2 out=$work/out/$1-$2 log=$work/log/$1-$2.log start rc=0
  rm -rf "$out"
  mkdir -p "$out" "$work/log"
  up "$scenario"
  event "$scenario"
  start=$(now)
  case "$tool" in
    tavrel | compare)
      local flags=()
      [ "$tool" = compare ] && flags=(--compare)
      "$driver" --events "${flags[@]}" --data "$out" --block-size "$block_kb" --pause "$pause_ms" \
        $(mounts) > >(stamp_lines "$start" >"$log") 2>&1 &
      run_pid=$!
      wait "$run_pid" || rc=$? ;;
    aria2c)
      aria2c -s "$n" -x 1 -k 1M --file-allocation=none -d "$out" -o "$name" \
        --allow-overwrite=true --auto-file-renaming=false --summary-interval=0 \
        --console-log-level=warn $(urls) >"$log" 2>&1 &
      run_pid=$!
      wait "$run_pid" || rc=$? ;;
    cp)
      cp "$HOSTBENCH_DIR/mnt/host1/$name" "$out/$name" >"$log" 2>&1 &
      run_pid=$!
      wait "$run_pid" || rc=$? ;;
  esac
  run_pid=
  secs[$tool-$scenario]=$(calc "$(now) - $start")
  # What the hosts' links carried (tc counts every byte sent, headers too).
  sent[$tool-$scenario]=$("$hosts" status | awk 'NR > 2 { s += $7 } END { print s + 0 }')
  end_event
  # A program still stuck on the hung host ends once it answers.
  [ "$scenario" = stuck ] && "$hosts" restore 2 >/dev/null
  [ "$rc" -eq 0 ] || die "$tool ($scenario) failed with exit $rc; see $log"
  cmp "$source_file" "$out/$name" || die "$tool ($scenario): the output differs from the source"
  printf 'hosts.%s_%s_s %.2f\n' "$tool" "$scenario" "${secs[$tool-$scenario]}"
  if [ "$tool" = tavrel ] || [ "$tool" = compare ]; then
    sleep 0.2  # the stamping of the last lines
    local data_s
    data_s=$(awk '$2 == "row" && $4 == "read" { t = $1 } END { print t }' "$log")
    [ "$tool" = tavrel ] && data_secs[$scenario]=$data_s
    printf 'hosts.%s_%s_data_s %.2f\n' "$tool" "$scenario" "$data_s"
    printf 'hosts.%s_%s_sent_mib %.1f\n' "$tool" "$scenario" "$(calc "${sent[$tool-$scenario]} / 1048576")"
    local twice
    twice=$(awk '$2 == "dropped-reads" { sub("bytes=", "", $3); b = $3 } END { print b + 0 }' "$log")
    printf 'hosts.%s_%s_read_twice_pct %.2f\n' "$tool" "$scenario" "$(calc "100 * $twice / $size")"
    if [ "$tool" = tavrel ] && [ "$scenario" = slow ]; then
      # From the last row's block before the end to the last record: one of
      # the fast hosts' block times when the fast hosts read the slow one's
      # last block as well, the slow host's block time when they wait for it.
      printf 'hosts.slow_tail_s %.2f\n' "$(awk '$2 == "row" && $4 == "read" { tail = $1 - last[$3]; last[$3] = $1 } END { print tail }' "$log")"
      printf 'hosts.fast_block_s %.2f\n' "$(calc "$block_kb * 1024 * 8 / $rate_bps")"
    fi
    if [ "$tool" = tavrel ] && [ "$scenario" = stuck ]; then
      printf 'hosts.stuck_tail_s %.2f\n' "$(awk '$2 == "row" && $3 != 1 && $4 == "read" { t = $1 } $2 == "end" { e = $1 } END { print e - t }' "$log")"
    fi
  fi
  rm -rf "$out"
}

echo "# $n hosts, $rate and $delay each, sshfs timeout 15 s, read-ahead ${readahead:-kernel default} KiB;" \
  "$((size >> 20)) MiB; tavrel blocks $block_kb KiB, pause $pause_ms ms; $(uptime | sed 's/.*load/load/')"
for scenario in $scenarios; do
  for tool in $tools; do
    # One mount alone, and comparing, are measured in the sound case only.
    { [ "$tool" = cp ] || [ "$tool" = compare ]; } && [ "$scenario" != healthy ] && continue
    [ "$scenario" = stuck ] && [ "$tool" != tavrel ] && continue
    time_one "$tool" "$scenario"
  done
done

ratio() { calc "$1 / $2"; }
missed=()
if [ -n "${secs[tavrel-healthy]:-}" ] && [ -n "${secs[aria2c-healthy]:-}" ]; then
  r=$(ratio "${secs[tavrel-healthy]}" "${secs[aria2c-healthy]}")
  f=$(calc "$size * 8 / ${secs[tavrel-healthy]} / ($n * $rate_bps)")
  echo "hosts.ratio_vs_aria2 $r"
  echo "hosts.fraction_of_links $f"
  [ -n "${secs[cp-healthy]:-}" ] && echo "hosts.speedup_vs_cp $(ratio "${secs[cp-healthy]}" "${secs[tavrel-healthy]}")"
  d=$(ratio "${data_secs[healthy]}" "${secs[aria2c-healthy]}")
  echo "hosts.data_ratio_vs_aria2 $d"
  holds "$r <= 1.05" || missed+=("ratio_vs_aria2 $r > 1.05")
  holds "$f >= 0.93" || missed+=("fraction_of_links $f < 0.93")
  holds "$d <= 1.02" || missed+=("data_ratio_vs_aria2 $d > 1.02")
fi
if [ -n "${secs[tavrel-healthy]:-}" ] && [ -n "${secs[compare-healthy]:-}" ]; then
  b=$(ratio "${sent[compare-healthy]}" "${sent[tavrel-healthy]}")
  t=$(ratio "${secs[compare-healthy]}" "${secs[tavrel-healthy]}")
  echo "hosts.compare_bytes_ratio $b"
  echo "hosts.compare_time_ratio $t"
  holds "$b <= 2.1" || missed+=("compare_bytes_ratio $b > 2.1")
  holds "$t <= 2.1" || missed+=("compare_time_ratio $t > 2.1")
fi
if [ -n "${secs[tavrel-cut]:-}" ] && [ -n "${secs[aria2c-cut]:-}" ]; then
  r=$(ratio "${secs[tavrel-cut]}" "${secs[aria2c-cut]}")
  d=$(ratio "${data_secs[cut]}" "${secs[aria2c-cut]}")
  echo "hosts.ratio_vs_aria2_cut $r"
  echo "hosts.data_ratio_vs_aria2_cut $d"
  holds "$r <= 1.0" || missed+=("ratio_vs_aria2_cut $r > 1.0")
  holds "$d <= 1.0" || missed+=("data_ratio_vs_aria2_cut $d > 1.0")
fi
if [ -n "${secs[tavrel-hang]:-}" ] && [ -n "${secs[aria2c-hang]:-}" ]; then
  echo "hosts.ratio_vs_aria2_hang $(ratio "${secs[tavrel-hang]}" "${secs[aria2c-hang]}")"
  echo "hosts.data_ratio_vs_aria2_hang $(ratio "${data_secs[hang]}" "${secs[aria2c-hang]}")"
fi
if [ -n "${secs[tavrel-lossy]:-}" ] && [ -n "${secs[aria2c-lossy]:-}" ]; then
  echo "hosts.ratio_vs_aria2_lossy $(ratio "${secs[tavrel-lossy]}" "${secs[aria2c-lossy]}")"
  echo "hosts.data_ratio_vs_aria2_lossy $(ratio "${data_secs[lossy]}" "${secs[aria2c-lossy]}")"
fi
if [ -n "${secs[tavrel-slow]:-}" ] && [ -n "${secs[aria2c-slow]:-}" ]; then
  echo "hosts.data_ratio_vs_aria2_slow $(ratio "${data_secs[slow]}" "${secs[aria2c-slow]}")"
fi
if [ ${#missed[@]} -eq 0 ]; then
  echo "# every output byte-identical; bars met"
else
  printf '# every output byte-identical; bar missed: %s\n' "${missed[@]}"
fi
