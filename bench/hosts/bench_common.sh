# Sourced by the host benchmarks, which set hosts (the host bench's command),
# HOSTBENCH_DIR and die() first.

# The machine has one host bench (its tc tree and iptables chains are
# global); the tests and the other scripts take the same lock. Waits for it,
# and takes down the hosts that a killed run left up.
take_host_bench() {
  local lockfile=/tmp/tavrel-hostbench.lock previous
  exec 9>>"$lockfile"
  flock -w 900 9 || die "the host bench stayed busy ($lockfile)"
  previous=$(cat "$lockfile")
  if [ -n "$previous" ] && [ "$previous" != "$HOSTBENCH_DIR" ] && [ -e "$previous/st/state.json" ]; then
    HOSTBENCH_DIR=$previous "$hosts" down >/dev/null
  fi
  echo "$HOSTBENCH_DIR" >"$lockfile"
}

# make_source FILE SIZE: random bytes, kept between runs, read once so that
# the hosts serve them from the page cache.
make_source() {
  if [ ! -f "$1" ] || [ "$(stat -c %s "$1")" -ne "$2" ]; then
    mkdir -p "$(dirname "$1")"
    head -c "$2" /dev/urandom >"$1"
  fi
  cat "$1" >/dev/null
}

# Prefixes every line of its input with the seconds since $1 (epoch seconds).
stamp_lines() {
  python3 -u -c 'import sys, time
t0 = float(sys.argv[1])
for line in sys.stdin:
    sys.stdout.write("%.3f %s" % (time.time() - t0, line))' "$1"
}
