#!/usr/bin/env bash
# scripts/try: an install of a tree with /etc and /usr/local (a build of home /) changes nothing of
# the real root, and try shows what it did; its argument errors. Usage: try_sandbox.sh SOURCE_DIR PLANSCAN
set -euo pipefail
src=$1
planscan=$2
try=$src/scripts/try
failed=0

# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
# shellcheck source=tests/throwaway.sh
. "$src/tests/throwaway.sh"
[ "$(id -u)" -eq 0 ] || cannot "needs root (an overlay of the root in a mount namespace)"
why=$(unshare -m --propagation private true 2>&1) || cannot "no private mount namespace: $why"
awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo ||
    cannot "the root is not a mount point (a plain chroot), where try makes no sandbox"

scratch=$(mktemp -d /tmp/try_sandbox.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"

# The arguments try refuses, each with its one line (tests/script_args.sh has its --help and
# the refusals that every script has).
while IFS='|' read -r args message; do
    status=0
    # shellcheck disable=SC2086
    out=$("$try" $args 2>"$scratch/err") || status=$?
    same "try $args" "2|$message"$'\n'"Try 'scripts/try --help'.||" "$status|$(cat "$scratch/err")|$out|"
done <<EOF
--home usr/local true|scripts/try: home 'usr/local' is not an absolute path
--home /usr/local/ true|scripts/try: home '/usr/local/' is not a plain absolute path (no '.', '..', '//' or trailing '/')
--home /usr/../etc true|scripts/try: home '/usr/../etc' is not a plain absolute path (no '.', '..', '//' or trailing '/')
-C $scratch/none true|scripts/try: '$scratch/none' is not a directory
--check $scratch/none true|scripts/try: checker '$scratch/none' is not an executable file
EOF

# the package: a note under /etc in a directory of its own, a program in /usr/local/bin
stage=$scratch/stage
mkdir -p "$stage/etc/trynote" "$stage/usr/local/bin"
chmod 0755 "$stage"
echo "note=1" >"$stage/etc/trynote/trynote.conf"
printf '#!/bin/sh\necho note\n' >"$stage/usr/local/bin/trynote"
chmod 0755 "$stage/usr/local/bin/trynote"
"$planscan" "$stage" >"$scratch/plan.b"
if ! { cmake -S "$src" -B "$scratch/build" -DPLAN_B="$scratch/plan.b" -DHOMEDIR=/ \
    -DPLAN_SOURCES="$stage" && cmake --build "$scratch/build" --target install_tool homecheck -j 4; } \
    >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log" >&2
    exit 1
fi
# install and its checker as try finds them; this install runs the real one only where the root
# is an overlay that has none of the package yet, so that a broken try cannot reach the machine
mkdir "$scratch/tools"
cat >"$scratch/tools/install" <<EOF
#!/bin/sh
[ "\$(stat -f -c %T /)" = overlayfs ] && [ ! -e /etc/trynote ] || { echo "not in the sandbox" >&2; exit 99; }
exec "$scratch/build/bin/install"
EOF
chmod 0755 "$scratch/tools/install"
ln -s "$scratch/build/bin/homecheck" "$scratch/tools/homecheck"
[ ! -e /etc/trynote ] || { echo "/etc/trynote is on this machine already" >&2; exit 1; }

# files of the test's own on the real root, which the command removes and changes
echo kept >"$scratch/removed"
echo kept >"$scratch/changed"

# scenario: the install of the package over / in try, on the machine it runs on; what try printed
# against what this machine makes of it (its /usr/local with or without bin/, where TMPDIR and
# the test's files are), and the real root the same before and after. Prints what differs.
scenario() {
    local status=0 want path
    listing() {
        find /etc /usr /var -xdev -printf '%y %#m %U:%G %s %p %l\n' 2>/dev/null | sort
        cat "$scratch/removed" "$scratch/changed"
    }
    cp "$scratch/removed" "$scratch/removed.kept"
    listing >"$scratch/before"
    "$try" --home / -C "$stage" sh -c "[ \$(stat -f -c %T /) = overlayfs ] && rm $scratch/removed &&
        echo more >>$scratch/changed && exec $scratch/tools/install" >"$scratch/out" 2>"$scratch/err" ||
        status=$?
    listing >"$scratch/after"
    if ! cmp -s "$scratch/before" "$scratch/after"; then
        echo "the real root changed (< before, > after):"
        diff "$scratch/before" "$scratch/after" | grep '^[<>]' || true
    fi
    [ "$status|$(cat "$scratch/err")" = "0|" ] || echo "try's status and standard error: $status|$(cat "$scratch/err")"
    # the lines by path, as C sorts them; the directories the install makes where they are not yet
    want=$(
        {
            for path in /usr/local /usr/local/bin; do
                [ -d "$path" ] || printf '%s\001new     d 0755 0:0 - %s\n' "$path" "$path"
            done
            printf '%s\001%s\n' /etc/trynote "new     d 0755 0:0 - /etc/trynote" \
                /etc/trynote/trynote.conf "new     f 0644 0:0 7 /etc/trynote/trynote.conf" \
                "$scratch/changed" "changed f 0644 0:0 10 $scratch/changed" \
                "$scratch/removed" "removed $scratch/removed" \
                /usr/local/bin/trynote "new     f 0755 0:0 20 /usr/local/bin/trynote"
        } | LC_ALL=C sort | sed 's/^.*\x01//'
    )
    [ "$(cat "$scratch/out")" = "scripts/try: what changed (type, mode, owner:group, size, path):
$want
scripts/try: the sandbox is gone; nothing of it was kept" ] || {
        echo "try's report (< wanted, > got):"
        diff <(printf '%s\n' "scripts/try: what changed (type, mode, owner:group, size, path):" "$want" \
            "scripts/try: the sandbox is gone; nothing of it was kept") "$scratch/out" | grep '^[<>]' || true
    }
    cp "$scratch/removed.kept" "$scratch/removed"
}
export try stage scratch
same "the install in try on this machine" "" "$(scenario)"

# The same in throwaway machines: an empty /usr/local with /tmp its own mount (the test's files
# bound back where they were), over the /tmp mount they were on, which holds a mount of its own
# that the new /tmp has no directory for; and scratch space for try in another TMPDIR, one whose
# path holds the overlay options' separators.
# shellcheck disable=SC2016
variants=('umount "$scratch/machine" && mount --bind /tmp /tmp && mount --bind "$scratch/machine" "$scratch/machine" &&
        mount -t tmpfs tryusr /usr/local && mkdir /dev/shm/keep && mount --rbind "$scratch" /dev/shm/keep &&
        mount -t tmpfs trytmp /tmp && mkdir -p "$scratch" && mount --rbind /dev/shm/keep "$scratch" &&
        umount -l /dev/shm/keep'
    'mkdir "$scratch/other,tmp:dir" && export TMPDIR=$scratch/other,tmp:dir')
for v in "${variants[@]}"; do
    mkdir -p "$scratch/machine"
    same "the install in try after: $v" "" "$(throwaway "$scratch/machine" \
        "$(declare -f scenario); $v || echo 'cannot set the machine up'; scenario" 2>&1)"
    rm -rf "$scratch/machine"
done

# install itself named: homecheck beside it is found and gives its verdict; a failing
# command's status is try's
status=0
"$try" --home / -C "$stage" "$scratch/tools/install" >"$scratch/out" 2>"$scratch/err" || status=$?
same "try install's status, verdict and standard error" "0|scripts/try: homecheck: the tree is as its plan put it|" \
    "$status|$(head -n 1 "$scratch/out")|$(cat "$scratch/err")"
status=0
"$try" -- sh -c 'exit 7' >/dev/null 2>&1 || status=$?
same "a failed command's status" 7 "$status"

# what the command leaves running ends with try (a duration of this test's own to know it by)
"$try" -- sh -c "sleep $$$$ & sleep 0" >/dev/null 2>&1
mapfile -t pids < <(pgrep -fx "sleep $$$$")
if [ ${#pids[@]} -gt 0 ]; then
    echo "try left the command's process running: ${pids[*]}" >&2
    kill "${pids[@]}"
    failed=1
fi

# the home: a fresh tmpfs, empty whatever the machine's holds; nothing changed, nothing listed
# shellcheck disable=SC2016
same "the home's tree" "$(printf '%s\n' "/usr/local tmpfs" "scripts/try: nothing changed" \
    "scripts/try: the sandbox is gone; nothing of it was kept")" \
    "$("$try" -- sh -c 'ls -A /usr/local; echo "/usr/local $(stat -f -c %T /usr/local)"' 2>&1)"

# Another user, where the kernel gives users namespaces: the home is a fresh tmpfs still, a note
# says that the root is not overlaid (it is read-only, try's scratch out of sight), and a home of
# / is refused.
# The user runs a copy of try and what it sources, in the test's scratch: the checkout may be
# where only root can reach (a clone in /root).
as=(setpriv --reuid=4242 --regid=4242 --clear-groups)
if "${as[@]}" unshare --user --map-root-user --mount true 2>/dev/null; then
    mkdir -m 0755 "$scratch/scripts"
    # shellcheck disable=SC2016 # the line that sources, as it is written
    for file in try $(sed -n 's|^\. "$(dirname "$0")/\(.*\)"$|\1|p' "$try"); do
        install -m 0755 "$src/scripts/$file" "$scratch/scripts/$file"
    done
    try=$scratch/scripts/try
    # her try's scratch in a TMPDIR of the test's own, where no other try (a test beside this one)
    # has its scratch
    mkdir -m 1777 "$scratch/usertmp"
    status=0
    # shellcheck disable=SC2016 # expanded in the sandbox
    out=$(cd "$scratch" && "${as[@]}" env TMPDIR="$scratch/usertmp" "$try" -- sh -c 'echo x >/usr/local/mine
        echo x 2>/dev/null >/etc/mine; ls -A "$1"/try.*/ 2>/dev/null; true' sh "$scratch/usertmp" \
        2>"$scratch/err") || status=$?
    same "try as another user" "0|scripts/try: note: without root the root is not overlaid: the command runs \
over a read-only root, as root of a user namespace of user 4242, and writes only the home /usr/local
scripts/try: what changed (type, mode, owner:group, size, path):
new     f 0644 0:0 2 /usr/local/mine
scripts/try: the sandbox is gone; nothing of it was kept" "$status|$(cat "$scratch/err")
$out"
    status=0
    out=$(cd "$scratch" && "${as[@]}" "$try" --home / true 2>&1) || status=$?
    same "try --home / as another user" "125|scripts/try: without root the root cannot be overlaid, so --home / \
cannot be tried (another home can, over a read-only root); nothing was run" "$status|$out"
else
    echo "note: no user namespaces for other users here; try as another user is not tested"
fi

[ "$failed" -eq 0 ] && echo "an install over / in try left the real root as it was; try told what it did"
exit "$failed"
