#!/usr/bin/env bash
# scripts/package run as root keeps its build to itself: nobody, as many daemons run, tries to change
# the scratch tree all through a build, and the package is the same bytes as one built alone, as it is
# with a private TMPDIR; stages with a link where the generated files go are refused, and what the
# link leads to is untouched.
# Usage: package_private.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
if [ "$(id -u)" -ne 0 ]; then cannot "needs root (another user's processes, the stages' owners)"; fi
scratch=$(mktemp -d /tmp/package-private.XXXXXX)
trap 'touch "$scratch/stop"; wait; rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
failed=0
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}

# the build's scratch directories go in a directory that anyone may write, as /tmp
mkdir -m 1777 "$scratch/tmp"
mkdir "$scratch/alone" "$scratch/beside" "$scratch/nobody"
chown 65534:65534 "$scratch/nobody"
(cd "$scratch/alone" && TMPDIR=$scratch/tmp "$src/scripts/package" sample.deb >/dev/null)
# nobody writes every file it can and makes a file in every directory it can, over and over, and
# says which scratch directories it saw
# shellcheck disable=SC2016 # nobody's shell expands them
setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '
    cd "$1" || exit 1
    while [ ! -e stop ]; do
        for dir in tmp/package.*; do
            [ -d "$dir" ] || continue
            echo "$dir" >>nobody/seen
            find "$dir" -type f -writable -exec sh -c "for f; do echo changed >\"\$f\"; done" sh {} + 2>/dev/null
            find "$dir" -type d -writable -exec sh -c "for d; do echo planted >\"\$d/planted\"; done" sh {} + 2>/dev/null
        done
        sleep 0.1
    done' sh "$scratch" 2>/dev/null &
(cd "$scratch/beside" && TMPDIR=$scratch/tmp "$src/scripts/package" sample.deb >/dev/null)
touch "$scratch/stop"
wait
[ -s "$scratch/nobody/seen" ] || { echo "nobody never saw the build's scratch directory" >&2; failed=1; }
cmp "$scratch/alone/sample.deb" "$scratch/beside/sample.deb" >&2 || {
    echo "the package built beside nobody differs from the one built alone" >&2
    failed=1
}

# root's private TMPDIR, 0700 as pam_tmpdir makes it, which install's id of no user cannot enter:
# the package is made all the same, the same bytes, and nothing is left there
mkdir -m 0700 "$scratch/private" "$scratch/privately"
status=0
(cd "$scratch/privately" && TMPDIR=$scratch/private "$src/scripts/package" sample.deb >out 2>err) || status=$?
same "the build with a private TMPDIR: status and stderr" "0" "$status$(cat "$scratch/privately/err")"
cmp "$scratch/alone/sample.deb" "$scratch/privately/sample.deb" >&2 || failed=1
same "what the build leaves in its private TMPDIR" "" "$(ls -A "$scratch/private")"

# a stage whose directory of generated files is a link: its name, the home, what the plan installs
# there besides; the link leads to the victim, a directory of root's
links=(
    usr/share/doc /usr/share/doc ""
    usr/share/lintian/overrides /usr/share/lintian/overrides usr/local/bin
)
for ((i = 0; i < ${#links[@]}; i += 3)); do
    case=$scratch/link$i
    mkdir -p "$case/stage/usr/share" "$case/victim/docs" "$case/stage/usr/bin" "$case/stage/${links[i + 2]:-usr/bin}"
    printf '#!/bin/sh\necho hitched\n' >"$case/stage/${links[i + 2]:-usr/bin}/hitch"
    chmod 0755 "$case/stage/${links[i + 2]:-usr/bin}/hitch"
    echo "root's own" >"$case/victim/docs/note"
    rm -rf "${case:?}/stage/${links[i]}"
    mkdir -p "$(dirname "$case/stage/${links[i]}")"
    ln -s "$case/victim" "$case/stage/${links[i]}"
    before=$(cd "$case/victim" && find . -printf '%y %m %U:%G %s %T@ %p\n' | sort)
    status=0
    (cd "$case" && "$src/scripts/package" --stage stage --home / --name hitch --version 1.0 \
        --description "tying hitches" hitch.deb >out 2>err) || status=$?
    same "the stage with a link at ${links[i]}: status and stderr" "1
scripts/package: ${links[i + 1]} is a link in the package's tree: no generated file is written through it" \
        "$status
$(cat "$case/err")"
    same "the victim of the link at ${links[i]}" "$before" \
        "$(cd "$case/victim" && find . -printf '%y %m %U:%G %s %T@ %p\n' | sort)"
    [ ! -e "$case/hitch.deb" ] || { echo "a package is made of the stage with a link at ${links[i]}" >&2; failed=1; }
done

[ "$failed" -eq 0 ] && echo "nobody cannot change the build, and no generated file is written through a link"
exit "$failed"
