#!/usr/bin/env bash
# Installs the Debian packages that building, running or testing needs.
# Usage: scripts/install-deps.sh run|test
# Runs apt-get only when something is missing (always refreshing the lists
# first), so a second call costs a dpkg query.
set -euo pipefail

build=(g++ cmake ninja-build pkg-config qt6-base-dev libgl-dev libcli11-dev libglib2.0-dev libicu-dev help2man libssl-dev)
run_extra=(fonts-dejavu-core fonts-dejavu-extra qt6-qpa-plugins)
test_extra=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  xvfb xauth xdotool imagemagick python3 python3-pyatspi at-spi2-core dbus dbus-x11
  fonts-dejavu-core fonts-dejavu-extra qt6-qpa-plugins file
  sshfs openssh-server nginx-light iptables iproute2 fuse3 procps lintian ntfs-3g e2fsprogs
  samba gvfs-fuse gvfs-backends libglib2.0-bin smbnetfs)

case "${1:-}" in
  run) wanted=("${build[@]}" "${run_extra[@]}") ;;
  test) wanted=("${build[@]}" "${test_extra[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
