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
scripts/package: link.control cannot be read by its owner (access denied): no package is made"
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
# test's own: her stage, in root's directory, is read with her groups, so that what the group may read is packaged, and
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
    "$sailor:0" 02755 1 "scripts/package: $scratch/crew/usr/bin/hitch in the stage: set-id for an owner or group that its reader, uid $sailor, cannot give: no package is made"
)
for ((i = 0; i < ${#groups[@]}; i += 4)); do
    rm -rf "$scratch"/crew
    mkdir -p "$scratch"/crew/usr/bin
    printf '#!/bin/sh\n' >"$scratch"/crew/usr/bin/hitch
    chown -R "$sailor:$sailor" "$scratch"/crew
    chown "${groups[i]}" "$scratch"/crew/usr/bin/hitch
    chmod "${groups[i + 1]}" "$scratch"/crew/usr/bin/hitch
    status=0
    # shellcheck disable=SC2016 # the namespace's shell expands them
    unshare -m --propagation private bash -c 'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/group" /etc/group &&
        shift && "$@"' sh "$scratch" env TMPDIR="$scratch/tmp" "$src/scripts/package" --quiet --cache "$scratch/cache" \
        --home / --name hitch --version 1.0 --description "tying hitches" --stage "$scratch/crew" "$scratch/crew.deb" \
        >out 2>err || status=$?
    # planscan's warnings of her directories, which are packaged as root's
    want=${groups[i + 3]}
    [ "${groups[i + 2]}" != 0 ] || want=$(for dir in "" /usr /usr/bin; do
        echo "$scratch/crew$dir: warning: another user can write it (owner $sailor, mode 0755): it may change between the scan and the install"
    done)
    same "the stage's file ${groups[i]} ${groups[i + 1]}: status and stderr" "${groups[i + 2]}
$want" "$status
$(cat err)"
    if [ "${groups[i + 2]}" = 0 ]; then
        mode=$(stat -c %A "$scratch"/crew/usr/bin/hitch)
        same "the stage's file ${groups[i]} ${groups[i + 1]} in the package" "$mode ${groups[i]/:/\/} ./usr/bin/hitch" \
            "$(dpkg-deb --fsys-tarfile "$scratch/crew.deb" | tar -tv --numeric-owner -f - ./usr/bin/hitch | awk '{ print $1, $2, $6 }')"
    else
        [ ! -e "$scratch/crew.deb" ] || { echo "a package is made of the stage's file ${groups[i]} ${groups[i + 1]}" >&2; failed=1; }
    fi
    rm -f "$scratch/crew.deb"
done

# Her ways to root's files, each read as she reads it: a row is a name, the arguments, the status and
# stderr. Root's environment holds a secret, which no package and no line may show.
as mkdir src
printf '#!/bin/sh\n' >"$scratch/hitch"
as cp "$scratch/hitch" src/hitch
as cp "$scratch/hitch" src/knot
as mkdir environ
as ln -s /proc/self/environ environ/env
# root's tree that only root may enter, in a stage's layout
mkdir -m 0700 "$scratch/keep"
mkdir -p "$scratch/keep/usr/share"
echo "root's secret" >"$scratch/keep/usr/share/secret"
as ln -s "$scratch/keep" vault.stage
ln -s "$scratch/her/vault.stage" "$scratch/root.stage"
as ln -s "$scratch/vault/secret" link.plan
as ln -s "$scratch/vault/secret" link.copyright
ln -s "$scratch/her/link.copyright" "$scratch/root.copyright"
printf 'makehome -1 -1 0755\nmakesubdir bin -1 -1 0755\ncopyinto bin hitch -1 -1 0755\n' >"$scratch/hitch.plan"
printf 'makehome -1 -1 0755\nmakesubdir bin -1 -1 0755\ncopyinto bin env -1 -1 0644\n' >"$scratch/env.plan"
as sh -c 'printf "makehome -1 -1 02755\nmakesubdir bin -1 -1 0755\ncopyinto bin hitch 0 0 04755\n\"copyinto\" \"bin\" knot 5 0 0644 # hers\n" >setid.plan'
# shellcheck disable=SC2016 # her shell expands them
as sh -c '{ printf "Package: hitch\nVersion: 1.0\nMaintainer: Hitch Folk <folk@hitch.invalid>\nDescription: tying hitches\n"
    head -c $((64 << 20)) /dev/zero | tr "\0" a | fold -w 1000 | sed "s/^/ /"; } >big.control'
mine=(--home /opt/hitch --name hitch --version 1.0 --description knots)
attacks=(
    "root's link to her link to root's directory, as the stage" "--stage $scratch/root.stage ${mine[*]}" 1
    "scripts/package: the copy of the stage $scratch/root.stage failed ($scratch/root.stage: access denied): no package is made"
    "her link to /proc/self/environ in --source" "--plan $scratch/env.plan --source environ ${mine[*]}" 1
    "scripts/package: environ/env in the source directory: a symbolic link that leads out of it: no package is made"
    "her --plan that is her link to root's file" "--plan link.plan --source src ${mine[*]}" 1
    "scripts/package: link.plan cannot be read by its owner (access denied): no package is made"
    "her --plan of a set-user-ID root file and a file of another owner" "--plan setid.plan --source src ${mine[*]}" 1
    "scripts/package: setid.plan:3: set-user-ID mode 04755 in a plan of uid $her: refused without --allow-setid
scripts/package: setid.plan:4: owner 5 in a plan of uid $her: refused without --allow-setid
scripts/package: setid.plan gives owners or set-id modes that its owner, uid $her, cannot give: no package is made"
    "her control file with a 64 MiB Description" "--plan $scratch/hitch.plan --source src --home /opt/hitch --control big.control" 2
    "scripts/package: the control file big.control: Description is longer than 64 KiB (65536 bytes)
Try 'scripts/package --help'."
    "root's link to her link to root's file, as --copyright" "--plan $scratch/hitch.plan --source src ${mine[*]} --copyright $scratch/root.copyright" 1
    "scripts/package: $scratch/root.copyright cannot be read by its owner (access denied): no package is made"
)
for ((i = 0; i < ${#attacks[@]}; i += 4)); do
    rm -f "$scratch/attack.deb"
    status=0
    # shellcheck disable=SC2086 # the row's words
    env ROOT_TOKEN="root's secret" TMPDIR="$scratch/tmp" "$src/scripts/package" --quiet --cache "$scratch/cache" \
        ${attacks[i + 1]} "$scratch/attack.deb" >out 2>err || status=$?
    same "${attacks[i]}: status and stderr" "${attacks[i + 2]}
${attacks[i + 3]}" "$status
$(cat err)"
    if leaks "$scratch/attack.deb" || grep -q "root's secret" out err; then
        echo "${attacks[i]}: root's secret is shown" >&2
        failed=1
    fi
    [ ! -e "$scratch/attack.deb" ] || { echo "${attacks[i]}: a package is made" >&2; failed=1; }
done
# With --allow-setid, her plan's owners and modes are packaged as she wrote them.
status=0
TMPDIR=$scratch/tmp "$src/scripts/package" --quiet --cache "$scratch/cache" --plan setid.plan --source src "${mine[@]}" \
    --allow-setid "$scratch/setid.deb" >out 2>err || status=$?
same "her set-id plan with --allow-setid: status and stderr" "0
" "$status
$(cat err)"
same "her set-id plan with --allow-setid: the package's files" "-rwsr-xr-x 0/0 ./opt/hitch/bin/hitch
-rw-r--r-- 5/0 ./opt/hitch/bin/knot" "$(dpkg-deb --fsys-tarfile "$scratch/setid.deb" 2>&1 |
    tar -tv --numeric-owner -f - ./opt/hitch/bin/hitch ./opt/hitch/bin/knot 2>&1 | awk '{ print $1, $2, $6 }')"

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
