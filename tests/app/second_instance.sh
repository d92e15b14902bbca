#!/usr/bin/env bash
# A second Tavrel on the same data folder says that one is already running
# there, names the program that holds it, leaves the first one's files alone
# and, once its box is closed, exits with 1. The window and tavrel-copy
# choose the same folder and take the same lock.
# Usage: second_instance.sh PATH_TO_TAVREL [PATH_TO_TAVREL_COPY]
# Exit codes: 0 passed, 77 skipped (Xvfb or xdotool missing), else failed.
set -euo pipefail
program=$1
copy=${2:-}
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is missing"; exit 77; }
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
work=$(mktemp -d)
pids=()
xvfb=
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Waits are for the event, with a limit that a busy machine (a window can
# take many seconds to start) does not reach: a hang guard, not a timing.
limit=180
# Runs "$@" every 0.05 s until it succeeds (0), or until process $pid (if
# given in $watch) ends or the limit passes (1).
watch=
wait_for() {
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    [ -n "$watch" ] && ! kill -0 "$watch" 2>/dev/null && { "$@"; return; }
    sleep 0.05
  done
  return 1
}
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$work/runtime"

# The second window shows its box on a private X display, where a key closes it.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
watch=$xvfb wait_for grep -q '^[0-9]' "$work/display" || { echo "Xvfb gave no display"; exit 1; }
display=:$(head -n1 "$work/display")

# A portable copy: its folder is the data folder of both programs.
cp "$program" "$work/tavrel"
[ -n "$copy" ] && cp "$copy" "$work/tavrel-copy"
printf '[Job_1]\nfname=keep.bin\nzl=10\n' > "$work/tavrel.ini"
before=$(stat -c '%Y %s %i' "$work/tavrel.ini")

# Whether process $1, or a child of it, holds the folder's lock (tavrel-copy
# runs its program in a child of the process started). Looked up in
# /proc/locks: probing with flock would hold the lock for a moment and could
# turn the holder away.
holds_lock() {
  local inode pid
  inode=$(stat -c %i "$work/tavrel.lock" 2>/dev/null) || return 1
  for pid in "$1" $(awk -v parent="$1" '$4 == parent { print $1 }' /proc/[0-9]*/stat 2>/dev/null); do
    grep -q "^[0-9]*: FLOCK .* $pid [0-9a-f]*:[0-9a-f]*:$inode " /proc/locks && return 0
  done
  return 1
}
wait_for_lock() {
  watch=$1 wait_for holds_lock "$1" && return 0
  echo "process $1 never took the lock"
  return 1
}

# A second window, turned away by holder $1 ("tavrel" or "tavrel-copy", pid
# $2): its message, then its box closed with Enter, then its exit code.
second_window_refused() {
  local err=$work/second.err
  DISPLAY=$display QT_QPA_PLATFORM=xcb "$work/tavrel" 2>"$err" &
  local second=$!
  pids+=("$second")
  watch=$second wait_for grep -q "already running" "$err" || true
  echo "second instance said: $(cat "$err")"
  grep -qF "Tavrel is already running with the data folder $work ($1, process $2)." "$err"
  local box
  box=$(DISPLAY=$display timeout "$limit" xdotool search --sync --onlyvisible --pid "$second" | head -n1)
  DISPLAY=$display xdotool windowfocus --sync "$box" key Return
  local status=0
  wait "$second" || status=$?
  [ "$status" = 1 ] || { echo "the second instance exited with $status, not 1"; return 1; }
  echo "refused by $1, exit code $status"
}

QT_QPA_PLATFORM=offscreen "$work/tavrel" 2>"$work/first.err" &
first=$!
pids+=("$first")
wait_for_lock "$first" || { cat "$work/first.err"; exit 1; }
second_window_refused tavrel "$first"
kill -0 "$first" || { echo "the first instance ended"; exit 1; }
after=$(stat -c '%Y %s %i' "$work/tavrel.ini")
[ "$before" = "$after" ] || { echo "the job file was touched"; exit 1; }
echo "refused, first instance untouched"

[ -n "$copy" ] || exit 0

# tavrel-copy beside the portable window finds the same data folder, reads
# its jobs, and is turned away from changing them.
"$work/tavrel-copy" --list > "$work/list.out"
grep -qxF "Saved jobs in $work/tavrel.ini:" "$work/list.out" || { cat "$work/list.out"; exit 1; }
mkdir "$work/share"
head -c 100000 /dev/zero > "$work/share/source.bin"
status=0
"$work/tavrel-copy" "$work/share/source.bin" 2>"$work/copy.err" || status=$?
echo "tavrel-copy said: $(cat "$work/copy.err")"
[ "$status" = 2 ] || { echo "tavrel-copy exited with $status, not 2"; exit 1; }
grep -qF "Tavrel is already running with the data folder $work (tavrel, process $first)" \
  "$work/copy.err"
[ ! -e "$work/source.bin.tmp" ] || { echo "tavrel-copy wrote a .tmp"; exit 1; }
# SIGTERM closes the window as a quit does: it ends by itself, not by the
# signal, and lets go of the data folder.
closes_on() {
  kill -"$1" "$2"
  local status=0
  wait "$2" || status=$?
  [ "$status" = 0 ] || { echo "the window ended with $status on SIG$1, not 0"; return 1; }
  echo "the window closed on SIG$1"
}
closes_on TERM "$first"

# And the other way round: a run of tavrel-copy turns the window away. The
# run holds on for as long as the test needs: it compares, and the second
# copy is missing, so every block waits for its second vote. (A run that
# only waited for a resting source could complete first on a busy machine.)
"$work/tavrel-copy" --compare --pause=60000 "$work/share/source.bin" "$work/missing.bin" \
  >"$work/holder.out" 2>&1 &
holder=$!
pids+=("$holder")
wait_for_lock "$holder" || {
  status=0
  kill -0 "$holder" 2>/dev/null || { wait "$holder" || status=$?; }
  echo "tavrel-copy (exit $status) said: $(cat "$work/holder.out")"
  exit 1
}
second_window_refused tavrel-copy "$holder"
echo "both programs share the data folder and its lock"

# SIGHUP (the session ended) closes the window as a quit does too.
kill -TERM "$holder"
wait "$holder" 2>/dev/null || true
QT_QPA_PLATFORM=offscreen "$work/tavrel" 2>"$work/third.err" &
third=$!
pids+=("$third")
wait_for_lock "$third" || { cat "$work/third.err"; exit 1; }
closes_on HUP "$third"
