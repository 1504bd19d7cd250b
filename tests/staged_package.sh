#!/usr/bin/env bash
# Runs scripts/package in a scratch directory and checks that the package holds plan B under
# /usr/local as homeview lists it, exactly, with its modes and the sample's contents, and besides
# only what Debian asks of a package, dated as SOURCE_DATE_EPOCH says. Usage: staged_package.sh SOURCE_DIR HOMEVIEW
set -euo pipefail
src=$1
homeview=$2
scratch=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# a date in another year than the clock's
(cd "$scratch" && SOURCE_DATE_EPOCH=1000000000 "$src/scripts/package" sample.deb >/dev/null)
deb=$scratch/sample.deb

# homeview's lines: mode, owner, group (N/A: the package's root), path under the home
plan=$("$homeview" | tail -n +2)
want=$(
    for d in ./ ./usr/ ./usr/share/ ./usr/share/doc/ ./usr/share/doc/sample/ ./usr/share/lintian/ \
        ./usr/share/lintian/overrides/; do echo "drwxr-xr-x root/root $d"; done
    for f in doc/sample/copyright doc/sample/changelog.gz lintian/overrides/sample; do
        echo "-rw-r--r-- root/root ./usr/share/$f"
    done
    awk '{ print $1, "root/root", "." $4 ($1 ~ /^d/ ? "/" : "") }' <<<"$plan"
)
got=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
if [ "$(sort -k3 <<<"$want")" != "$(sort -k3 <<<"$got")" ]; then
    echo "the package's entries differ (< wanted, > in the package):" >&2
    diff <(sort -k3 <<<"$want") <(sort -k3 <<<"$got") | grep '^[<>]' >&2
    exit 1
fi

dpkg-deb -x "$deb" "$scratch/root"
files=$(awk '$1 ~ /^-/ { print $4 }' <<<"$plan")
while read -r path; do cmp "$src/sample/${path##*/}" "$scratch/root$path"; done <<<"$files"
# the sums dpkg checks the files by, those of every file
(cd "$scratch/root" && md5sum -c --quiet <(dpkg-deb -I "$deb" md5sums))
[ "$(dpkg-deb -I "$deb" md5sums | wc -l)" -eq "$(find "$scratch/root" -type f | wc -l)" ] ||
    { echo "md5sums does not list every file" >&2; exit 1; }

# the package's date, its year and the architecture of programs that are scripts
dates=$(dpkg-deb -c "$deb" | awk '{ print $4, $5 }' | sort -u)
[ "$dates" = "2001-09-09 01:46" ] || { echo "the entries are dated $dates, not 2001-09-09 01:46" >&2; exit 1; }
copyright=$(grep '^Copyright' "$scratch/root/usr/share/doc/sample/copyright")
[ "$copyright" = "Copyright 2001 installtools developers <developers@installtools.invalid>" ] ||
    { echo "the copyright reads \"$copyright\", not the year 2001" >&2; exit 1; }
signed=$(gzip -dc "$scratch/root/usr/share/doc/sample/changelog.gz" | tail -n 1)
[ "$signed" = " -- installtools developers <developers@installtools.invalid>  Sun, 09 Sep 2001 01:46:40 +0000" ] ||
    { echo "the changelog is signed \"$signed\"" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Architecture)" = all ] || { echo "the package is not Architecture: all" >&2; exit 1; }
echo "package holds plan B: $(grep -c '^d' <<<"$plan") directories and $(wc -l <<<"$files") files under /usr/local"
