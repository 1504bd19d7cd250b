#!/usr/bin/env bash
# Builds the sample's package twice, the second time later, from another directory, in another
# time zone, locale and umask, and run as root by another user: the two must be the same bytes.
# Usage: package_reproducible.sh SOURCE_DIR
set -euo pipefail
src=$1
scratch=$(mktemp -d /tmp/package-repro.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/one" "$scratch/two"

(cd "$scratch/one" && "$src/scripts/package" sample.deb >/dev/null)
# a second apart at least, so that a time taken from the clock shows
sleep 1
# nobody, who may not read the checkout (in /root, say) nor its history, builds from a copy of its
# files and is given its date, and /tmp for root's TMPDIR, which may be root's alone
as=()
from=$src
if [ "$(id -u)" -eq 0 ]; then
    chmod 0755 "$scratch"
    chown 65534:65534 "$scratch/two"
    mkdir "$scratch/src"
    git -C "$src" ls-files -z | tar -C "$src" --null -T - -cf - | tar -C "$scratch/src" -xf -
    chmod -R a+rX "$scratch/src"
    from=$scratch/src
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups env -u TMPDIR HOME="$scratch/two"
        SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}")
fi
(cd "$scratch/two" && umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 "${as[@]}" "$from/scripts/package" sample.deb >/dev/null)

if ! cmp "$scratch/one/sample.deb" "$scratch/two/sample.deb"; then
    # what differs, as members of the archive and entries of its two tar files
    listing() {
        ar tv "$1"
        dpkg-deb --ctrl-tarfile "$1" | tar -tv --full-time
        dpkg-deb --fsys-tarfile "$1" | tar -tv --full-time
    }
    diff <(listing "$scratch/one/sample.deb") <(listing "$scratch/two/sample.deb") >&2 || true
    exit 1
fi
echo "two builds of the sample's package are the same bytes"
