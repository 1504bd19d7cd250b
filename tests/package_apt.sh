#!/usr/bin/env bash
# Installs the sample's package the way a fleet gets it: from a local repository with apt-get, in a
# sandbox (a private mount namespace; /usr/local a fresh tmpfs, /etc, /usr and /var overlays on a
# tmpfs, apt's configuration its own: tests/apt_sandbox.sh), checks that plan B is there as homeview
# lists it, purges the package and checks that nothing of it is left. --own-partition: as on a machine whose /usr/local is a file
# system of its own, under a tmpfs on /usr/local. Usage: package_apt.sh [--own-partition] SOURCE_DIR HOMEVIEW
set -euo pipefail
partition=
[ "$1" != --own-partition ] || { partition=$1; shift; }
src=$1
homeview=$2

if [ -z "${PACKAGE_APT_SCRATCH:-}" ]; then
    missing=
    for tool in apt-get dpkg-scanpackages dpkg unshare; do command -v "$tool" >/dev/null || missing+=" $tool"; done
    [ "$(id -u)" -eq 0 ] || missing+=" root (for the mount namespace)"
    if [ -n "$missing" ]; then
        [ "${CI:-}" = true ] && { echo "missing:$missing" >&2; exit 1; }
        echo "skipped: missing$missing"
        exit 77
    fi
    if [ -n "$partition" ] && [ "${PACKAGE_APT_PARTITION:-}" != mounted ]; then
        [ -n "${PACKAGE_APT_PARTITION:-}" ] ||
            exec env PACKAGE_APT_PARTITION=namespace unshare -m --propagation private "$0" "$partition" "$@"
        if ! error=$(mount -t tmpfs -o mode=0755 partition /usr/local 2>&1); then
            [ "${CI:-}" = true ] && { echo "the tmpfs on /usr/local failed: $error" >&2; exit 1; }
            echo "skipped: the tmpfs on /usr/local failed: $error"
            exit 77
        fi
        export PACKAGE_APT_PARTITION=mounted
    fi
    scratch=$(mktemp -d /tmp/package-apt.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    chmod 0755 "$scratch"
    mkdir "$scratch/repo"
    (cd "$scratch/repo" && "$src/scripts/package" sample_1.0_all.deb >/dev/null && dpkg-scanpackages . 2>/dev/null >Packages)
    # the sandbox must leave the machine's own /usr/local and its record of the package as they were
    # (others may install packages on the machine meanwhile)
    state() { dpkg-query -s sample 2>&1; find /usr/local -printf '%M %p\n' | sort; }
    before=$(state)
    status=0
    PACKAGE_APT_SCRATCH=$scratch unshare -m --propagation private "$0" "$@" || status=$?
    after=$(state)
    if [ "$before" != "$after" ]; then
        echo "the machine's /usr/local or its record of the package changed:" >&2
        diff <(echo "$before") <(echo "$after") >&2
        exit 1
    fi
    exit "$status"
fi

scratch=$PACKAGE_APT_SCRATCH
# shellcheck source=tests/apt_sandbox.sh
. "$(dirname "$0")/apt_sandbox.sh"
sandbox "$scratch" "$scratch/repo"
failed=0

apt update
apt install --no-install-recommends sample
# plan B, type and mode, the home excepted: it is the machine's (here the fresh tmpfs), and
# dpkg leaves a directory that is there already as it is
want=$("$homeview" | awk 'NR > 2 { print $1, $4 }' | sort -k2)
same "the installed tree" "$want" "$(find /usr/local -mindepth 1 -printf '%M %p\n' | sort -k2)"
same "the installed tree's owners" "" "$(find /usr/local ! -user 0 -o ! -group 0)"
while read -r path; do
    cmp "$src/sample/${path##*/}" "$path" >&2 || failed=1
done < <("$homeview" | awk 'NR > 2 && $1 ~ /^-/ { print $4 }')
[ -f /usr/share/doc/sample/copyright ] || { echo "no copyright file installed" >&2; failed=1; }

apt purge sample
same "what is left in /usr/local" "" "$(find /usr/local -mindepth 1)"
same "what is left of the package's own files" "" "$(ls -d /usr/share/doc/sample /usr/share/lintian/overrides/sample 2>/dev/null)"
same "dpkg's status of the package" "" "$(dpkg-query -W -f '${db:Status-Status}' sample 2>/dev/null | grep -v '^not-installed$')"

[ "$failed" -eq 0 ] && echo "apt-get installs plan B from a repository and purges it without a trace"
exit "$failed"
