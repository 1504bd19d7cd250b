#!/usr/bin/env bash
# scripts/package run as root reads another user's stage and files with that user's rights: a swap
# during the copy, a DEBIAN/ script swapped for a link after its check and a control file that is
# her link show nothing of root's. Usage: package_owner.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
if [ "$(id -u)" -ne 0 ]; then cannot "needs root (another user's stage)"; fi
scratch=$(mktemp -d /tmp/package-owner.XXXXXX)
trap 'touch "$scratch/stop"; wait; rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
failed=0
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}
# she is nobody; what she wants is in root's directory, which only root may enter
her=65534
mkdir -m 0700 "$scratch/vault"
echo "root's secret" >"$scratch/vault/secret"
mkdir "$scratch/her" "$scratch/tmp" "$scratch/cache"
chmod 1777 "$scratch/tmp"
chown "$her:$her" "$scratch/her"
cd "$scratch/her"
as() { setpriv --reuid=$her --regid=$her --clear-groups "$@"; }
# the package's files and scripts, searched for root's secret
leaks() {
    [ -f "$1" ] || return 1
    { dpkg-deb --fsys-tarfile "$1" && dpkg-deb --ctrl-tarfile "$1"; } | grep -qa "root's secret"
}
package() {
    TMPDIR=$scratch/tmp "$src/scripts/package" --quiet --cache "$scratch/cache" --home / --name hitch \
        --version 1.0 --description "tying hitches" "$@"
}

# The swap during the copy: x holds a large file and a file named as root's; while the stage is
# copied she swaps x for a link to root's directory and back, over and over.
as mkdir -p stage/usr/x
as sh -c "head -c $((16 << 20)) /dev/zero >stage/usr/x/a1 && echo her own >stage/usr/x/secret"
for ((try = 1; try <= 20; try++)); do
    rm -f "$scratch/stop"
    # shellcheck disable=SC2016 # her shell expands them
    as bash -c 'cd stage/usr && while [ ! -e "$1/stop" ]; do
        mv -T x y && ln -s "$1/vault" x && sleep 0.01 && rm x && mv -T y x; done 2>/dev/null' sh "$scratch" &
    package --stage stage "$scratch/swap.deb" >/dev/null 2>&1 || true
    touch "$scratch/stop"
    wait
    # the stage as she left it, for the next try
    if [ -L stage/usr/x ] || [ ! -e stage/usr/x ]; then as rm -f stage/usr/x && as mv -T stage/usr/y stage/usr/x; fi
    if leaks "$scratch/swap.deb"; then
        echo "try $try: root's secret is in the package of a stage swapped during its copy" >&2
        failed=1
        break
    fi
    rm -f "$scratch/swap.deb"
done
as rm -rf stage

# The DEBIAN/ script swapped for a link to root's file as soon as the build configures its tools,
# which is after the stage is checked: the package holds her script or none is made.
as mkdir -p area/DEBIAN area/usr/bin
as sh -c 'printf "Package: hitch\nVersion: 1.0\nArchitecture: all\nMaintainer: Hitch Folk <folk@hitch.invalid>\nDescription: tying hitches\n" >area/DEBIAN/control'
as sh -c 'printf "#!/bin/sh\necho her postinst\n" >area/DEBIAN/postinst && printf "#!/bin/sh\n" >area/usr/bin/hitch'
as chmod 0755 area/DEBIAN/postinst area/usr/bin/hitch
rm -f "$scratch/stop"
# shellcheck disable=SC2016 # her shell expands them
as bash -c 'until pgrep -f "^cmake .* -B $1/tmp/package\..*/build" >/dev/null || [ -e "$1/stop" ]; do :; done
    ln -sfT "$1/vault/secret" area/DEBIAN/postinst' sh "$scratch" &
TMPDIR=$scratch/tmp "$src/scripts/package" --quiet --cache "$scratch/cache" --stage area "$scratch/area.deb" \
    >/dev/null 2>&1 || true
touch "$scratch/stop"
wait
if leaks "$scratch/area.deb"; then
    echo "root's secret is the postinst of a stage whose DEBIAN/postinst became a link after its check" >&2
    failed=1
fi

# Her control file is her link to root's file: read as she reads it, it cannot be read at all.
as ln -s "$scratch/vault/secret" link.control
status=0
package --plan "$src/install/planb.plan" --source "$src/sample" --control link.control "$scratch/link.deb" \
    >out 2>err || status=$?
want="1
scripts/package: link.control cannot be read by its owner (Permission denied): no package is made"
if [ "$status
$(cat err)" != "$want" ] || [ -e "$scratch/link.deb" ]; then
    echo "her control file that links to root's (< wanted, > got):" >&2
    diff <(echo "$want") <(echo "$status"; cat err) | grep '^[<>]' >&2 || true
    failed=1
fi

# A set-user-ID file in her stage that root owns: read as she reads it, her tar only claims its owner,
# and no package gives her claim root's set-user-ID bit.
as mkdir -p claim/usr/bin
printf '#!/bin/sh\n' >claim/usr/bin/hitch
chmod 04755 claim/usr/bin/hitch
status=0
package --stage claim "$scratch/claim.deb" >out 2>err || status=$?
want="1
scripts/package: claim/usr/bin/hitch in the stage: set-id for an owner or group that its reader, uid $her, cannot give: no package is made"
if [ "$status
$(cat err)" != "$want" ] || [ -e "$scratch/claim.deb" ]; then
    echo "root's set-user-ID file in her stage (< wanted, > got):" >&2
    diff <(echo "$want") <(echo "$status"; cat err) | grep '^[<>]' >&2 || true
    failed=1
fi

# A sailor of the harbour's group, as /etc/passwd and /etc/group say in a mount namespace of the
# test's own: her stage is read with her groups, so that what the group may read is packaged, and
# her set-group-ID file of that group keeps its bit; one of a group that she is not in does not.
# Each row: the file's owner, group and mode, then the status and stderr.
sailor=4241 harbour=4242
cp /etc/passwd "$scratch/passwd"
cp /etc/group "$scratch/group"
echo "sailor:x:$sailor:$sailor::/nonexistent:/usr/sbin/nologin" >>"$scratch/passwd"
printf 'sailor:x:%s:\nharbour:x:%s:sailor\n' "$sailor" "$harbour" >>"$scratch/group"
groups=(
    "0:$harbour" 0640 0 ""
    "$sailor:$harbour" 02755 0 ""
    "$sailor:0" 02755 1 "scripts/package: $scratch/her/crew/usr/bin/hitch in the stage: set-id for an owner or group that its reader, uid $sailor, cannot give: no package is made"
)
for ((i = 0; i < ${#groups[@]}; i += 4)); do
    rm -rf crew
    mkdir -p crew/usr/bin
    printf '#!/bin/sh\n' >crew/usr/bin/hitch
    chown -R "$sailor:$sailor" crew
    chown "${groups[i]}" crew/usr/bin/hitch
    chmod "${groups[i + 1]}" crew/usr/bin/hitch
    status=0
    # shellcheck disable=SC2016 # the namespace's shell expands them
    unshare -m --propagation private bash -c 'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/group" /etc/group &&
        shift && "$@"' sh "$scratch" env TMPDIR="$scratch/tmp" "$src/scripts/package" --quiet --cache "$scratch/cache" \
        --home / --name hitch --version 1.0 --description "tying hitches" --stage "$scratch/her/crew" "$scratch/crew.deb" \
        >out 2>err || status=$?
    # planscan's warnings of her directories, which are packaged as root's
    want=${groups[i + 3]}
    [ "${groups[i + 2]}" != 0 ] || want=$(for dir in "" /usr /usr/bin; do
        echo "$scratch/her/crew$dir: warning: another user can write it (owner $sailor, mode 0755): it may change between the scan and the install"
    done)
    same "the stage's file ${groups[i]} ${groups[i + 1]}: status and stderr" "${groups[i + 2]}
$want" "$status
$(cat err)"
    if [ "${groups[i + 2]}" = 0 ]; then
        mode=$(stat -c %A crew/usr/bin/hitch)
        same "the stage's file ${groups[i]} ${groups[i + 1]} in the package" "$mode ${groups[i]/:/\/} ./usr/bin/hitch" \
            "$(dpkg-deb --fsys-tarfile "$scratch/crew.deb" | tar -tv --numeric-owner -f - ./usr/bin/hitch | awk '{ print $1, $2, $6 }')"
    else
        [ ! -e "$scratch/crew.deb" ] || { echo "a package is made of the stage's file ${groups[i]} ${groups[i + 1]}" >&2; failed=1; }
    fi
    rm -f "$scratch/crew.deb"
done

# Root takes no tool from a cache of hers, though only she can write it.
mkdir -m 0700 "$scratch/hers"
chown "$her:$her" "$scratch/hers"
status=0
TMPDIR=$scratch/tmp "$src/scripts/package" --quiet --cache "$scratch/hers" "$scratch/hers.deb" >out 2>err || status=$?
want="1
scripts/package: the cache $scratch/hers can be changed by another user: no package is made"
if [ "$status
$(cat err)" != "$want" ] || [ -e "$scratch/hers.deb" ]; then
    echo "root with a cache of hers (< wanted, > got):" >&2
    diff <(echo "$want") <(echo "$status"; cat err) | grep '^[<>]' >&2 || true
    failed=1
fi

[ "$failed" -eq 0 ] && echo "root reads her stage and files as she may: no swap shows root's files"
exit "$failed"
