#!/usr/bin/env bash
# Drives the real program through the accessibility bus, as a screen reader
# or a test robot would: a private X display (Xvfb), a private D-Bus session
# with its own accessibility bus, and window_e2e.py as the user.
#
# Usage: run_e2e.sh /path/to/tavrel
# Exit codes: 0 passed, 77 skipped (a tool is missing), anything else failed.
# Set TAVREL_E2E_KEEP=1 to keep the work folder for a look afterwards.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3 # Debian's, the one that has pyatspi

# Kills what the driver started and left running. It lists every program
# as "pid path"; the path guards against a pid that has been reused since.
kill_programs() {
  [ -f "$1" ] || return 0
  local pid path
  while read -r pid path; do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$path" ] && kill -KILL "$pid" 2>/dev/null
  done <"$1"
  return 0
}

skip() {
  echo "SKIP: $* (scripts/install-deps.sh test installs it)"
  exit 77
}

if [ "${1:-}" != --inner ]; then
  program=${1:?usage: run_e2e.sh /path/to/tavrel}
  [ -x "$program" ] || { echo "FAIL: no program at $program"; exit 1; }
  command -v Xvfb >/dev/null || skip "Xvfb is missing"
  [ -x "$python" ] && "$python" -c 'import pyatspi' 2>/dev/null || skip "pyatspi for $python is missing"
  command -v dbus-run-session >/dev/null || skip "dbus-run-session is missing"
  command -v xdotool >/dev/null || skip "xdotool is missing"
  [ -x /usr/libexec/at-spi-bus-launcher ] || skip "the accessibility bus (at-spi2-core) is missing"

  work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-e2e.XXXXXX")
  xvfb_pid=
  finish() {
    kill_programs "$work/pids"
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    if [ "${TAVREL_E2E_KEEP:-0}" = 1 ]; then
      echo "work folder kept: $work"
    else
      rm -rf "$work"
    fi
  }
  trap finish EXIT
  trap 'exit 130' INT TERM

  # Everything below, the accessibility bus included, keeps its sockets in
  # a runtime folder of its own, so runs side by side never meet.
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"

  # Xvfb picks a free display itself and writes its number to fd 3.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^[0-9]' "$work/display" 2>/dev/null && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  display=$(head -n1 "$work/display" 2>/dev/null)
  if [ -z "$display" ]; then
    echo "FAIL: Xvfb did not start"
    cat "$work/xvfb.log"
    exit 1
  fi
  export DISPLAY=:$display
  echo "X display $DISPLAY"

  # The bus daemon's chatter goes to a log; the inner script keeps stdout.
  # dbus-run-session ends its bus, and the services it started, when the
  # inner script ends.
  dbus-run-session -- "$0" --inner "$program" "$work" 2>"$work/dbus.log"
  exit $?
fi

# --- inside the private D-Bus session ---
exec 2>&1
program=$2
work=$3
a11y_pid=
trap 'kill_programs "$work/pids"; [ -n "$a11y_pid" ] && kill "$a11y_pid" 2>/dev/null' EXIT
trap 'exit 130' INT TERM

# Asking the session bus for the accessibility bus starts it.
a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>&1)
a11y=$(echo "$a11y" | tr -d ' ')
case "$a11y" in
  unix:*) ;;
  *) echo "FAIL: no accessibility bus: $a11y"; exit 1 ;;
esac
a11y_pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.a11y.Bus 2>/dev/null | awk '{print $NF}')
echo "accessibility bus $a11y"

# The program must find the accessibility bus through the session bus; with
# AT_SPI_BUS_ADDRESS set it joins the bus but stays invisible to clients, so
# only the driver gets the address (and keeps it from the programs it starts).
# The driver's own deadline stays below ctest's, so that the traps above
# always get to clean up.
env -u AT_SPI_BUS_ADDRESS QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
  timeout --kill-after=10 300 "$python" -u "$here/window_e2e.py" --program "$program" --work "$work" --pidfile "$work/pids" \
  --a11y-address "$a11y"
