#!/usr/bin/env bash
# Takes the README's screenshots of the real program under Xvfb:
# docs/screenshots/idle.png (a saved job loaded), running.png (mid-run) and
# completed.png (after the run).
# Usage: scripts/screenshots.sh [path/to/tavrel]   (default: build/release/app/tavrel)
# Needs xvfb, xdotool and imagemagick (scripts/install-deps.sh test).
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/release/app/tavrel}
out=docs/screenshots
[ -x "$binary" ] || { echo "no program at $binary: build it first" >&2; exit 1; }
mkdir -p "$out"

work=$(mktemp -d /tmp/tavrel.XXXXXX)
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A copy of the program: its own folder becomes the data folder.
cp "$binary" "$work/tavrel"
mkdir -p "$work/host1" "$work/host2"
head -c $((192 * 1024 * 1024)) /dev/urandom > "$work/host1/disk-image.iso"
cp "$work/host1/disk-image.iso" "$work/host2/disk-image.iso"
cat > "$work/tavrel.ini" <<INI
[Job_1]
srcn=3
cs1=3000
cs2=64
fname=disk-image.iso
src_0=$work/host1/disk-image.iso
src_1=$work/host2/disk-image.iso
src_2=/mnt/offline-host/disk-image.iso
INI

exec 3< <(true)
display_file="$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$display_file" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$display_file")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

"$work/tavrel" &
app_pid=$!
wid=
for _ in $(seq 100); do
  wid=$(xdotool search --onlyvisible --name '^Tavrel$' 2>/dev/null | head -n1 || true)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || { echo "the window did not appear" >&2; exit 1; }
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$wid")"   # X, Y of the window

click() { # client x, y
  xdotool mousemove --sync $((X + $1)) $((Y + $2)) click 1
}
shot() {
  sleep 0.3
  import -window "$wid" -strip -define png:compression-level=9 "$out/$1"
  echo "saved $out/$1"
}

# Load the saved job: select it, open its menu, choose Load (the first item).
xdotool windowfocus --sync "$wid"
click 480 23
xdotool click 3
sleep 0.4
xdotool mousemove_relative --sync 15 8 click 1
sleep 0.3
xdotool windowfocus --sync "$wid"
click 200 100
shot idle.png

click 317 212   # Go
sleep 1.2
shot running.png

for _ in $(seq 600); do
  [ -e "$work/disk-image.iso" ] && [ ! -e "$work/disk-image.iso.tmp" ] && break
  sleep 0.1
done
sleep 1.2
shot completed.png
