#!/usr/bin/env bash
# The .deb builds and holds the program, its desktop entry, its icon, its man
# page and its Debian documents, with its library dependencies declared, the
# version of the changelog's newest entry, and no error or warning from
# lintian on the whole package.
# Usage: package_contents.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/tavrel_*.deb)
echo "built $(basename "$deb")"
contents=$(dpkg-deb -c "$deb")
for want in ./usr/bin/tavrel ./usr/bin/tavrel-copy ./usr/share/applications/tavrel.desktop \
            ./usr/share/icons/hicolor/scalable/apps/tavrel.svg \
            ./usr/share/man/man1/tavrel.1.gz ./usr/share/man/man1/tavrel-copy.1.gz \
            ./usr/share/doc/tavrel/copyright ./usr/share/doc/tavrel/changelog.gz; do
  grep -q " $want\$" <<<"$contents" || { echo "missing $want"; echo "$contents"; exit 1; }
  echo "holds $want"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libqt6widgets6' <<<"$depends"
grep -q 'fonts-dejavu-extra' <<<"$depends"

# A release bumps the project's version and adds a changelog entry together.
version=$(dpkg-deb -f "$deb" Version)
newest=$(sed -n '1s/^tavrel (\([^)]*\)).*/\1/p' "$src/packaging/changelog")
if [ "$version" != "$newest" ]; then
  echo "the package is version $version, the changelog's newest entry $newest"
  exit 1
fi
echo "changelog's newest entry: $newest"

command -v lintian >/dev/null || { echo "lintian is missing: scripts/install-deps.sh test"; exit 1; }
# Informational tags are shown but pass; an error or a warning fails.
status=0
report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || status=$?
echo "lintian:"
grep -v '^running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || { echo "lintian failed ($status)"; exit 1; }
echo "lintian: no error, no warning"
