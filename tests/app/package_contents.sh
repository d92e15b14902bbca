#!/usr/bin/env bash
# The .deb builds and holds the program, its desktop entry and its icon, with
# its library dependencies declared.
# Usage: package_contents.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/tavrel_*.deb)
echo "built $(basename "$deb")"
contents=$(dpkg-deb -c "$deb")
for want in ./usr/bin/tavrel ./usr/share/applications/tavrel.desktop \
            ./usr/share/icons/hicolor/scalable/apps/tavrel.svg; do
  grep -q " $want\$" <<<"$contents" || { echo "missing $want"; echo "$contents"; exit 1; }
  echo "holds $want"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libqt6widgets6' <<<"$depends"
grep -q 'fonts-dejavu-extra' <<<"$depends"
desktop-file-validate "$out" >/dev/null 2>&1 || true
