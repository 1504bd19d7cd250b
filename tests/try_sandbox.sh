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
[ "$(id -u)" -eq 0 ] || cannot "needs root (an overlay of the root in a mount namespace)"
why=$(unshare -m --propagation private true 2>&1) || cannot "no private mount namespace: $why"

scratch=$(mktemp -d /tmp/try_sandbox.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"

# same WHAT WANT GOT
same() {
    if [ "$2" != "$3" ]; then
        echo "$1 differs (< wanted, > got):" >&2
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | grep '^[<>]' >&2 || true
        failed=1
    fi
}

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

# what the real root holds: the test passes only when it is the same after
listing() {
    find /etc /usr /var -xdev -printf '%y %#m %U:%G %s %p %l\n' 2>/dev/null | sort
    cat "$scratch/removed" "$scratch/changed"
}
listing >"$scratch/before"
status=0
"$try" --home / -C "$stage" sh -c "[ \$(stat -f -c %T /) = overlayfs ] && rm $scratch/removed &&
    echo more >>$scratch/changed && exec $scratch/tools/install" >"$scratch/out" 2>"$scratch/err" ||
    status=$?
listing >"$scratch/after"
if ! cmp -s "$scratch/before" "$scratch/after"; then
    echo "the real root changed (< before, > after):" >&2
    diff "$scratch/before" "$scratch/after" | grep '^[<>]' >&2 || true
    failed=1
fi
same "try's status and standard error" "0|" "$status|$(cat "$scratch/err")"
# with no checker given and the command a shell, none is run
same "try's report" "$(cat <<EOF
scripts/try: what changed (type, mode, owner:group, size, path):
new     d 0755 0:0 - /etc/trynote
new     f 0644 0:0 7 /etc/trynote/trynote.conf
changed f 0644 0:0 10 $scratch/changed
removed $scratch/removed
new     f 0755 0:0 20 /usr/local/bin/trynote
scripts/try: the sandbox is gone; nothing of it was kept
EOF
)" "$(cat "$scratch/out")"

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

# the home: a fresh tmpfs, empty whatever the machine's holds
# shellcheck disable=SC2016
same "the home's tree" "$(printf '%s\n' "/usr/local tmpfs" "scripts/try: what changed (type, mode, owner:group, size, path):" \
    "new     d 0755 0:0 - /usr/local" "scripts/try: the sandbox is gone; nothing of it was kept")" \
    "$("$try" -- sh -c 'ls -A /usr/local; echo "/usr/local $(stat -f -c %T /usr/local)"' 2>&1)"

# Another user, where the kernel gives users namespaces: the home is a fresh tmpfs still, a note
# says that the root is not overlaid, and a home of / is refused.
as=(setpriv --reuid=4242 --regid=4242 --clear-groups)
if "${as[@]}" unshare --user --map-root-user --mount true 2>/dev/null; then
    status=0
    out=$(cd "$scratch" && "${as[@]}" "$try" -- sh -c 'echo x >/usr/local/mine' 2>"$scratch/err") || status=$?
    same "try as another user" "0|scripts/try: note: the root is not overlaid in a user namespace: outside \
/usr/local the command can change what user 4242 may change
scripts/try: what changed (type, mode, owner:group, size, path):
new     d 0755 0:0 - /usr/local
new     f 0644 0:0 2 /usr/local/mine
scripts/try: the sandbox is gone; nothing of it was kept" "$status|$(cat "$scratch/err")
$out"
    status=0
    out=$(cd "$scratch" && "${as[@]}" "$try" --home / true 2>&1) || status=$?
    same "try --home / as another user" "125|scripts/try: cannot overlay the root file system; nothing was run
scripts/try: the sandbox is gone; nothing of it was kept" "$status|$out"
else
    echo "note: no user namespaces for other users here; try as another user is not tested"
fi

[ "$failed" -eq 0 ] && echo "an install over / in try left the real root as it was; try told what it did"
exit "$failed"
