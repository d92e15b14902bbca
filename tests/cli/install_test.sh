#!/usr/bin/env bash
# tavrel-copy and its manual page are installed by "cmake --install" and go
# into the .deb that CPack builds from the same install rules.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/usr" >/dev/null
program=$work/usr/bin/tavrel-copy
page=$work/usr/share/man/man1/tavrel-copy.1.gz
[ -x "$program" ] || { echo "no $program"; exit 1; }
[ -f "$page" ] || { echo "no $page"; exit 1; }
gzip -t "$page"
# The page is made from the program's own --help and --version.
zcat "$page" | grep -q '^\.SH OPTIONS$' || { echo "the page has no OPTIONS"; exit 1; }
zcat "$page" | grep -q -- '-\\-block\\-size' || { echo "the page lacks --block-size"; exit 1; }
zcat "$page" | grep -qF "$("$program" --version | sed 's/.*(Tavrel) //')" ||
  { echo "the page lacks the version"; exit 1; }
echo "installed: bin/tavrel-copy, share/man/man1/tavrel-copy.1.gz"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
contents=$(dpkg-deb -c "$work"/deb/tavrel_*.deb)
for want in ./usr/bin/tavrel-copy ./usr/share/man/man1/tavrel-copy.1.gz; do
  grep -q " $want\$" <<<"$contents" || { echo "the .deb lacks $want"; echo "$contents"; exit 1; }
  echo "the .deb holds $want"
done
