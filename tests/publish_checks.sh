#!/usr/bin/env bash
# scripts/publish refuses a hostile control field, a key name of two keys, other bytes for a version dpkg
# holds equal and a link it did not make with the tree as it was, refuses signatures that do not sign
# its Release, signs InRelease and Release.gpg with the key it exports, files a Source with its version
# in the right pool path, publishes one run at a time, sweeps a crashed run's state and replaces
# dists/SUITE by one rename. Usage: publish_checks.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"

missing=
for tool in apt-get apt-cache apt-ftparchive dpkg-deb dpkg-architecture flock gpg gpg-agent gpgconf gpgv perl strace; do
    command -v "$tool" >/dev/null || missing+=" $tool"
done
why=
[ -z "$missing" ] || why="missing$missing (scripts/prereqs.sh installs them as root)"
[ -n "$why" ] || strace -f -qq -o /dev/null true 2>/dev/null || why="strace cannot trace here"
if [ -n "$why" ]; then cannot "$why"; fi

scratch=$(mktemp -d /tmp/publish_checks.XXXXXX)
# read by apt's methods, which may run as another user
chmod 0755 "$scratch"
export GNUPGHOME=$scratch/gnupg
# shellcheck disable=SC2317  # the trap calls it
stop() {
    [ ! -d "$GNUPGHOME" ] || timeout 10 gpgconf --kill all || true
    rm -rf "$scratch"
}
trap stop EXIT
umask 022
failed=0
quiet() { "$@" >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; return 1; }; }

# deb OUT FIELD...: a package of one file whose control file holds FIELD... as written; dpkg-deb's
# own checks are off, since they would refuse the hostile ones
deb() {
    local out=$1 tree=$scratch/tree
    shift
    rm -rf "$tree"
    mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/checks"
    printf '%s\n' "$@" "Maintainer: Checks <checks@installtools.invalid>" "Description: a package for publish's checks" \
        >"$tree/DEBIAN/control"
    echo "$out" >"$tree/usr/share/doc/checks/which"
    quiet dpkg-deb --nocheck --root-owner-group -b "$tree" "$out"
}
arch=$(dpkg --print-architecture)
debs=$scratch/debs
mkdir "$debs"
deb "$debs/good_1.0_all.deb" "Package: good" "Version: 1.0" "Architecture: all"
deb "$debs/good_1.1_all.deb" "Package: good" "Version: 1.1" "Architecture: all"
deb "$debs/quux.deb" "Package: quux-utils" "Version: 1:2.0-1+b1" "Architecture: $arch" "Source: libquux (1:2.0-1)"

mkdir -m 0700 "$GNUPGHOME"
for who in "builds <builds@installtools.invalid>" "twin one <twin@installtools.invalid>" \
    "twin two <twin@installtools.invalid>"; do
    quiet timeout 60 gpg --batch --passphrase '' --quick-generate-key "$who" ed25519 sign never
done
builds=$(gpg --batch --with-colons --list-keys builds@installtools.invalid 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')

# The repository lies deep in top/, so that a path that climbs out of it stays in top/, whose
# every entry is listed: type, mode, size, inode, time and bytes.
top=$scratch/top
repo=$top/1/2/3/4/repo
mkdir -p "$top/1/2/3/4"
listing() {
    (cd "$top" && find . -printf '%y %m %s %i %T@ %p %l\n' | sort -k6 &&
        find . -type f -exec md5sum {} + | sort -k2)
}
publish() { "$src/scripts/publish" "$@" >"$scratch/out" 2>"$scratch/err"; }
# outcome ARG...: scripts/publish's status, stdout and stderr
outcome() {
    local status=0
    publish "$@" || status=$?
    cat <(echo "$status") "$scratch/out" "$scratch/err"
}
# refused STATUS WHAT MESSAGE ARG...: scripts/publish ARG... ends with STATUS and MESSAGE alone, and
# leaves the tree as it was
refused() {
    local status=$1 what=$2 message=$3 before
    shift 3
    before=$(listing)
    same "$what: status, stdout and stderr" "$status
scripts/publish: $message" "$(outcome "$@")"
    same "$what: the tree" "$before" "$(listing)"
}

# The usage on --help; an argument error in one line and where to look, before anything is read.
same "--help: status, its first line, stderr" "0
Usage: scripts/publish [--suite SUITE] --key KEYID REPODIR DEB..." \
    "$(publish --help; echo "$?"; head -n 1 "$scratch/out"; cat "$scratch/err")"
rows=(
    "--bogus" "unknown option --bogus"
    "--key" "--key takes a value"
    "--key builds@installtools.invalid" "no repository directory"
    "$repo" "--key names the signing key"
    "--suite ../x --key builds@installtools.invalid $repo" 'the suite must be a plain name (stable, site-1), got "../x"'
    "--key builds@installtools.invalid $repo $debs/none.deb" "no file $debs/none.deb"
)
for ((i = 0; i < ${#rows[@]}; i += 2)); do
    read -r -a words <<<"${rows[i]}"
    refused 2 "arguments ${rows[i]}" "${rows[i + 1]}
Try 'scripts/publish --help'." "${words[@]}"
done

publish --key builds@installtools.invalid "$repo" "$debs/good_1.0_all.deb" || { cat "$scratch/err" >&2; exit 1; }

# Refused before anything is written, in the repository and in a new one alike: a field of the
# control file, good 1.2's otherwise, and its value as the message shows it.
rows=(
    "Source: ../../../../srv/x" "../../../../srv/x"
    "Architecture: all/../../../../../srv" "all/../../../../../srv"
    $'Architecture: all\n /../../x' "all?/../../x"
    "Version: 1.0/../../../x" "1.0/../../../x"
    "Package: ../../x" "../../x"
    "Source: good (1.0/../../x)" "good (1.0/../../x)"
)
for ((i = 0; i < ${#rows[@]}; i += 2)); do
    line=${rows[i]} shown=${rows[i + 1]} field=${rows[i]%%:*}
    hostile=$debs/hostile$i.deb
    fields=()
    for f in "Package: good" "Version: 1.2" "Architecture: all"; do
        [ "${f%%:*}" = "$field" ] || fields+=("$f")
    done
    deb "$hostile" "${fields[@]}" "$line"
    for into in "$repo" "$top/new"; do
        refused 1 "$field \"$shown\" into ${into#"$top"/}" \
            "$hostile has the $field \"$shown\", which Debian's policy does not allow; nothing is published" \
            --key builds@installtools.invalid "$into" "$debs/good_1.1_all.deb" "$hostile"
    done
done
refused 1 "a key name of two keys" "twin@installtools.invalid names 2 keys; name one by its fingerprint" \
    --key twin@installtools.invalid "$repo" "$debs/good_1.1_all.deb"

# One version, one set of bytes, as dpkg compares versions, whatever pool path the Source gives:
# good 1.0 is published, and each row's package is refused with the tree unchanged. The last row
# brings two that dpkg holds equal at once.
deb "$debs/good_01.0.deb" "Package: good" "Version: 01.0" "Architecture: all"
deb "$debs/good_1.0-0.deb" "Package: good" "Version: 1.0-0" "Architecture: all"
deb "$debs/good_other.deb" "Package: good" "Version: 1.0" "Architecture: all" "Source: other"
deb "$debs/good_1.3.deb" "Package: good" "Version: 1.3" "Architecture: all"
deb "$debs/good_1.3-0.deb" "Package: good" "Version: 1.3-0" "Architecture: all"
rows=(
    "$debs/good_01.0.deb" "$debs/good_01.0.deb is good 01.0 (all), which dpkg holds equal to the version 1.0 of pool/main/g/good/good_1.0_all.deb"
    "$debs/good_1.0-0.deb" "$debs/good_1.0-0.deb is good 1.0-0 (all), which dpkg holds equal to the version 1.0 of pool/main/g/good/good_1.0_all.deb"
    "$debs/good_other.deb" "$debs/good_other.deb is good 1.0 (all), which dpkg holds equal to the version 1.0 of pool/main/g/good/good_1.0_all.deb"
    "$debs/good_1.3.deb $debs/good_1.3-0.deb" "$debs/good_1.3-0.deb is good 1.3-0 (all), which dpkg holds equal to the version 1.3 of pool/main/g/good/good_1.3_all.deb"
)
for ((i = 0; i < ${#rows[@]}; i += 2)); do
    read -r -a given <<<"${rows[i]}"
    refused 1 "${rows[i]##*/}" "${rows[i + 1]}, whose bytes differ; publish a new version instead" \
        --key builds@installtools.invalid "$repo" "${given[@]}"
done
same "the very same good 1.0 again: status and the pool's copy" "0" \
    "$(outcome --key builds@installtools.invalid "$repo" "$debs/good_1.0_all.deb" | head -n 1
        cmp "$debs/good_1.0_all.deb" "$repo/pool/main/g/good/good_1.0_all.deb" 2>&1)"
# The same version for another architecture is another package, with bytes of its own.
deb "$debs/good_1.0_arch.deb" "Package: good" "Version: 1.0" "Architecture: $arch"
same "good 1.0 for $arch beside good 1.0 for all: status, the pool's copy and the $arch index" "0
good 1.0 all
good 1.0 $arch" \
    "$(outcome --key builds@installtools.invalid "$repo" "$debs/good_1.0_arch.deb" | head -n 1
        cmp "$debs/good_1.0_arch.deb" "$repo/pool/main/g/good/good_1.0_$arch.deb" 2>&1
        awk -v RS= '{ p = v = a = "" } { for (i = 1; i < NF; i++) { if ($i == "Package:") p = $(i + 1)
            if ($i == "Version:") v = $(i + 1); if ($i == "Architecture:") a = $(i + 1) } } p == "good" && v == "1.0" { print p, v, a }' \
            "$repo/dists/stable/main/binary-$arch/Packages" | sort)"

# A link in pool/ or dists/ that publish did not make is refused before anything is written
# through it or indexed, and so is a lock that is a link: each row's link, to elsewhere/ beside
# the repository, refuses hello.
deb "$debs/hello.deb" "Package: hello" "Version: 1.0" "Architecture: all"
elsewhere=$top/1/2/3/4/elsewhere
mkdir "$elsewhere" "$elsewhere/.stable.Crash3"
: >"$elsewhere/x.deb"
# what a run would sweep or write if it went through a link to elsewhere/
: >"$elsewhere/.stable.Crash3/Release"
: >"$elsewhere/x.deb.new"
rows=(
    pool/main/h "$elsewhere" "is a link that scripts/publish did not make"
    dists/testing "$elsewhere" "is a link that scripts/publish did not make"
    dists "$elsewhere" "is a link that scripts/publish did not make"
    pool "$elsewhere" "is a link that scripts/publish did not make"
    pool/main/g/good/x.deb "$elsewhere/x.deb" "is a link that scripts/publish did not make"
    .publish.lock "$elsewhere/x.deb" "is a link or not a regular file"
)
for ((i = 0; i < ${#rows[@]}; i += 3)); do
    entry=${rows[i]}
    [ ! -e "$repo/$entry" ] || mv "$repo/$entry" "$scratch/aside"
    ln -s "${rows[i + 1]}" "$repo/$entry"
    refused 1 "a link $entry" "$repo/$entry ${rows[i + 2]}; nothing is published" \
        --key builds@installtools.invalid "$repo" "$debs/hello.deb"
    rm "$repo/$entry"
    [ ! -e "$scratch/aside" ] || mv "$scratch/aside" "$repo/$entry"
done

# A co-publisher, uid 1234, who may write the pool's directory of hello, links the name of the
# next version's copy with .new added to a file of root's, mode 0600, in a tight loop from a
# random moment of each of 20 runs on: root's file never changes, a run publishes or refuses her
# link, and what a run published is a file of its own, in the pool and in the index, with the
# package's bytes.
if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" != true ] || { echo "cannot run under CI: the co-publisher's rows need root" >&2; failed=1; }
    echo "skipped: the co-publisher's rows need root"
else
    secret=$scratch/secret
    echo "root's own" >"$secret"
    chmod 0600 "$secret"
    secretwas=$(stat -c '%s %a %U' "$secret"; md5sum <"$secret")
    hers=$repo/pool/main/h/hello
    mkdir -p "$hers"
    chown 1234:1234 "$hers"
    published=0 refusals=0
    for ((run = 1; run <= 20; run++)); do
        deb "$debs/hello_1.$run.deb" "Package: hello" "Version: 1.$run" "Architecture: all"
        name=hello_1.${run}_all.deb
        rm -f "$scratch/stop"
        # shellcheck disable=SC2016  # the planter's own variables
        setpriv --reuid=1234 --regid=1234 --clear-groups -- bash -c \
            'sleep "$(printf 0.%03d $((RANDOM % 200)))"; until [ -e "$1" ]; do ln -sfn "$2" "$3" 2>/dev/null; done' \
            plant "$scratch/stop" "$secret" "$hers/$name.new" &
        planter=$!
        status=0
        publish --key builds@installtools.invalid "$repo" "$debs/hello_1.$run.deb" || status=$?
        : >"$scratch/stop"
        wait "$planter" || true
        if [ "$status" -eq 0 ]; then
            published=$((published + 1))
            sum=$(sha256sum <"$debs/hello_1.$run.deb") sum=${sum%% *}
            same "run $run of the co-publisher's links: what was published" "regular file $sum
pool/main/h/hello/$name $sum" "$(echo "$(stat -c %F "$hers/$name")" "$(sha256sum <"$hers/$name" | cut -d ' ' -f 1)"
                awk -v RS= -v f="pool/main/h/hello/$name" 'index($0, "Filename: " f "\n") { match($0, /SHA256: [0-9a-f]+/)
                    print f, substr($0, RSTART + 8, RLENGTH - 8) }' "$repo/dists/stable/main/binary-all/Packages")"
        else
            refusals=$((refusals + 1))
            # her link, or the temporary name ln -f puts it under first
            same "run $run of the co-publisher's links: status and stderr" "1
scripts/publish: $hers/NAME is a link that scripts/publish did not make; nothing is published" \
                "$(echo "$status"; sed "s|^\(scripts/publish: $hers/\)[^/]* \(is a link that\)|\1NAME \2|" "$scratch/err")"
        fi
        same "run $run of the co-publisher's links: root's file" "$secretwas" "$(stat -c '%s %a %U' "$secret"; md5sum <"$secret")"
        find "$hers" -type l -delete
    done
    [ "$published" -gt 0 ] || { echo "the co-publisher's links: no run published, $refusals refused" >&2; failed=1; }
fi

# signed SIGNATURE...: the fingerprint gpgv finds with key.gpg as the only keyring
signed() { gpgv --status-fd 1 --keyring "$repo/key.gpg" "$@" 2>/dev/null | awk '$2 == "VALIDSIG" { print $3 }'; }
# suite: what dists/stable names, and both signatures with their signer
suite() {
    same "$1: InRelease's signer" "$builds" "$(signed "$repo/dists/stable/InRelease")"
    same "$1: Release.gpg's signer" "$builds" "$(signed "$repo/dists/stable/Release.gpg" "$repo/dists/stable/Release")"
    same "$1: dists/, the link and the one state" "d .stable.XXXXXX
l stable .stable.XXXXXX" "$(find "$repo/dists" -mindepth 1 -maxdepth 1 -printf '%y %f %l\n' |
        sed 's/\.stable\.[A-Za-z0-9]\{6\}/.stable.XXXXXX/g; s/ $//' | sort)"
}
# LeakSanitizer stops a traced program at exit (the asan gate's placeat): no leak check under strace
untraced=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
# switch WHAT ARG...: publishes under strace; a suite is in place before and after, and one
# rename that succeeds names dists/stable, beneath a descriptor of dists/
switch() {
    local what=$1
    shift
    [ -f "$repo/dists/stable/InRelease" ] || { echo "$what: no suite before" >&2; failed=1; }
    "${untraced[@]}" strace -f -qq -o "$scratch/trace" -e trace=rename,renameat,renameat2 \
        "$src/scripts/publish" --key builds@installtools.invalid "$repo" "$@" >"$scratch/out" 2>"$scratch/err" ||
        { cat "$scratch/err" >&2; failed=1; }
    same "$what: the renames of dists/stable" "rename .link over dists/stable" \
        "$(grep -E '"stable"(, [A-Z_]+)?\) += 0$' "$scratch/trace" |
            sed -E 's/.*"\.stable\.[A-Za-z0-9]{6}\.link", [0-9]+, "stable".*/rename .link over dists\/stable/')"
    suite "$what"
}

suite "the first publication"
same "good 1.0 in the pool" "" "$(cmp "$debs/good_1.0_all.deb" "$repo/pool/main/g/good/good_1.0_all.deb" 2>&1)"
switch "good 1.1 and quux-utils" "$debs/good_1.1_all.deb" "$debs/quux.deb"
same "quux-utils by its Source's name, without its version" "" \
    "$(cmp "$debs/quux.deb" "$repo/pool/main/libq/libquux/quux-utils_2.0-1+b1_$arch.deb" 2>&1)"

# What a crashed run leaves, a state directory, its link, a copy not renamed and placeat's
# temporary names, goes with the next.
mkdir "$repo/dists/.stable.Crash1" "$repo/dists/.placeat-Crash4"
: >"$repo/dists/.stable.Crash1/Release"
ln -s .stable.Crash1 "$repo/dists/.stable.Crash2.link"
: >"$repo/pool/main/g/good/good_9.9_all.deb.new"
: >"$repo/pool/main/g/good/.placeat-Crash5"
quiet "$src/scripts/publish" --key builds@installtools.invalid "$repo" || failed=1
suite "after a crashed run"
same "after a crashed run: copies not renamed" "" "$(find "$repo/pool" "$repo/dists" -name '*.new' -o -name '.placeat-*')"

# Killed at 17 moments spread over a run, the whole process group at once: after each kill the
# suite in place is whole, its InRelease verifying with key.gpg and every index it names of the
# hash it gives, and the next run leaves its one state and link and none of a killed run's names.
# whole WHAT: the suite that dists/stable names verifies, and its indices are the ones it names
whole() {
    local sum size index
    gpgv --keyring "$repo/key.gpg" --output "$scratch/whole.Release" "$repo/dists/stable/InRelease" 2>/dev/null ||
        { echo "$1: the InRelease does not verify" >&2; failed=1; return; }
    same "$1: the indices the InRelease names" "" "$(awk '$1 == "SHA256:" { on = 1; next } /^[^ ]/ { on = 0 } on { print $1, $3 }' \
        "$scratch/whole.Release" | while read -r sum index; do
            [ "$(sha256sum <"$repo/dists/stable/$index" 2>&1)" = "$sum  -" ] || echo "$index"
        done)"
}
deb "$debs/killed0.deb" "Package: killed0" "Version: 1.0" "Architecture: all"
start=$EPOCHREALTIME
quiet "$src/scripts/publish" --key builds@installtools.invalid "$repo" "$debs/killed0.deb" || failed=1
length=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
for ((k = 1; k <= 17; k++)); do
    deb "$debs/killed$k.deb" "Package: killed$k" "Version: 1.0" "Architecture: all"
    setsid "$src/scripts/publish" --key builds@installtools.invalid "$repo" "$debs/killed$k.deb" >/dev/null 2>&1 &
    victim=$!
    sleep "$(awk -v l="$length" -v k="$k" 'BEGIN { printf "%.3f", l * k / 18 }')"
    kill -KILL -- "-$victim" 2>/dev/null || true
    wait "$victim" 2>/dev/null || true
    whole "killed at $k/18 of a run"
done
quiet "$src/scripts/publish" --key builds@installtools.invalid "$repo" || failed=1
suite "after 17 kills"
whole "after 17 kills"
same "after 17 kills: a killed run's names" "" "$(find "$repo/pool" "$repo/dists" -name '.placeat-*' -o -name '*.new')"

# By hash: a client that read the InRelease of one publication finds each index it names under
# by-hash/SHA256/ after the next publication, with the bytes it names, and no longer after the
# next but one. Each publication here adds a package, so that the indices differ.
# byhash RELEASE: each index RELEASE names that dists/stable holds by its hash with its size
byhash() {
    awk '$1 == "SHA256:" { on = 1; next } /^[^ ]/ { on = 0 } on && $3 ~ /^main\/binary-[^\/]*\/Packages/ { print $1, $2, $3 }' "$1" |
        while read -r sum size index; do
            file=$repo/dists/stable/${index%/*}/by-hash/SHA256/$sum
            [ -f "$file" ] && [ "$(stat -c %s "$file")" = "$size" ] && [ "$(sha256sum <"$file")" = "$sum  -" ] && echo "$index"
        done
}
indices() { awk '$1 == "SHA256:" { on = 1; next } /^[^ ]/ { on = 0 } on && $3 ~ /^main\/binary-/ { print $3 }' "$1"; }
cp "$repo/dists/stable/Release" "$scratch/Release.before"
same "by hash: the indices of the Release published" "$(indices "$scratch/Release.before")" "$(byhash "$scratch/Release.before")"
deb "$debs/byhash1.deb" "Package: byhash1" "Version: 1.0" "Architecture: all"
deb "$debs/byhash2.deb" "Package: byhash2" "Version: 1.0" "Architecture: all"
quiet "$src/scripts/publish" --key builds@installtools.invalid "$repo" "$debs/byhash1.deb" || failed=1
same "by hash: the indices of the Release before, after the next publication" \
    "$(indices "$scratch/Release.before")" "$(byhash "$scratch/Release.before")"
same "by hash: Acquire-By-Hash" "Acquire-By-Hash: yes" "$(grep '^Acquire-By-Hash:' "$repo/dists/stable/Release")"
quiet "$src/scripts/publish" --key builds@installtools.invalid "$repo" "$debs/byhash2.deb" || failed=1
same "by hash: the indices of the Release before, after the next but one" "" "$(byhash "$scratch/Release.before")"
suite "by hash"

# A lock swapped for a link while publish opens it: its open is held back by strace, the lock
# moved aside and a link to elsewhere/x.deb put in its place, then the open goes on. publish finds
# that the file it opened is not the lock, and publishes nothing.
lockswap() {
    local tracer child state prev=
    (cd "$repo" && exec "${untraced[@]}" strace -f -qq -o /dev/null -P .publish.lock -e trace=openat -e inject=openat:delay_enter=2000000 \
        "$src/scripts/publish" --key builds@installtools.invalid "$repo" "$debs/hello.deb") >"$scratch/out" 2>"$scratch/err" &
    tracer=$!
    # the open is held while publish, the tracer's child, stays in a tracing stop at one call
    for ((n = 0; n < 400; n++)); do
        child=$(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null) child=${child%% *}
        state=$( { cut -d ' ' -f 3 "/proc/$child/stat" && cat "/proc/$child/syscall"; } 2>/dev/null | paste -s -d ' ') || state=
        [[ -n $child && $state == t\ * && $state == "$prev" ]] && break
        prev=$state
        sleep 0.05
    done
    mv "$repo/.publish.lock" "$scratch/lock.aside"
    ln -s "$elsewhere/x.deb" "$repo/.publish.lock"
    status=0
    wait "$tracer" || status=$?
    rm "$repo/.publish.lock"
    mv "$scratch/lock.aside" "$repo/.publish.lock"
    cat <(echo "$status") "$scratch/out" "$scratch/err" | grep -v '^strace: Requested path'
}
before=$(cd "$repo" && find pool dists -printf '%y %m %s %i %T@ %p %l\n' | sort)
same "a lock swapped for a link while it is opened: status, stdout and stderr" "1
scripts/publish: $repo/.publish.lock was replaced while it was opened; nothing is published" "$(lockswap)"
same "a lock swapped for a link while it is opened: pool/ and dists/" "$before" \
    "$(cd "$repo" && find pool dists -printf '%y %m %s %i %T@ %p %l\n' | sort)"

# Ten runs at once: each waits for the one before, and the last state lists the ten packages.
pids=()
for i in 0 1 2 3 4 5 6 7 8 9; do
    deb "$debs/many$i.deb" "Package: many$i" "Version: 1.0" "Architecture: all"
done
for i in 0 1 2 3 4 5 6 7 8 9; do
    "$src/scripts/publish" --key builds@installtools.invalid "$repo" "$debs/many$i.deb" >/dev/null 2>"$scratch/err$i" &
    pids+=($!)
done
statuses=
for pid in "${pids[@]}"; do
    status=0
    wait "$pid" || status=$?
    statuses+="$status "
done
same "ten runs at once: their statuses" "0 0 0 0 0 0 0 0 0 0 " "$statuses"
suite "ten runs at once"
same "ten runs at once: the packages of the last state" "many0 many1 many2 many3 many4 many5 many6 many7 many8 many9" \
    "$(awk '$1 == "Package:" && $2 ~ /^many/ { print $2 }' "$repo/dists/stable/main/binary-all/Packages" | sort | paste -s -d ' ')"

# A gpg that signs other bytes than the Release it is given (a line more), or signs with another
# key of the home, for one of the two signatures: the suite is left as it was, and its state alone
# is in dists/.
wrap=$scratch/wrap
mkdir "$wrap"
cat >"$wrap/gpg" <<'WRAP'
#!/usr/bin/env bash
# gpg that, in $OTHER_MODE (--clearsign or --detach-sign), signs with the key $OTHER_KEY when set,
# or else a changed copy of the file it is given
real=$(PATH=${PATH#*:} command -v gpg)
args=("$@")
if [[ " $* " == *" $OTHER_MODE "* ]]; then
    if [ -n "${OTHER_KEY:-}" ]; then
        for ((i = 0; i < ${#args[@]}; i++)); do [ "${args[i]}" != --local-user ] || args[i + 1]=$OTHER_KEY; done
    else
        other=$(mktemp "${BASH_SOURCE[0]%/*}/other.XXXXXX")
        { cat "${args[-1]}"; echo "Other: bytes"; } >"$other"
        args[-1]=$other
    fi
fi
exec "$real" "${args[@]}"
WRAP
chmod 0755 "$wrap/gpg"
twin=$(gpg --batch --with-colons --list-keys "twin one" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
rows=(
    --clearsign "" "the InRelease gpg made signs other bytes than the Release made"
    --detach-sign "" "the Release.gpg gpg made does not verify with key.gpg (gpgv: BAD signature from \"builds <builds@installtools.invalid>\")"
    --clearsign "$twin" "the InRelease gpg made does not verify with key.gpg (gpgv: Can't check signature: No public key)"
    --detach-sign "$twin" "the Release.gpg gpg made does not verify with key.gpg (gpgv: Can't check signature: No public key)"
)
for ((i = 0; i < ${#rows[@]}; i += 3)); do
    what="gpg ${rows[i]} of other bytes"
    [ -z "${rows[i + 1]}" ] || what="gpg ${rows[i]} with another key"
    state=$(readlink "$repo/dists/stable")
    same "$what: status, stdout and stderr" "1
scripts/publish: ${rows[i + 2]}; the suite is left as it was" \
        "$(PATH=$wrap:$PATH OTHER_MODE=${rows[i]} OTHER_KEY=${rows[i + 1]} outcome --key builds@installtools.invalid "$repo")"
    same "$what: the state published" "$state" "$(readlink "$repo/dists/stable")"
    suite "$what"
done

# apt through a file: URI, with key.gpg alone, finds the new state
apt=$scratch/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/conf.d" "$apt/sources.d" "$apt/trusted.d"
: >"$apt/status"
echo "deb [signed-by=$repo/key.gpg] file:$repo stable main" >"$apt/sources.list"
cat >"$apt/apt.conf" <<CONF
Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "$apt/conf.d";
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/sources.d";
Dir::Etc::Preferences "$apt/preferences";
Dir::Etc::PreferencesParts "$apt/conf.d";
Dir::Etc::Trusted "$apt/trusted.gpg";
Dir::Etc::TrustedParts "$apt/trusted.d";
Dir::State::Lists "$apt/lists";
Dir::State::status "$apt/status";
Dir::Cache "$apt/cache";
Debug::NoLocking "true";
APT::Sandbox::User "$(id -un)";
Acquire::Languages "none";
CONF
export APT_CONFIG=$apt/apt.conf
quiet apt-get -q update || failed=1
same "apt's candidates by file:" "good 1.1
quux-utils 1:2.0-1+b1" "$(apt-cache show --no-all-versions good quux-utils 2>&1 |
    awk '$1 == "Package:" { p = $2 } $1 == "Version:" { print p, $2 }')"

# A suite of a former publication, a directory, trades places with the link to the new state.
old=$(readlink "$repo/dists/stable")
rm "$repo/dists/stable"
mv "$repo/dists/$old" "$repo/dists/stable"
switch "a suite that was a directory"
quiet apt-get -q update || failed=1

[ "$failed" -eq 0 ] && echo "publish refuses hostile fields, a key name of two keys, a version's other bytes and" \
    "links it did not make with the tree unchanged, and signatures of other bytes; both signatures verify" \
    "with key.gpg, ten runs at once publish one after another, and the suite is switched by one rename"
exit "$failed"
