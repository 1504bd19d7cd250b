#!/usr/bin/env bash
# The checkers against drift: each row changes the tree after a clean install in the sandbox, and
# plancheck and homecheck must print exactly the row's lines and end with its status.
# Usage: checkers_drift.sh SOURCE_DIR TESTS_BUILD_DIR BIN_DIR SAMPLE_CHECKERS HOLDAT
# (SAMPLE_CHECKERS: empty when the build's plans are not the sample's, with home /usr/local;
# HOLDAT: the library that holds a call while the test changes the tree)
set -uo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
tests=$2
bin=$3
samplecheckers=$4
holdat=$5

for tool in unshare setpriv strace sha256sum; do
    command -v "$tool" >/dev/null || cannot "$tool is missing"
done
[ "$(id -u)" -eq 0 ] || cannot "needs root (the owners of the plan, the sandbox's mounts)"

scratch=$(mktemp -d /tmp/checkers_drift.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0
other=4242  # a user and group of no one on the machine

sum() { sha256sum <"$1" | cut -d' ' -f1; }
bollard=$(sum "$src/sample/bollard")
capstan=$(sum "$src/sample/capstan")
# the sample's bollard with its fourth byte inverted, and zeros of capstan's size
changed=$(perl -pe 'BEGIN { $/ = \1 } $_ = chr(ord($_) ^ 0xff) if $. == 4' "$src/sample/bollard" |
    sha256sum | cut -d' ' -f1)
zeros=$(head -c "$(stat -c %s "$src/sample/capstan")" /dev/zero | sha256sum | cut -d' ' -f1)
size=$(stat -c %s "$src/sample/bollard")
b=/usr/local/bin
m=/usr/local/man/man1
db=/var/lib/dpkg/statoverride
# the sandbox's own dpkg directory: the database of a row and nothing of the machine's
dpkgdb="mount -t tmpfs -o mode=0755 rowdpkg /var/lib/dpkg"

# Each row: what it shows, the user the checker runs as (empty: root; "trace": root under strace,
# which must show no call that writes; "strace": root, its reads of bollard failing with EIO;
# "full": root, its output /dev/full; "vanish KIND N PATH": root, PATH removed at the checker's N-th
# call of holdat's KIND), the change (shell run as root in /usr/local after the
# install), the lines the checker must print (@tool@: its name) and its status.
rows=(
    "a clean install" "trace" ":"
    "" 0

    # in place: its further name is the same file
    "a changed byte" ""
    "byte=\$(od -An -tu1 -j3 -N1 bin/bollard) && printf \"\\\\\$(printf %03o \$((byte ^ 255)))\" |
        dd of=bin/bollard bs=1 seek=3 conv=notrunc status=none"
    "$b/bollard: digest (plan $bollard, found $changed)" 1

    "a truncated file" "" "truncate -s 10 bin/bollard"
    "$b/bollard: size (plan $size, found 10)" 1

    "the same size, other bytes" "" "head -c \$(stat -c %s bin/capstan) /dev/zero >bin/capstan"
    "$b/capstan: digest (plan $capstan, found $zeros)" 1

    "a wider mode" "" "chmod 0775 bin/capstan"
    "$b/capstan: mode (plan 0755, found 0775)" 1

    "another owner" "" "chown $other bin/capstan"
    "$b/capstan: owner (plan 0, found $other)" 1

    "another group" "" "chgrp $other man/man1"
    "$m: group (plan 0, found $other)" 1

    "a file replaced by a link" "" "ln -sfn bollard bin/capstan"
    "$b/capstan: type (plan file, found link)" 1

    # the directory the link leads to holds a page of another mode: followed, it would be reported
    "a directory replaced by another user's link" ""
    "mkdir -m 0777 elsewhere && mv man/man1 elsewhere/ && chmod 0600 elsewhere/man1/bollard.1 &&
        setpriv --reuid=$other --regid=$other --clear-groups ln -s ../elsewhere/man1 elsewhere/l &&
        mv elsewhere/l man/man1"
    "$m: type (plan directory, found link)
$m/bollard.1: missing (plan file, found nothing)" 1

    # root's link, but absolute: the walk stays beneath the home, as the installing tools' walk
    "a directory replaced by a link of root that leaves the tree" ""
    "mkdir elsewhere && mv man/man1 elsewhere/ && chmod 0600 elsewhere/man1/bollard.1 &&
        ln -s /usr/local/elsewhere/man1 man/man1"
    "$m: type (plan directory, found link)
$m/bollard.1: missing (plan file, found nothing)" 1

    # as install follows it: the directory it leads to is checked in its place
    "a directory moved, and a link of root beneath the tree in its place" ""
    "mv man/man1 man/moved && chmod 0700 man/moved && ln -s moved man/man1"
    "$m: mode (plan 0755, found 0700)" 1

    "a retargeted link" "" "ln -sfn capstan bin/winch"
    "$b/winch: target (plan bollard, found capstan)" 1

    # as long as the found target, the plan's is longer
    "a link retargeted to a prefix of its target" "" "ln -sfn bollar bin/winch"
    "$b/winch: target (plan bollard, found bollar)" 1

    "a link retargeted to a name with a tab, shown escaped" "" "ln -sfn bol\$'\\t'lard bin/winch"
    "$b/winch: target (plan bollard, found bol\\011lard)" 1

    # longer: its size, not its digest
    "a file that grew by one byte" "" "printf x >>bin/bollard"
    "$b/bollard: size (plan $size, found $((size + 1)))" 1

    "a file where a directory belongs" "" "rm -r man/man1 && : >man/man1"
    "$m: type (plan directory, found file)
$m/bollard.1: missing (plan file, found nothing)" 1

    # a link, which the open refuses, gone when the checker looks at what is there
    "a file that vanishes between the open and the look" "vanish stat 1 bin/capstan"
    "ln -sfn bollard bin/capstan"
    "$b/capstan: missing (plan file, found nothing)" 1

    # between the look at a link and the read of what it holds
    "a link that vanishes before it is read" "vanish readlink 1 bin/winch" ":"
    "$b/winch: missing (plan link, found nothing)" 1

    # a CSI printed raw would let a terminal hide the lines before it
    "a link retargeted to a name of a CSI, shown escaped" "" "ln -sfn \$'\\xc2\\x9b2J' bin/winch"
    "$b/winch: target (plan bollard, found \\302\\2332J)" 1

    "a missing file" "" "rm bin/capstan"
    "$b/capstan: missing (plan file, found nothing)" 1

    "a missing file of a tab and a backslash, shown escaped" "" "rm bin/t\$'\\t'ab\\\\"
    "$b/t\\011ab\\\\: missing (plan file, found nothing)" 1

    "a missing directory" "trace" "rm -r man/man1"
    "$m: missing (plan directory, found nothing)
$m/bollard.1: missing (plan file, found nothing)" 1

    "a broken hard link" "" "rm bin/hoist && cp -p bin/bollard bin/hoist"
    "$b/hoist: inode (plan @ino:bin/bollard@, found @ino:bin/hoist@)" 1

    "a FIFO in place of a file" "" "rm bin/capstan && mkfifo -m 0755 bin/capstan"
    "$b/capstan: type (plan file, found fifo)" 1

    "a directory of mode 0, checked by another user" "$other" "chmod 0 man/man1"
    "$m: mode (plan 0755, found 0000)
$m/bollard.1: cannot examine: access denied" 2

    # the report's lines stay in the stream until the end, then fail to go out
    "a report that cannot be written" "full" "chmod 0775 bin/capstan"
    "@tool@: cannot write the report: out of disk space" 2

    "a file that cannot be read" "strace" ":"
    "$b/bollard: cannot examine: input/output error" 2

    # dpkg's statoverride database, on a tmpfs of the sandbox's: its owner, group and mode hold
    "a file given another owner, group and mode by dpkg-statoverride" ""
    "chown $other:$other bin/capstan && chmod 04750 bin/capstan && $dpkgdb &&
        echo '#$other #$other 4750 /usr/local/bin/capstan' >/var/lib/dpkg/statoverride"
    "" 0

    "a directory's mode changed away from its override" ""
    "chown nobody:nogroup man/man1 && $dpkgdb &&
        printf 'root root 0644 /usr/local/elsewhere\\nnobody nogroup 0750 /usr/local/man/man1\\n' >/var/lib/dpkg/statoverride"
    "$m: mode (plan 0750, found 0755)" 1

    # the tree as the plan has it, the override not applied: the database's line and the override's
    "an override of a user of no name" "" "$dpkgdb && echo 'nosuchuser root 0750 /usr/local/bin' >/var/lib/dpkg/statoverride"
    "$db: cannot examine: no nosuchuser in /etc/passwd" 2

    "an override database of another form" "" "$dpkgdb && echo 'root root /usr/local/bin' >/var/lib/dpkg/statoverride"
    "$db: cannot examine: line 1 is not USER GROUP MODE PATH" 2

    "an override database that is a link" "" "$dpkgdb && ln -s /etc/passwd /var/lib/dpkg/statoverride"
    "$db: cannot examine: a link, not followed" 2

    "an override database that is a directory" "" "$dpkgdb && mkdir /var/lib/dpkg/statoverride"
    "$db: cannot examine: not a file" 2
)

# The plans of a package's own directory (see plans/own.b) and their checkers: what else lies in
# lib/knot and below, each extra line-for-line; the same in the shared bin, etc and lib, nothing.
k=/usr/local/lib/knot
confsize=$(stat -c %s "$src/sample/bollard.1")
knotbelow="$k/sub: missing (plan directory, found nothing)
$k/bollard: missing (plan file, found nothing)
$k/winch: missing (plan link, found nothing)
$k/sub/capstan: missing (plan file, found nothing)"
ownrows=(
    "a clean install" "trace" ":"
    "" 0

    "an extra set-user-ID file" "" "cp bin/davit lib/knot/backdoor && chmod 04755 lib/knot/backdoor"
    "$k/backdoor: extra (plan none, found file 04755 0:0)" 1

    # reported once: what it holds is not walked
    "an extra directory, below a directory made below the declared one" ""
    "mkdir -m 0700 lib/knot/sub/more && : >lib/knot/sub/more/x && chown $other lib/knot/sub/more"
    "$k/sub/more: extra (plan none, found directory 0700 $other:0)" 1

    "an extra link" "" "ln -s /etc/shadow lib/knot/peek"
    "$k/peek: extra (plan none, found link 0777 0:0)" 1

    "extras of dot-names" "" ": >lib/knot/.hidden && mkdir lib/knot/sub/..more"
    "$k/.hidden: extra (plan none, found file 0644 0:0)
$k/sub/..more: extra (plan none, found directory 0755 0:0)" 1

    # what stands there, once; the plan's paths below it are not there
    "an own directory replaced by a link loop" "" "mv lib/knot lib/moved && ln -s knot lib/knot"
    "$k: type (plan directory, found link)
$knotbelow" 1

    "an own directory replaced by another user's link to its moved copy" ""
    "mkdir -m 0777 elsewhere && mv lib/knot elsewhere/ && : >elsewhere/knot/x &&
        setpriv --reuid=$other --regid=$other --clear-groups ln -s ../../elsewhere/knot elsewhere/l &&
        mv elsewhere/l lib/knot"
    "$k: type (plan directory, found link)
$knotbelow" 1

    # gone when it is looked at: nothing is there to report
    "an extra that vanishes between the listing and its look" "vanish stat 2 lib/knot/gone"
    ": >lib/knot/gone" "" 0

    # names one byte longer each, in both orders: a listing grown by one byte too few overflows
    # with either order of a directory's entries (under ASan, the asan gate's build)
    "extras of names of different lengths" ""
    ": >lib/knot/e && : >lib/knot/ee && : >lib/knot/eee && : >lib/knot/sub/fff && : >lib/knot/sub/ff &&
        : >lib/knot/sub/f"
    "$k/e: extra (plan none, found file 0644 0:0)
$k/ee: extra (plan none, found file 0644 0:0)
$k/eee: extra (plan none, found file 0644 0:0)
$k/sub/f: extra (plan none, found file 0644 0:0)
$k/sub/ff: extra (plan none, found file 0644 0:0)
$k/sub/fff: extra (plan none, found file 0644 0:0)" 1

    # in byte order, whatever the file system's; a name shown as the listings show it
    "extras of every kind" ""
    "mkfifo -m 0600 lib/knot/zz && : >lib/knot/Aa && : >lib/knot/a\$'\\t'b && chgrp $other lib/knot/Aa"
    "$k/Aa: extra (plan none, found file 0644 0:$other)
$k/a\\011b: extra (plan none, found file 0644 0:0)
$k/zz: extra (plan none, found fifo 0600 0:0)" 1

    "the same extras in the shared directories" ""
    "cp bin/davit bin/backdoor && chmod 04755 bin/backdoor && mkdir lib/more && ln -s x etc/peek"
    "" 0

    "the own directories gone" "" "rm -r lib/knot"
    "$k: missing (plan directory, found nothing)
$k/sub: missing (plan directory, found nothing)
$k/bollard: missing (plan file, found nothing)
$k/winch: missing (plan link, found nothing)
$k/sub/capstan: missing (plan file, found nothing)" 1

    "an edited configuration file" "" "echo edited >>etc/knot.conf"
    "" 0

    "a configuration file at another mode" "" "echo edited >>etc/knot.conf && chmod 0600 etc/knot.conf"
    "/usr/local/etc/knot.conf: mode (plan 0644, found 0600)" 1

    "a configuration file of another owner" "" "chown $other etc/knot.conf"
    "/usr/local/etc/knot.conf: owner (plan 0, found $other)" 1
)

# check ROW INSTALLER CHECKER: one row against one pair of tools.
check() {
    local what=$1 user=$2 change=$3 want=$4 status=$5 installer=$6 checker=$7 work run tool kind n path
    work=$(mktemp -d "$scratch/row.XXXXXX")
    mkdir "$work/src"
    cp -a "$src/sample/." "$work/src/"
    run=("$checker")
    case $user in
    "") ;;
    strace) run=(strace -qq -o /dev/null -P "$b/bollard" -e inject=read:error=EIO "$checker") ;;
    # a sanitizer build's runtime lets the preloaded library come first
    vanish*)
        read -r _ kind n path <<<"$user"
        # shellcheck disable=SC2016  # expanded by sh, in the sandbox
        run=(sh -c 'ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
            LD_PRELOAD="$0" HOLDAT="$1" exec "$2"' "$holdat" "$kind $n rm /usr/local/$path" \
            "$checker")
        ;;
    # a sanitizer build's reports to stderr, where they fail the row: their log directory is
    # made by the sanitizer's runtime, not by the checker
    trace) run=(env ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
        strace -qq -o "$work/trace" "$checker") ;;
    full)
        # shellcheck disable=SC2016  # $0 is sh's
        run=(sh -c '"$0" >/dev/full' "$checker")
        ;;
    *) run=(setpriv --reuid="$user" --regid="$user" --clear-groups "$checker") ;;
    esac
    {
        printf 'cd /usr/local && { %s; } || echo "the change failed"\n' "$change"
        # a checker that waits on a FIFO is killed rather than hanging the test
        printf 'timeout -s KILL 20 %s; echo "status $?"\n' "${run[*]@Q}"
        # the inodes that the wanted lines name, as the change left them
        printf 'stat -c "@ino:%%n@ %%i" bin/bollard bin/hoist >%q 2>/dev/null\n' "$work/inodes"
    } >"$work/after"
    "$src/tests/sandbox.sh" "$work" "$installer"
    got=$(cat "$work/1.rc" "$work/1.out" "$work/1.err" "$work/after.out")
    tool=${checker##*/}
    want=${want//@tool@/${tool%_drift}}
    while read -r token inode; do
        want=${want//"$token"/$inode}
    done <"$work/inodes"
    wantall=$(printf '0\n%s%sstatus %s' "$want" "${want:+$'\n'}" "$status")
    if [ "$got" != "$wantall" ]; then
        echo "${checker##*/}: $what differs (< wanted, > got):" >&2
        diff <(printf '%s\n' "$wantall") <(printf '%s\n' "$got") | grep '^[<>]' >&2
        failed=1
    fi
    [ "$user" = trace ] && writes "${checker##*/}: $what" "$work/trace"
}

# writes WHAT TRACE: the trace holds no call that writes, but for the report on descriptor 1.
writes() {
    local calls
    calls=$(grep -E -e '^(open|openat|openat2|creat)\(.*O_(WRONLY|RDWR|CREAT|TRUNC|APPEND)' \
        -e '^(write|pwrite64|writev|pwritev|pwritev2|sendfile|copy_file_range|splice)\([^1]' \
        -e '^(write|pwrite64|writev|pwritev|pwritev2|sendfile|copy_file_range|splice)\(1[0-9]' \
        -e '^(rename|renameat|renameat2|unlink|unlinkat|rmdir|mkdir|mkdirat|mknod|mknodat)\(' \
        -e '^(link|linkat|symlink|symlinkat|truncate|ftruncate|fallocate)\(' \
        -e '^(chmod|fchmod|fchmodat|chown|fchown|lchown|fchownat)\(' \
        -e '^(utime|utimes|utimensat|futimesat|setxattr|lsetxattr|fsetxattr)\(' \
        -e '^(removexattr|lremovexattr|fremovexattr)\(' "$2")
    if [ -n "$calls" ] || ! grep -q '^exit_group' "$2"; then
        echo "$1: calls that write, or no whole trace:" >&2
        printf '%s\n' "$calls" >&2
        failed=1
    fi
}

for ((i = 0; i < ${#rows[@]}; i += 5)); do
    r=("${rows[@]:i:5}")
    # plan B checks its home as well: a clean one gives no line of it
    check "${r[@]}" "$tests/installer_drift" "$tests/plancheck_drift"
    check "${r[@]}" "$tests/install_drift" "$tests/homecheck_drift"
done

for ((i = 0; i < ${#ownrows[@]}; i += 5)); do
    r=("${ownrows[@]:i:5}")
    check "${r[@]}" "$tests/installer_own" "$tests/plancheck_own"
    check "${r[@]}" "$tests/install_own" "$tests/homecheck_own"
done
# a build that compares configuration files' contents too
check "an edited configuration file, by a checker that compares it" "" \
    "echo edited >>etc/knot.conf" \
    "/usr/local/etc/knot.conf: size (plan $confsize, found $((confsize + 7)))" 1 \
    "$tests/install_own" "$tests/homecheck_ownconfig"
check "a configuration file as installed, by a checker that compares it" "" ":" "" 0 \
    "$tests/install_own" "$tests/homecheck_ownconfig"
# the home the plan's own (plans/own_home.b: lib/knot of own.b below the home /usr/local/lib)
check "a clean install, by a checker whose home is its own" "" ":" "" 0 \
    "$tests/install_own" "$tests/homecheck_ownhome"
check "extras in the home and below, by a checker whose home is its own" "" \
    "mkdir lib/more && : >lib/more/x && : >lib/knot/x" \
    "/usr/local/lib/more: extra (plan none, found directory 0755 0:0)
$k/x: extra (plan none, found file 0644 0:0)" 1 "$tests/install_own" "$tests/homecheck_ownhome"
# lib the plan's own and lib/knot/sub made before lib/knot (plans/own_late.b): it is its own too
check "an extra in a directory made before its parent, below an own one" "" ": >lib/knot/sub/x" \
    "$k/sub/x: extra (plan none, found file 0644 0:0)" 1 "$tests/install_own" "$tests/homecheck_ownlate"

# The home's user exchanges an own directory that holds an extra with her link to a clean copy,
# RENAME_EXCHANGE in a loop, while homecheck runs 500 times: each run reports the extra, the link or
# the directory it cannot enter, never nothing. What the runs printed and their statuses, each once.
exchanged() {
    local work=$scratch/exchange o=/usr/local/own allowed bad
    mkdir -p "$work/src"
    cat >"$work/after" <<EOF
cd /usr/local && : >own/planted && mkdir copy && chown $other:$other copy &&
    setpriv --reuid=$other --regid=$other --clear-groups ln -s copy swap || echo "the change failed"
setpriv --reuid=$other --regid=$other --clear-groups $tests/exchange own swap /usr/local/stop &
for i in \$(seq 500); do
    $tests/homecheck_exchange >$work/run 2>&1
    echo "\$? \$(tr '\\n' '|' <$work/run)"
done | sort -u
: >/usr/local/stop
wait %1
echo \$? >$work/swapped
EOF
    "$src/tests/sandbox.sh" "$work" "$tests/install_exchange"
    # a run's status, then each line it printed, one of those
    allowed="$o/planted: extra (plan none, found file 0644 0:0)
$o: type (plan directory, found link)
$o: cannot examine: access denied
$o: cannot examine: replaced while it was checked"
    bad=$(while IFS= read -r line; do
        IFS='|' read -r -a run <<<"${line#* }"
        [ "${line%% *}" != 0 ] && [ ${#run[@]} -gt 0 ] && ! printf '%s\n' "${run[@]}" | grep -qvxF "$allowed" ||
            printf '%s\n' "$line"
    done <"$work/after.out")
    # the exchanges went on to the end
    [ "$(cat "$work/swapped")" = 0 ] || bad+=$'\n'"the exchanges stopped with status $(cat "$work/swapped")"
    if [ "$(cat "$work/1.rc")" != 0 ] || [ -n "$bad" ] || ! grep -q . "$work/after.out"; then
        echo "homecheck while an own directory is exchanged with a link: runs other than reported (status, output):" >&2
        printf '%s\n' "$bad" >&2
        cat "$work/1.err" >&2
        failed=1
    fi
}
exchanged

# The sample's clean install: the build's checkers, which record no sizes or digests, and the same
# plans with the sample's, find nothing. HOMEDIR /usr/local only: the sandbox's tmpfs is there.
sample() {
    local work tool=$1
    shift
    work=$(mktemp -d "$scratch/sample.XXXXXX")
    mkdir "$work/src"
    cp -a "$src/sample/." "$work/src/"
    echo 'mkdir -p /usr/local/bin /usr/local/man' >"$work/setup"
    printf '%q; echo "status $?"\n' "$@" >"$work/after"
    "$src/tests/sandbox.sh" "$work" "$bin/$tool"
    got=$(cat "$work/1.rc" "$work/1.out" "$work/1.err" "$work/after.out")
    want=$(printf '0\n'; printf 'status 0\n%.0s' "$@")
    if [ "$got" != "$want" ]; then
        echo "the sample's clean install, checked by $*, differs (< wanted, > got):" >&2
        diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") | grep '^[<>]' >&2
        failed=1
    fi
}
if [ -n "$samplecheckers" ]; then
    sample installer "$bin/plancheck" "$tests/plancheck_sample"
    sample install "$bin/homecheck" "$tests/homecheck_sample"
else
    echo "the build's plans are not the sample's: its clean install is not checked"
fi

[ "$failed" -eq 0 ] && echo "every drift reported as the table says, by both checkers"
exit "$failed"
