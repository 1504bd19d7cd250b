#!/usr/bin/env bash
# Runs scripts/package in a scratch directory and checks that the package holds plan B under
# /usr/local, exactly, with its modes and the sample's contents. Usage: staged_package.sh SOURCE_DIR
set -euo pipefail
src=$1
scratch=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

(cd "$scratch" && "$src/scripts/package" sample.deb >/dev/null)
deb=$scratch/sample.deb

programs="bollard capstan davit fairlead gunwale hawser jackstay kedge lanyard marline oarlock
    painter ratline scupper thwart windlass yardarm"
pages="hawser.1 bollard.1 capstan.1 davit.1 bitts.1 scupper.1 thwart.1 jackstay.1 kedge.1
    lanyard.1 marline.1 painter.1 fairlead.1 gunwale.1"
want=$(
    echo "drwxr-xr-x root/root ./"
    echo "drwxr-xr-x root/root ./usr/"
    for d in "" bin/ man/ man/man1/ man/man5/; do echo "drwxr-sr-x root/root ./usr/local/$d"; done
    for f in $programs; do echo "-rwxr-xr-x root/root ./usr/local/bin/$f"; done
    for f in $pages; do echo "-rw-r--r-- root/root ./usr/local/man/man1/$f"; done
    echo "-rw-r--r-- root/root ./usr/local/man/man5/halyard.5"
)
got=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
if [ "$(sort -k3 <<<"$want")" != "$(sort -k3 <<<"$got")" ]; then
    echo "the package's entries differ (< wanted, > in the package):" >&2
    diff <(sort -k3 <<<"$want") <(sort -k3 <<<"$got") | grep '^[<>]' >&2
    exit 1
fi

dpkg-deb -x "$deb" "$scratch/root"
for f in $programs; do cmp "$src/sample/$f" "$scratch/root/usr/local/bin/$f"; done
for f in $pages; do cmp "$src/sample/$f" "$scratch/root/usr/local/man/man1/$f"; done
cmp "$src/sample/halyard.5" "$scratch/root/usr/local/man/man5/halyard.5"
echo "package holds plan B: 5 directories and 32 files under /usr/local"
