#!/usr/bin/env bash
# A second Tavrel on the same data folder says that one is already running
# there and leaves the first one's files alone.
# Usage: second_instance.sh PATH_TO_TAVREL
set -euo pipefail
program=$1
work=$(mktemp -d)
first=
second=
cleanup() {
  [ -n "$second" ] && kill "$second" 2>/dev/null || true
  [ -n "$first" ] && kill "$first" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$work/runtime"

# A portable copy: its folder is the data folder.
cp "$program" "$work/tavrel"
printf '[Job_1]\nfname=keep.bin\nzl=10\n' > "$work/tavrel.ini"
before=$(stat -c '%Y %s %i' "$work/tavrel.ini")

"$work/tavrel" 2>"$work/first.err" &
first=$!
# The first instance holds the folder's lock once it is up. Looked up in
# /proc/locks: probing with flock would hold the lock for a moment and could
# turn the first instance away.
holds_lock() {
  local inode
  inode=$(stat -c %i "$work/tavrel.lock" 2>/dev/null) || return 1
  grep -q "^[0-9]*: FLOCK .* $first [0-9a-f]*:[0-9a-f]*:$inode " /proc/locks
}
for _ in $(seq 200); do
  holds_lock && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.05
done
holds_lock || { echo "first instance never took the lock"; cat "$work/first.err"; exit 1; }

"$work/tavrel" 2>"$work/second.err" &
second=$!
for _ in $(seq 200); do
  grep -q "already running" "$work/second.err" && break
  kill -0 "$second" 2>/dev/null || break
  sleep 0.05
done
echo "second instance said: $(cat "$work/second.err")"
grep -q "Tavrel is already running with the data folder $work" "$work/second.err"
kill -0 "$first" || { echo "the first instance ended"; exit 1; }
after=$(stat -c '%Y %s %i' "$work/tavrel.ini")
[ "$before" = "$after" ] || { echo "the job file was touched"; exit 1; }
echo "refused, first instance untouched"
