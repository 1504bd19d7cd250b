#!/usr/bin/env bash
# The removers against what stands where the plan put things: each row changes the tree after a
# clean install in the sandbox, and planremove and homeremove must print exactly the row's lines on
# stdout, nothing on stderr, end with its status and leave exactly its tree.
# Usage: removers.sh SOURCE_DIR TESTS_BUILD_DIR HOLDAT
set -uo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
tests=$2
holdat=$3

for tool in unshare setpriv strace; do
    command -v "$tool" >/dev/null || cannot "$tool is missing"
done
[ "$(id -u)" -eq 0 ] || cannot "needs root (the owners of the plan, the sandbox's mounts)"

scratch=$(mktemp -d /tmp/removers.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$scratch"' EXIT
failed=0
her=1234  # a user of no one on the machine, who may write where a row lets her
as_her="setpriv --reuid=$her --regid=$her --clear-groups"
exchange="$tests/exchangeloop"

b=/usr/local/bin
e=/usr/local/etc
l=/usr/local/lib
s=/usr/local/share
changed="kept (changed since it was installed)"
# What every removal leaves: the directories that the plan shares with others.
base="d root 
d root bin
d root etc
d root lib
d root share
d root share/sub"

# What a clean install puts in place.
installed="$base
f root bin/bollard
f root bin/capstan
f root bin/hoist
l root bin/winch
f root etc/knot.conf
d root lib/knot
f root lib/knot/davit
d root lib/knot/sub
f root lib/knot/sub/gunwale
f root share/page
f root share/sub/note"

# Each row: what it shows, how the remover runs (empty: as root; "fsync": under strace, every
# directory it removed an entry from forced to disk after that; "hold KIND N COMMAND": holdat's,
# COMMAND run as root in /usr/local; "inject FAULT": under strace -e inject=FAULT), the change (shell
# run as root in /usr/local after the install), the lines the remover must print (its stderr
# first, @tool@ its name), its status, and the tree it leaves ("%y %u %P").
rows=(
    "everything as it was installed" "fsync" ":"
    "" 0 "$base"

    "a changed file" "" "echo x >>bin/capstan"
    "$b/capstan: $changed" 1 "$base
f root bin/capstan"

    "an edited configuration file" "" "echo edited >>etc/knot.conf"
    "$e/knot.conf: kept (configuration edited since it was installed)" 1 "$base
f root etc/knot.conf"

    # its bytes are the plan's: the mode is the site's to change
    "a configuration file the site left as it was, at another mode" "" "chmod 0600 etc/knot.conf"
    "" 0 "$base"

    "a retargeted link" "" "ln -sfn capstan bin/winch"
    "$b/winch: $changed" 1 "$base
l root bin/winch"

    "a file replaced by a directory" "" "rm bin/capstan && mkdir bin/capstan && : >bin/capstan/x"
    "$b/capstan: $changed" 1 "$base
d root bin/capstan
f root bin/capstan/x"

    "a file replaced by a FIFO" "" "rm bin/capstan && mkfifo bin/capstan"
    "$b/capstan: $changed" 1 "$base
p root bin/capstan"

    "a missing file" "" "rm bin/capstan"
    "" 0 "$base"

    "a file given to another user" "" "chown $her bin/capstan"
    "$b/capstan: $changed" 1 "$base
f $her bin/capstan"

    # bytes, not inodes: a copy of the first name's bytes is the plan's file still
    "a further name made a copy" "" "rm bin/hoist && cp bin/bollard bin/hoist"
    "" 0 "$base"

    "a further name of other bytes" "" "rm bin/hoist && echo x >bin/hoist"
    "$b/hoist: $changed" 1 "$base
f root bin/hoist"

    "a directory of the plan's own with an entry of the site's" "" ": >lib/knot/extra"
    "$l/knot: kept (not empty)" 1 "$base
d root lib/knot
f root lib/knot/extra"

    # followed, the link would lead to a file of the plan's bytes
    "her link at a name, in a directory she may write" ""
    "mkdir victim && cp share/page victim/page && chmod 0777 share &&
        $as_her sh -c 'rm share/page && ln -s ../victim/page share/page'"
    "$s/page: $changed" 1 "$base
l $her share/page
d root victim
f root victim/page"

    "her link on the way, in a directory she may write" ""
    "mkdir victim && cp share/sub/note victim/note && chmod 0777 share &&
        $as_her sh -c 'mv share/sub share/moved && ln -s ../victim share/sub'"
    "$s/sub/note: cannot examine: access denied" 2 "d root 
d root bin
d root etc
d root lib
d root share
d root share/moved
f root share/moved/note
l $her share/sub
d root victim
f root victim/note"

    "her link in place of a directory of the plan's own" ""
    "mkdir victim && cp -a lib/knot/. victim/ && chmod 0777 lib &&
        $as_her sh -c 'mv lib/knot lib/moved && ln -s ../victim lib/knot'"
    "$l/knot/davit: cannot examine: access denied
$l/knot/sub/gunwale: cannot examine: access denied
$l/knot/sub: cannot examine: access denied
$l/knot: $changed" 2 "$base
l $her lib/knot
d root lib/moved
f root lib/moved/davit
d root lib/moved/sub
f root lib/moved/sub/gunwale
d root victim
f root victim/davit
d root victim/sub
f root victim/sub/gunwale"

    # the removal takes the file aside first, where her swap cannot reach it
    "her swap right before the removal, in a directory she may write"
    "hold unlink 1 $as_her $exchange share/page share/hers 1 2>/dev/null || :"
    "chmod 0777 share && $as_her sh -c 'echo hers >share/hers'"
    "" 0 "$base
f $her share/hers"

    # the first removal fails: the tool stops there, and the rest stays
    "a removal that fails" "inject unlinkat:error=EROFS:when=1" ":"
    "@tool@: fatal: unable to remove $s/page: read-only file system" 111 "$installed"

    # taken aside first, the file goes back under its name, and the directory aside goes
    "a removal that fails, in a directory she may write" "inject unlinkat:error=EROFS:when=1"
    "chmod 0777 share"
    "@tool@: fatal: unable to remove $s/page: read-only file system" 111 "$installed"

    # her file is what stands at the name when it is taken aside: it goes back
    "her swap right before the file is taken aside"
    "hold rename 1 $as_her $exchange share/page share/hers 1"
    "chmod 0777 share && $as_her sh -c 'echo hers >share/hers'"
    "$s/page: $changed" 1 "$base
f root share/hers
f $her share/page"
)

# run ROW INSTALLER REMOVER: one row against one pair of tools.
run() {
    local what=$1 how=$2 change=$3 want=$4 status=$5 tree=$6 installer=$7 remover=$8 work cmd tool
    work=$(mktemp -d "$scratch/row.XXXXXX")
    mkdir "$work/src"
    cp -a "$src/sample/." "$work/src/"
    cmd=("$remover")
    case $how in
    fsync) cmd=(strace -f -y -qq -e "trace=unlinkat,fsync" -o "$work/trace" "$remover") ;;
    hold*)
        # shellcheck disable=SC2016  # expanded by sh, in the sandbox
        cmd=(sh -c 'ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
            LD_PRELOAD="$0" HOLDAT="$1" exec "$2"' "$holdat" "${how#hold }" "$remover")
        ;;
    inject*) cmd=(strace -qq -o /dev/null -e "inject=${how#inject }" "$remover") ;;
    esac
    {
        printf 'cd /usr/local && { %s; } || echo "the change failed"\n' "$change"
        printf 'timeout -s KILL 20 %s 2>%q; echo "status $?"\n' "${cmd[*]@Q}" "$work/stderr"
        printf '%s\n' "find . -printf '%y %u %P\\n' | LC_ALL=C sort -k3"
    } >"$work/after"
    "$src/tests/sandbox.sh" "$work" "$installer"
    got=$(cat "$work/1.rc" "$work/1.out" "$work/1.err" "$work/stderr" "$work/after.out")
    tool=${remover##*/}
    want=${want//@tool@/${tool%_*}}
    wantall=$(printf '0\n%s%sstatus %s\n%s' "$want" "${want:+$'\n'}" "$status" \
        "$(LC_ALL=C sort -k3 <<<"$tree")")
    if [ "$got" != "$wantall" ]; then
        echo "${remover##*/}: $what differs (< wanted, > got):" >&2
        diff <(printf '%s\n' "$wantall") <(printf '%s\n' "$got") | grep '^[<>]' >&2
        failed=1
    fi
    [ "$how" = fsync ] && synced "${remover##*/}: $what" "$work/trace"
}

# synced WHAT TRACE: each directory that an entry was removed from is forced to disk after its last
# removal (a directory of the remover's own, removed itself, but for).
synced() {
    local late
    late=$(sed -E -n 's/^[0-9]+ +(unlinkat|fsync)\([0-9]+<([^>]*)>.*= 0$/\1 \2/p' "$2" |
        grep -v '/\.remove-' | awk '$1 == "unlinkat" { last[$2] = NR } $1 == "fsync" { synced[$2] = NR }
            END { for (d in last) if (!(d in synced) || synced[d] < last[d]) print d }')
    if [ -n "$late" ] || ! grep -Eq '^[0-9]+ +unlinkat' "$2"; then
        echo "$1: directories not forced to disk after their last removal, or no trace:" >&2
        printf '%s\n' "$late" >&2
        failed=1
    fi
}

for ((i = 0; i < ${#rows[@]}; i += 6)); do
    r=("${rows[@]:i:6}")
    run "${r[@]}" "$tests/installer_remove" "$tests/planremove_remove"
    run "${r[@]}" "$tests/install_remove" "$tests/homeremove_remove"
done

# A build without sizes and digests removes no file: each is kept, and so is each directory of
# the plan's own that holds one; the link goes.
nosums="kept (no size or digest recorded)"
run "a build without sizes and digests" "" ":" "$s/page: $nosums
$s/sub/note: $nosums
$b/bollard: $nosums
$b/capstan: $nosums
$b/hoist: $nosums
$e/knot.conf: $nosums
$l/knot/davit: $nosums
$l/knot/sub/gunwale: $nosums
$l/knot/sub: kept (not empty)
$l/knot: kept (not empty)" 1 "$base
f root bin/bollard
f root bin/capstan
f root bin/hoist
f root etc/knot.conf
d root lib/knot
f root lib/knot/davit
d root lib/knot/sub
f root lib/knot/sub/gunwale
f root share/page
f root share/sub/note" "$tests/install_remove" "$tests/homeremove_nosums"

# Her RENAME_EXCHANGE loop between her file and the plan's, all the while the remover runs, over
# many installs: whatever the remover saw, her bytes are still there under one of the two names.
loop() {
    local installer=$1 remover=$2 work
    work=$(mktemp -d "$scratch/loop.XXXXXX")
    mkdir "$work/src"
    cp -a "$src/sample/." "$work/src/"
    cat >"$work/after" <<EOF
for i in \$(seq 30); do
    $installer || echo "install \$i failed"
    ( cd /usr/local && chmod 0777 share && rm -f share/hers share/page.hers &&
        $as_her sh -c 'echo hers >share/hers' ) || echo "the change failed"
    ( cd /usr/local && exec $as_her $exchange share/page share/hers 0 ) &
    loop=\$!
    $remover >/dev/null 2>$work/stderr; status=\$?
    kill \$loop; wait \$loop 2>/dev/null
    [ "\$status" -le 1 ] || echo "run \$i: status \$status"
    cat $work/stderr
    [ "\$(cd /usr/local/share && find . -maxdepth 1 -user $her -type f -exec cat {} +)" = hers ] ||
        echo "run \$i: her file is gone or changed"
done
EOF
    "$src/tests/sandbox.sh" "$work" "$installer"
    got=$(cat "$work/1.rc" "$work/1.out" "$work/1.err" "$work/after.out")
    if [ "$got" != 0 ]; then
        echo "${remover##*/}: her exchange loop (< wanted, > got):" >&2
        diff <(echo 0) <(printf '%s\n' "$got") | grep '^[<>]' >&2
        failed=1
    fi
}
loop "$tests/installer_remove" "$tests/planremove_remove"
loop "$tests/install_remove" "$tests/homeremove_remove"

[ "$failed" -eq 0 ] && echo "every removal as the table says, by both removers"
exit "$failed"
