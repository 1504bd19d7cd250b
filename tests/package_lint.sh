#!/usr/bin/env bash
# Runs lintian, every tag shown, on the package of the sample (a home in /usr/local, with the
# overrides that scripts/package ships), on the package of examples/usr (home /usr, no override
# allowed) and on checker packages: of a long name with an epoch version, whose name says its
# section and whose maintainer is the site's, not its package's, and of a first version, 20260301-1:
# none may draw a tag.
# Usage: package_lint.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
if ! command -v lintian >/dev/null; then cannot "lintian is missing (scripts/prereqs.sh installs it as root)"; fi
scratch=$(mktemp -d /tmp/package-lint.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0

"$src/examples/usr/sources" "$scratch/harbour"
(cd "$scratch" && "$src/scripts/package" sample.deb >/dev/null)
(cd "$scratch" && "$src/scripts/package" --plans "$src/examples/usr/plana.plan" "$src/examples/usr/planb.plan" \
    --home /usr --source harbour --name harbour-tools --description "mooring programs, in /usr" harbour.deb >/dev/null)
# an unpacked package of a Debian team's, its name and version as long as iputils-ping's
gauge=python3-tide-gauges gaugeversion=3:20221126-1+deb12u1
mkdir -p "$scratch/gauge/DEBIAN" "$scratch/gauge/usr/bin"
printf '#!/bin/sh\necho high water\n' >"$scratch/gauge/usr/bin/tide-gauge"
chmod 0755 "$scratch/gauge/usr/bin/tide-gauge"
cat >"$scratch/gauge/DEBIAN/control" <<EOF
Package: $gauge
Version: $gaugeversion
Architecture: all
Maintainer: Debian Tide Team <tide@lists.debian.invalid>
Section: python
Priority: optional
Description: tide gauges read from the harbour
 Reads the harbour's tide gauges.
EOF
# and new software of a first version, the revision -1 of a dated version
mkdir -p "$scratch/buoy/usr/bin"
cp "$scratch/gauge/usr/bin/tide-gauge" "$scratch/buoy/usr/bin/buoy"
(cd "$scratch" && "$src/scripts/package" --stage gauge --checker gauge.deb >/dev/null 2>&1) &
(cd "$scratch" && "$src/scripts/package" --stage buoy --home / --name harbour-buoy --version 20260301-1 \
    --description "buoys of the harbour" --checker buoy.deb >/dev/null 2>&1) &
wait %1 || { echo "scripts/package --checker of $gauge failed" >&2; exit 1; }
wait %2 || { echo "scripts/package --checker of harbour-buoy failed" >&2; exit 1; }
checker=${gauge}-check_${gaugeversion#*:}_$(dpkg --print-architecture).deb
same "the fields of $checker that its name and site give" "Maintainer: installtools developers <developers@installtools.invalid>
Section: python" "$(dpkg-deb -f "$scratch/$checker" Maintainer Section)"

# package, then lintian's options beyond showing every tag
cases=(
    sample.deb ""
    harbour.deb --no-override
    "$checker" ""
    "harbour-buoy-check_20260301-1_$(dpkg --print-architecture).deb" ""
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
    deb=${cases[i]}
    # shellcheck disable=SC2086
    if ! lintian --pedantic --display-info --display-experimental --fail-on error,warning,info,pedantic,experimental \
        ${cases[i + 1]} "$scratch/$deb" >"$scratch/out" 2>"$scratch/err" || [ -s "$scratch/out" ]; then
        echo "lintian on $deb:" >&2
        cat "$scratch/out" "$scratch/err" >&2
        failed=1
    fi
done
if dpkg-deb -c "$scratch/harbour.deb" | grep -q lintian/overrides; then
    echo "harbour.deb ships lintian overrides" >&2
    failed=1
fi
[ "$failed" -eq 0 ] && echo "lintian finds nothing in the packages of the sample, of examples/usr and of a checker"
exit "$failed"
