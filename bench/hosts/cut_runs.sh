#!/usr/bin/env bash
# Repeats the rotating-cut job of the hosts end-to-end test N times: four
# hosts cut and restored in rotation dozens of times during one job,
# one host hung for a while, the machine kept busy beside it. Prints
#   hosts.cut_runs_identical K/N
# where K counts the runs whose result was byte-identical to the source. A
# run that ends without a result (a hang guard) counts as not identical; one
# whose result is identical but that saw fewer cuts than the test asks for
# counts as identical and is marked so. Each run's reason is printed.
#
# Usage: bench/hosts/cut_runs.sh BUILD_DIR [N] [WORK_DIR]
# Environment: PROTO (sftp, the default, or smb), CLIENT (for smb: gvfs, the
# default, or smbnetfs), TAVREL_COPY (another build of tavrel-copy).
# Needs what the hosts end-to-end test needs (root, /dev/fuse, tc, and sshfs
# or the SMB client).
set -uo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [N] [WORK_DIR]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
runs=${2:-20}
work=${3:-/tmp/tavrel-cut-runs}
driver=${TAVREL_COPY:-$build/app/tavrel-copy}
hosts=$(cd "$repo/../shared/hosts" && pwd)/hosts
mkdir -p "$work"

identical=0
for i in $(seq 1 "$runs"); do
  log=$work/run$i.log
  python3 "$repo/tests/hosts/hosts_e2e.py" --driver "$driver" --hosts "$hosts" \
    --work "$work/run" --jobs rotating-cuts --proto "${PROTO:-sftp}" --client "${CLIENT:-gvfs}" \
    >"$log" 2>&1
  rc=$?
  cuts=$(grep -o '[0-9]* cuts and' "$log" | head -n 1)
  if [ "$rc" -eq 0 ]; then
    identical=$((identical + 1))
    echo "run $i: identical (${cuts% and})"
  elif grep -q 'result byte-identical' "$log"; then
    identical=$((identical + 1))
    echo "run $i: identical, but $(grep -m 1 -o 'only [0-9]* cuts' "$log") (fewer than the test asks for)"
  elif [ "$rc" -eq 77 ]; then
    echo "skipped: $(grep SKIPPED "$log")" >&2
    exit 77
  else
    echo "run $i: $(grep -m 1 FAILED "$log") (${cuts% and}; log $log)"
    cp -r "$work/run/job3.log" "$work/run$i-driver.log" 2>/dev/null
  fi
done
case "${PROTO:-sftp}" in
  smb) figure=hosts.smb_${CLIENT:-gvfs}_cut_runs_identical ;;
  *) figure=hosts.cut_runs_identical ;;
esac
echo "$figure $identical/$runs"
[ "$identical" -eq "$runs" ]
