#!/usr/bin/env bash
# placeat run as root beside another user (uid 1234) who may write the directories it works in: each
# operation's lines, status and tree; her link planted at the name while writes run, her directory
# swapped for a link beneath DIR, each fsync. Usage: placeat.sh SOURCE_DIR PLACEAT EXCHANGE
set -euo pipefail
src=$1
placeat=$2
exchange=$3
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
if [ "$(id -u)" -ne 0 ]; then cannot "needs root (another user's directories)"; fi
command -v setpriv >/dev/null || cannot "setpriv is missing"
command -v strace >/dev/null || cannot "strace is missing"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/placeat.XXXXXX")
runs=$(mktemp -d "${TMPDIR:-/tmp}/placeat-runs.XXXXXX")
chmod 0755 "$runs"
trap 'touch "$runs/stop"; wait; rm -rf "$scratch" "$runs"' EXIT
chmod 0755 "$scratch"
failed=0
her=1234
# a sanitizer build's leak check cannot run under strace
unleaked=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
as() { setpriv --reuid=$her --regid=$her --clear-groups "$@"; }
# the scratch directory must stand where no other user may move it, or every row is refused
if ! "$placeat" mkdir "$scratch" probe 2>"$runs/err"; then
    cannot "the scratch directory is refused: $(cat "$runs/err")"
fi
rmdir "$scratch/probe"

# root's directory; root's secret; her pool in root's directory (hers to write, not to move); root's
# directory in hers (she can move it); a sticky directory with one of root's and one of hers; her link
# and root's in places where only root may put a link, or where she may
mkdir -m 0700 "$scratch/vault"
echo "root's secret" >"$scratch/vault/secret"
chmod 0600 "$scratch/vault/secret"
mkdir "$scratch/root" "$scratch/root/sub" "$scratch/pool" "$scratch/her"
chown $her:$her "$scratch/pool" "$scratch/her"
mkdir "$scratch/her/pool"
mkdir -m 1777 "$scratch/open"
mkdir "$scratch/open/rootdir" "$scratch/open/hers"
chown $her:$her "$scratch/open/hers"
ln -s root "$scratch/herlink"
chown -h $her:$her "$scratch/herlink"
ln -s "$scratch/root" "$scratch/open/rootlink"
ln -s "$scratch/root" "$scratch/pool/rootlink"
as ln -s "$scratch/root" "$scratch/pool/l"
as ln -s "$scratch/vault/secret" "$scratch/pool/out"
as ln -s "$scratch/vault" "$scratch/pool/d"

# row STATUS STDERR STDIN ARGUMENT...: placeat with STDIN exits with STATUS and writes STDERR.
row() {
    local status=$1 err=$2 input=$3 got=0
    shift 3
    printf '%s' "$input" | "$placeat" "$@" >"$runs/out" 2>"$runs/err" || got=$?
    same "status of placeat $*" "$status" "$got"
    same "stderr of placeat $*" "$err" "$(cat "$runs/err")"
    same "stdout of placeat $*" "" "$(cat "$runs/out")"
}
s=$scratch
try="Try 'placeat --help'."
moved=": another user could move or replace"
row 0 "" "one" write "$s/root" f
row 0 "" "two" write --owner $her:$her --mode 0640 "$s/root" sub/g
row 0 "" "set" write --mode=4750 --owner=$her:$her "$s/root" s
row 0 "" "again" write "$s/root" f
row 0 "" "" mkdir "$s/root" new
row 0 "" "" mkdir --mode 0700 --owner $her:$her "$s/root" new
row 0 "" "" mkdir --mode 0750 --owner $her:$her "$s/root" sub/mine
row 0 "" "" link "$s/root" new/l ../f
row 0 "" "" rename "$s/root" new/l sub/l
row 0 "" "" link "$s/root" gone x
row 0 "" "" remove "$s/root" gone
row 0 "" "" remove "$s/root" gone
row 0 "" "" remove "$s/root" none/x
row 0 "" "" rmdir "$s/root" new
row 0 "" "" rmdir "$s/root" new
row 1 "placeat: $s/root/none: file does not exist" "x" write "$s/root" none/x
row 1 "placeat: $s/none: file does not exist" "x" write "$s/none" x
# a name that a line cannot show is shown \ooo: her newline makes no line of its own
row 1 "placeat: $s/root/a\\012placeat: b\\134: file does not exist" "x" write "$s/root" "a
placeat: b\\/x"
row 1 "placeat: $s/root/f: not a directory" "" rmdir "$s/root" f
row 1 "placeat: $s/root/sub: is a directory" "" remove "$s/root" sub
row 1 "placeat: $s/root/sub: is a directory" "x" write "$s/root" sub
row 1 "placeat: $s/root/sub: directory not empty" "" rmdir "$s/root" sub
row 1 "placeat: $s/root/f: not a directory" "" mkdir "$s/root" f/x
# links: hers in root's directory, root's in hers, any below DIR are refused; root's in root's sticky
# directory is followed
row 1 "placeat: $s/herlink$moved $s/herlink" "x" write "$s/herlink" x
row 1 "placeat: $s/pool/rootlink$moved $s/pool/rootlink" "x" write "$s/pool/rootlink" x
row 0 "" "sticky" write "$s/open/rootlink" viasticky
row 1 "placeat: $s/pool/l: not a directory" "x" write "$s/pool" l/x
row 1 "placeat: $s/pool/l: not a directory" "" rename "$s/pool" l/x y
# directories another user could move: root's in hers, hers in the sticky one, and a way through them
row 1 "placeat: $s/her/pool$moved $s/her/pool" "x" write "$s/her/pool" x
row 1 "placeat: $s/open/hers$moved $s/open/hers" "" mkdir "$s/open/hers" x
row 1 "placeat: $s/her/pool/../pool$moved $s/her/pool" "" remove "$s/her/pool/../pool" x
row 0 "" "root's" write "$s/open/rootdir" x
# her links at the names are replaced, never followed
row 0 "" "over her link" write "$s/pool" out
row 0 "" "" mkdir "$s/pool" d
row 2 "placeat: not a relative path of plain names: ../x
$try" "" write "$s/root" ../x
row 2 "placeat: not a relative path of plain names: x/
$try" "" write "$s/root" x/
row 2 "placeat: not a relative path of plain names: /x
$try" "" remove "$s/root" /x
row 2 "placeat: DIR must be an absolute path: root
$try" "" write root x
row 2 "placeat: write takes DIR NAME
$try" "" write "$s/root"
row 2 "placeat: rename takes DIR FROM TO
$try" "" rename "$s/root" a
row 2 "placeat: unrecognized option '--owner'
$try" "" link --owner 0:0 "$s/root" a b
row 2 "placeat: --mode must be octal, at most 7777: 0644x
$try" "" write --mode 0644x "$s/root" a
row 2 "placeat: --owner must be UID:GID in decimal: root:root
$try" "" write --owner root:root "$s/root" a
row 2 "placeat: option requires an argument: --mode
$try" "" write "$s/root" a --mode
row 2 "placeat: unknown operation: copy
$try" "" copy "$s/root" a
row 2 "placeat: missing OPERATION
$try" ""

# tree DIR: what is below DIR, one line each: kind, mode, owner, name, link target or contents.
tree() {
    local kind mode owner name
    (cd "$1" && find . -mindepth 1 -printf '%y %#m %U:%G %P\n' | LC_ALL=C sort -k4) |
        while read -r kind mode owner name; do
            case $kind in
            l) echo "$kind $mode $owner $name -> $(readlink "$1/$name")" ;;
            f) echo "$kind $mode $owner $name: $(cat "$1/$name")" ;;
            *) echo "$kind $mode $owner $name" ;;
            esac
        done
}
same "the tree after the rows" "d 0755 $her:$her her
d 0755 0:0 her/pool
l 0777 $her:$her herlink -> root
d 01777 0:0 open
d 0755 $her:$her open/hers
d 0755 0:0 open/rootdir
f 0644 0:0 open/rootdir/x: root's
l 0777 0:0 open/rootlink -> $s/root
d 0755 $her:$her pool
d 0755 0:0 pool/d
l 0777 $her:$her pool/l -> $s/root
f 0644 0:0 pool/out: over her link
l 0777 0:0 pool/rootlink -> $s/root
d 0755 0:0 root
f 0644 0:0 root/f: again
f 04750 $her:$her root/s: set
d 0755 0:0 root/sub
f 0640 $her:$her root/sub/g: two
l 0777 0:0 root/sub/l -> ../f
d 0750 $her:$her root/sub/mine
f 0644 0:0 root/viasticky: sticky
d 0700 0:0 vault
f 0600 0:0 vault/secret: root's secret" "$(tree "$s")"

# Her link to root's secret planted at the name and at every temporary name she sees, in a tight
# loop, while root writes 300 times: root's file never changes.
secret=$(stat -c '%s %a %u %Y' "$s/vault/secret")
# shellcheck disable=SC2016 # her shell expands them
as bash -c 'cd "$1/pool" && while [ ! -e "$2/stop" ]; do
    ln -sfn "$1/vault/secret" next; for f in .placeat-*; do ln -sfn "$1/vault/secret" "$f"; done
    done 2>/dev/null' sh "$s" "$runs" &
for ((run = 1; run <= 300; run++)); do
    echo "run $run" | "$placeat" write "$s/pool" next 2>/dev/null || true
done
touch "$runs/stop"
wait
rm -f "$runs/stop"
same "root's secret after 300 writes beside her planted links" "root's secret $secret" \
    "$(cat "$s/vault/secret") $(stat -c '%s %a %u %Y' "$s/vault/secret")"

# Her directory beneath DIR swapped for her link to root's directory and back, RENAME_EXCHANGE in a
# loop, while root writes into it 300 times: nothing is written in root's directory.
as mkdir "$s/pool/sub"
as ln -s "$s/vault" "$s/pool/swap"
as "$exchange" "$s/pool/sub" "$s/pool/swap" "$runs/stop" &
written=0
refused=0
for ((run = 1; run <= 300; run++)); do
    if echo "run $run" | "$placeat" write "$s/pool" sub/x 2>"$runs/err"; then
        written=$((written + 1))
    elif [ "$(cat "$runs/err")" = "placeat: $s/pool/sub: not a directory" ]; then
        refused=$((refused + 1))
    fi
done
touch "$runs/stop"
wait
rm -f "$runs/stop"
same "root's directory after 300 writes beneath her swapped directory" "secret" "$(ls -A "$s/vault")"
# the swap must have raced the runs: some found her directory, some her link
if [ $written -eq 0 ] || [ $refused -eq 0 ]; then
    echo "of 300 writes beneath her swapped directory $written were written and $refused refused" >&2
    failed=1
fi

# Each operation's changes forced to disk: the new file or directory before its rename, the directory
# after its change; owner before mode. strace's words, with descriptors and temporary names left out.
# durable WANTED ARGUMENT...: the calls of placeat ARGUMENT... that change or force the tree.
durable() {
    local wanted=$1
    shift
    echo data | env "${unleaked[@]}" strace -o "$runs/trace" -qq -y -e signal=none \
        -e trace=fsync,fdatasync,fchown,fchmod,rename,renameat,renameat2,unlinkat,mkdirat,symlinkat \
        "$placeat" "$@" 2>&1
    same "the calls of placeat $*" "$wanted" "$(sed -E -e "s|$d|D|g" -e 's/[0-9]+</</g' \
        -e 's/\.placeat-[a-z2-7]{12}/.placeat-X/g' -e 's/\) +=/) =/' "$runs/trace")"
}
d=$s/durable
mkdir -p "$d/sub"
durable 'fchown(<D/.placeat-X>, 1234, 1234) = 0
fchmod(<D/.placeat-X>, 0640) = 0
fsync(<D/.placeat-X>) = 0
renameat(<D>, ".placeat-X", <D>, "f") = 0
fsync(<D>) = 0' write --owner $her:$her --mode 0640 "$d" f
durable 'mkdirat(<D>, ".placeat-X", 0700) = 0
fchown(<D/.placeat-X>, 0, 0) = 0
fchmod(<D/.placeat-X>, 0755) = 0
fsync(<D/.placeat-X>) = 0
renameat2(<D>, ".placeat-X", <D>, "d", RENAME_NOREPLACE) = 0
fsync(<D>) = 0' mkdir "$d" d
durable 'symlinkat("x", <D/sub>, ".placeat-X") = 0
renameat(<D/sub>, ".placeat-X", <D/sub>, "l") = 0
fsync(<D/sub>) = 0' link "$d" sub/l x
durable 'unlinkat(<D/sub>, "l", 0) = 0
fsync(<D/sub>) = 0' remove "$d" sub/l
durable 'unlinkat(<D>, "d", AT_REMOVEDIR) = 0
fsync(<D>) = 0' rmdir "$d" d
durable 'renameat(<D>, "f", <D/sub>, "g") = 0
fsync(<D/sub>) = 0
fsync(<D>) = 0' rename "$d" f sub/g

# read and copytree: as the user who decides the way. She has an account here, with a supplementary
# group (crew), in a mount namespace whose /etc/passwd and /etc/group say so.
crew=2345
other=4242
cp /etc/passwd "$runs/passwd"
cp /etc/group "$runs/group"
echo "her:x:$her:$her::/nonexistent:/usr/sbin/nologin" >>"$runs/passwd"
printf 'her:x:%s:\ncrew:x:%s:her\n' $her $crew >>"$runs/group"
chmod 0644 "$runs/passwd" "$runs/group"
# shellcheck disable=SC2016 # the inner shell expands them
withaccount() {
    unshare -m --propagation private sh -c 'mount --bind "$1/passwd" /etc/passwd &&
        mount --bind "$1/group" /etc/group && shift && exec "$@"' sh "$runs" "$@"
}
r=$s/reads
mkdir -m 0777 "$r"
mkdir "$r/hers" "$r/dir"
chown $her:$her "$r/hers"
echo "her own" >"$r/hers/own"
chown $her:$her "$r/hers/own"
echo "root's in hers" >"$r/hers/roots"
chmod 0600 "$r/hers/roots"
echo "crew's" >"$r/hers/crews"
chown 0:$crew "$r/hers/crews"
chmod 0640 "$r/hers/crews"
ln -s "$s/vault/secret" "$r/hers/secret"
ln -s /proc/self/environ "$r/hers/environ"
ln -s "$s/vault" "$r/hers/vault"
chown -h $her:$her "$r/hers/secret" "$r/hers/environ" "$r/hers/vault"
mkfifo "$r/hers/fifo"
echo "anyone's" >"$r/anyones"
# readrow STATUS STDOUT STDERR ARGUMENT...
readrow() {
    local status=$1 out=$2 err=$3 got=0
    shift 3
    withaccount "$placeat" "$@" >"$runs/out" 2>"$runs/err" </dev/null || got=$?
    same "status of placeat $*" "$status" "$got"
    same "stdout of placeat $*" "$out" "$(cat "$runs/out")"
    same "stderr of placeat $*" "$err" "$(cat "$runs/err")"
}
readrow 0 "her own" "" read "$r/hers/own"
readrow 0 "crew's" "" read "$r/hers/crews"
readrow 0 "root's secret" "" read "$s/vault/secret"
readrow 0 "root's secret" "" read "$s/open/rootlink/../vault/secret"
readrow 1 "" "placeat: $r/hers/secret: access denied" read "$r/hers/secret"
readrow 1 "" "placeat: $r/hers/roots: access denied" read "$r/hers/roots"
readrow 1 "" "placeat: /proc/self/environ: refused: /proc is on the proc file system" read /proc/self/environ
readrow 1 "" "placeat: $r/hers/environ: refused: /proc is on the proc file system" read "$r/hers/environ"
readrow 1 "" "placeat: $r/anyones$moved $r/anyones" read "$r/anyones"
readrow 1 "" "placeat: $r/hers/fifo: not a regular file" read "$r/hers/fifo"
readrow 1 "" "placeat: $r/hers: is a directory" read "$r/hers"
readrow 1 "" "placeat: $r/none: file does not exist" read "$r/none"
readrow 2 "" "placeat: PATH must be an absolute path: x
$try" read x

# Her stage, with files of hers, root's, another user's and set-id bits of each, her links to
# root's files, hard links and odd names: copied as it is but for the set-id bits she could not
# have given.
stage=$r/hers/stage
mkdir -p "$stage/usr/bin" "$stage/etc/crew" "$stage/etc/odd"
echo "suid" >"$stage/usr/bin/mine"
echo "suid" >"$stage/usr/bin/roots"
echo "suid" >"$stage/usr/bin/others"
echo "sgid" >"$stage/usr/bin/crews"
echo "sgid" >"$stage/usr/bin/groups"
chown $her:$her "$stage/usr/bin/mine"
chown $other:$her "$stage/usr/bin/others"
chown $her:$crew "$stage/usr/bin/crews" "$stage/etc/crew"
chown $her:$other "$stage/usr/bin/groups"
chmod 4755 "$stage/usr/bin/mine" "$stage/usr/bin/roots" "$stage/usr/bin/others"
chmod 2755 "$stage/usr/bin/crews" "$stage/usr/bin/groups"
chmod 2775 "$stage/etc/crew"
ln "$stage/usr/bin/mine" "$stage/usr/bin/again"
ln -s ../usr/bin/mine "$stage/etc/rel"
ln -s "$s/vault/secret" "$stage/etc/secret"
ln -s "$s/vault" "$stage/etc/vault"
printf 'a\nb' >"$stage/etc/odd/new
line"
echo "tab" >"$stage/etc/odd/	tab \\ back"
chown -R -h $her:$her "$stage/etc/odd" "$stage/etc/rel" "$stage/etc/secret" "$stage/etc/vault" "$stage/usr" \
    "$stage/etc" "$stage"
chown $her:$crew "$stage/usr/bin/crews" "$stage/etc/crew"
chown $other:$her "$stage/usr/bin/others"
chown 0:0 "$stage/usr/bin/roots"
chown $her:$other "$stage/usr/bin/groups"
chmod 4755 "$stage/usr/bin/mine" "$stage/usr/bin/roots" "$stage/usr/bin/others"
chmod 2755 "$stage/usr/bin/crews" "$stage/usr/bin/groups"
chmod 2775 "$stage/etc/crew"
touch -h -d @1000000000 "$stage/usr/bin/mine" "$stage/etc/rel" "$stage/usr"
mkdir -m 0700 "$s/private"
# listing DIR: every entry below DIR, NUL-ended names shown as they are, and its names' count.
listing() {
    (cd "$1" && find . -mindepth 1 -printf '%P -> %l: %y %#m %U:%G %n %T@\0' | LC_ALL=C sort -z | tr '\0' '\n')
}
readrow 0 "" "" copytree "$stage" "$s/private/copy"
wanted=$(listing "$stage" | sed -E -e 's/: f 04755 0:0 /: f 0755 0:0 /' -e "s/: f 04755 $other:/: f 0755 $other:/" \
    -e "s/: f 02755 $her:$other /: f 0755 $her:$other /")
same "the copy of her stage" "$wanted" "$(listing "$s/private/copy")"
same "what the copy's names hold" "$(cd "$stage" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 cat)" \
    "$(cd "$s/private/copy" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 cat)"
same "the copy's hard link" "$(stat -c %i "$s/private/copy/usr/bin/mine")" "$(stat -c %i "$s/private/copy/usr/bin/again")"
same "the copy itself" "d 0700 0:0" "$(stat -c '%F %#a %u:%g' "$s/private/copy" | sed 's/^directory/d/')"
readrow 1 "" "placeat: $r/hers/vault: access denied" copytree "$r/hers/vault" "$s/private/vault"
readrow 1 "" "placeat: /proc/self: refused: /proc is on the proc file system" copytree /proc/self "$s/private/proc"
readrow 1 "" "placeat: $s/private/copy: file already exists" copytree "$stage" "$s/private/copy"
readrow 1 "" "placeat: $s/pool/x: not in a directory of root's that no one else may write" copytree "$stage" "$s/pool/x"
readrow 1 "" "placeat: $r/hers/own: not a directory" copytree "$r/hers/own" "$s/private/own"
# another user's file in her stage that she cannot read fails the copy
mkdir "$r/hers/closed"
echo "his" >"$r/hers/closed/his"
chown -R $her:$her "$r/hers/closed"
chown $other:$other "$r/hers/closed/his"
chmod 0600 "$r/hers/closed/his"
readrow 1 "" "placeat: $r/hers/closed/his: access denied" copytree "$r/hers/closed" "$s/private/closed"
readrow 2 "" "placeat: DEST must be an absolute path: x
$try" copytree "$stage" x

# The copy forced to disk: each file (one of several names once) and directory of it, DEST and the
# directory holding it, each once.
withaccount env "${unleaked[@]}" strace -f -qq -y -o "$runs/trace" -e trace=fsync -e signal=none "$placeat" copytree "$stage" \
    "$s/private/forced"
forced=$(sed -n -E 's/^([0-9]+ +)?fsync\([0-9]+<(.*)>\) += 0$/\2/p' "$runs/trace")
same "the fsyncs of copytree" "$(($(find "$s/private/forced" -mindepth 1 \( -type f -o -type d \) -printf '%i\n' |
    sort -u | wc -l) + 2)) once each, DEST's parent and DEST among them" \
    "$(grep -c . <<<"$forced") $(if [ -z "$(sort <<<"$forced" | uniq -d)" ]; then echo once each; fi), $(
        grep -qxF "$s/private" <<<"$forced" && grep -qxF "$s/private/forced" <<<"$forced" &&
            echo "DEST's parent and DEST among them")"

# Her stage's directory swapped for her link to root's directory and back while root copies it,
# 30 times: no copy holds root's secret.
mkdir -m 0700 "$s/private/swaps"
as ln -s "$s/vault" "$stage/swap"
as "$exchange" "$stage/etc" "$stage/swap" "$runs/stop" &
for ((run = 1; run <= 30; run++)); do
    withaccount "$placeat" copytree "$stage" "$s/private/swaps/$run" 2>/dev/null || true
done
touch "$runs/stop"
wait
rm -f "$runs/stop"
if grep -rqs "root's secret" "$s/private/swaps"; then
    echo "a copy of her stage swapped during the copy holds root's secret" >&2
    failed=1
fi
# the swap must have raced the copies: some found her directory, some her link
links=$(find "$s/private/swaps" -mindepth 2 -maxdepth 2 -name etc -type l | wc -l)
dirs=$(find "$s/private/swaps" -mindepth 2 -maxdepth 2 -name etc -type d | wc -l)
if [ "$links" -eq 0 ] || [ "$dirs" -eq 0 ]; then
    echo "of 30 copies of her swapped stage $links had her link and $dirs her directory" >&2
    failed=1
fi

exit $failed
