#!/usr/bin/env bash
# Power cuts on a real ext4 and a real xfs. In the sandbox (tests/sandbox.sh) /usr/local is the
# file system on a loop device over a file on a tmpfs (an ext4 mounted commit=300) so that
# nothing reaches that file but what the tool forces there; a copy of the file at a moment is what
# a power cut then leaves. The copy reads what the loop device wrote, never the mounted file
# system's cache, which it leaves as it is. installer and install run fresh and as an upgrade over
# an older version of every file, planremove and homeremove after a clean install of theirs, and
# the disk is copied while the tool waits after every fsync, rename and unlink (tests/holdat.cc),
# and after the exit. Each copy's journal is replayed (e2fsck -fy; xfs: a mount, then
# xfs_repair -n) and the copy listed: after exit 0 every file of the plan is whole at its name
# with its mode, or gone after a removal, and no temporary is left; at any earlier cut every
# target is the old whole file or the new whole file, or gone.
# 77: no loop devices, or a tool missing (not under CI).
# Usage: powercut.sh SOURCE_DIR INSTALLER INSTALL HOLDAT PLAN_A PLAN_B HOMEDIR
#                    INSTALLER_REMOVE INSTALL_REMOVE PLANREMOVE HOMEREMOVE
# (the last four: the tools of tests/plans/remove.a and remove.b, the removers with their sums)
#
# A sync(2) of the whole machine by another process commits this file system too: it can only
# make a run look more durable than it is, never less.
set -euo pipefail
export LC_ALL=C
src=$1
installer=$2
install=$3
holdat=$4
plana=$5
planb=$6
home=$7
installer_remove=$8
install_remove=$9
planremove=${10}
homeremove=${11}

skip() {
    [ "${CI:-}" = true ] && { echo "cannot run under CI: $1" >&2; exit 1; }
    echo "skipped: $1"
    exit 77
}

missing=
for tool in unshare mount losetup mkfs.ext4 e2fsck mkfs.xfs xfs_repair; do command -v "$tool" >/dev/null || missing+=" $tool"; done
[ -z "$missing" ] || skip "missing:$missing"
[ "$(id -u)" -eq 0 ] || skip "loop devices need root"
[ -e /dev/loop-control ] || skip "no /dev/loop-control"

scratch=$(mktemp -d /tmp/powercut.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"

# Each file system: how it is made on a file, the options of its mount, its size, and the
# highest status of its check that mended only what the journal holds. xfs takes no commit
# interval: its log is written when forced, or when its daemon flushes it every 30 seconds, far
# beyond a run.
declare -A mkfs=([ext4]="mkfs.ext4 -q -F -J size=4 -E lazy_itable_init=0,lazy_journal_init=0"
    [xfs]="mkfs.xfs -q -f")
declare -A options=([ext4]="loop,commit=300" [xfs]=loop)
declare -A size=([ext4]=32M [xfs]=300M)
declare -A mended=([ext4]=1 [xfs]=0)

# Each file system on a loop device, or why there is none here.
for fs in ext4 xfs; do
    probe=$scratch/probe
    mkdir "$probe"
    # shellcheck disable=SC2016 # the inner shell expands $1 to $4
    if ! error=$(unshare -m --propagation private sh -c '
            truncate -s "$4" "$1/fs" && $2 "$1/fs" && mkdir "$1/mnt" &&
            mount -o "$3" "$1/fs" "$1/mnt" && umount "$1/mnt"' sh "$probe" "${mkfs[$fs]}" \
            "${options[$fs]}" "${size[$fs]}" 2>&1); then
        skip "no $fs on a loop device: $(echo "$error" | tail -n 1)"
    fi
    rm -rf "$probe"
done

# The entries a plan makes below /usr/local, one line each: PATH TYPE MODE UID:GID and, for a
# file, the MD5 of its source in the sample.
plannedlist() {
    awk -v root=/usr/local -v home="$home" '
        function rel(p) {
            if (p == root) return "."
            if (index(p, root "/") != 1) { print "a path outside " root ": " p > "/dev/stderr"; exit 1 }
            return substr(p, length(root) + 2)
        }
        function join(d, s) { return s == "-" ? d : d == "." ? s : d "/" s }
        function owner(u, g) { return (u == -1 ? 0 : u) ":" (g == -1 ? 0 : g) }
        function mode(m) { return m ~ /^0/ ? m : "0" m }
        { sub(/[ \t]#.*/, ""); sub(/^#.*/, "") }
        NF == 0 { next }
        $2 == "=" && $3 == "opendir" { dir[$1] = rel($4); next }
        $2 == "=" && $3 == "opensubdir" { dir[$1] = join(dir[$4], $5); next }
        $1 == "makedir" { print join(dir[$2], $3), "d", mode($6), owner($4, $5); next }
        $1 == "copyfile" {
            print join(join(dir[$2], $3), $4), "f", mode($7), owner($5, $6), (NF >= 9 ? $9 : $4); next
        }
        $1 == "makehome" { print rel(home), "d", mode($4), owner($2, $3); next }
        $1 == "makesubdir" { print join(rel(home), $2), "d", mode($5), owner($3, $4); next }
        $1 == "copyinto" { print join(join(rel(home), $2), $3), "f", mode($6), owner($4, $5), (NF >= 8 ? $8 : $3); next }
        { print "a step this test does not know: " $0 > "/dev/stderr"; exit 1 }' "$1" |
        while read -r path type m own source; do
            if [ "$type" = f ]; then
                echo "$path f $m $own $(md5sum <"$src/sample/$source" | cut -d' ' -f1)"
            else
                echo "$path d $m $own"
            fi
        done | sort
}

failed=0
fault() {
    echo "$case: $*" >&2
    failed=1
}

# powercut FS TOOL PLAN STATE: one run of TOOL on FS with its disk copied at every fsync, rename
# and unlink, and the checks of every copy. PLAN: the tool's plan file; for STATE remove, the
# installer that puts the remover's plan in place first.
powercut() {
    local fs=$1 tool=$2 plan=$3 state=$4 work want
    case="$(basename "$tool") $state on $fs"
    work=$scratch/$fs-$(basename "$tool")-$state
    mkdir -p "$work/src" "$work/img" "$work/mnt" "$work/cuts"
    cp "$src"/sample/* "$work/src/"
    [ "$state" = remove ] || plannedlist "$plan" >"$work/planned"
    echo "preload=$holdat" >"$work/opts"
    # one line per entry below DIR, lost+found left out: PATH TYPE MODE UID:GID [MD5]
    cat >"$work/listing" <<'EOF'
listing() {
    (cd "$1" && { find . -path ./lost+found -prune -o -printf 'e %p %y %#m %U:%G\n'
        find . -path ./lost+found -prune -o -type f -exec md5sum {} +; }) |
        awk '{ p = substr($2, 3); if (p == "") p = "." }
            $1 == "e" { line[p] = p " " $3 " " $4 " " $5; next }
            { sum[p] = $1 }
            END { for (p in line) print line[p] (p in sum ? " " sum[p] : "") }' | sort
}
EOF
    # a copy of the disk as it is, named by the call after which it was taken, replayed and
    # listed at once, so that one copy at a time takes room
    {
        echo ". $work/listing"
        cat <<EOF
name=\$1
[ \$# -lt 2 ] || name=\$(printf '%03d-%s' "\$1" "\$2")
image="$work/img/cut-\$name"
cp --sparse=always "$work/img/fs" "\$image"
EOF
        case $fs in
        ext4)
            cat <<EOF
e2fsck -fy "\$image" >"$work/cuts/\$name.fsck" 2>&1
echo \$? >"$work/cuts/\$name.fsckrc"
mount -o ro,loop "\$image" "$work/mnt" && listing "$work/mnt" >"$work/cuts/\$name" && umount "$work/mnt"
EOF
            ;;
        # the mount replays the log; the copy has the mounted one's UUID
        xfs)
            cat <<EOF
mount -o loop,nouuid "\$image" "$work/mnt" && listing "$work/mnt" >"$work/cuts/\$name" && umount "$work/mnt"
xfs_repair -n "\$image" >"$work/cuts/\$name.fsck" 2>&1
echo \$? >"$work/cuts/\$name.fsckrc"
EOF
            ;;
        esac
        # shellcheck disable=SC2016  # expanded by the cut's shell
        echo 'rm "$image"'
    } >"$work/cut"
    # setup and after are sourced by sandbox.sh, in $work/src, with $work set
    cat >"$work/setup" <<EOF
. $work/listing
mount -t tmpfs -o size=1g,mode=0700 powercut "$work/img" &&
    truncate -s ${size[$fs]} "$work/img/fs" &&
    ${mkfs[$fs]} "$work/img/fs" &&
    mount -o ${options[$fs]} "$work/img/fs" /usr/local || return 1
EOF
    case $state in
    fresh)
        # what installer needs, and nothing of the plan
        [ "$(basename "$tool")" != installer ] || echo "mkdir -m 0755 /usr/local/bin /usr/local/man" >>"$work/setup"
        ;;
    upgrade)
        [ "$(basename "$tool")" != installer ] || echo "mkdir -m 0755 /usr/local/bin /usr/local/man" >>"$work/setup"
        # every directory and file of the plan, as an older version left it: other bytes
        while read -r path type m own _; do
            if [ "$type" = d ]; then
                echo "mkdir -p '/usr/local/$path' && chown $own '/usr/local/$path' && chmod $m '/usr/local/$path'"
            else
                echo "echo 'an older $path' >'/usr/local/$path' && chown $own '/usr/local/$path' && chmod $m '/usr/local/$path'"
            fi
        done <"$work/planned" >>"$work/setup"
        ;;
    # the remover's plan put in place whole by its installer, no call held
    remove) echo "$plan || return 1" >>"$work/setup" ;;
    esac
    cat >>"$work/setup" <<EOF
sync -f /usr/local && listing /usr/local >"$work/old" || return 1
export HOLDAT="fsync,rename,unlink after sh $work/cut \\\$1 \\\$2"
EOF
    cat >"$work/after" <<'EOF'
sh "$work/cut" exit
listing /usr/local >"$work/new"
EOF
    "$src/tests/sandbox.sh" "$work" "$tool"
    for f in 1.out 1.err after.out; do
        [ ! -s "$work/$f" ] || fault "$f: $(cat "$work/$f")"
    done
    for f in "$work"/san/*; do
        [ ! -e "$f" ] || fault "a sanitizer's report: $(cat "$f")"
    done
    [ "$(cat "$work/1.rc" 2>/dev/null)" = 0 ] || fault "exit status $(cat "$work/1.rc" 2>/dev/null)"
    [ -f "$work/new" ] || { fault "no run (the sandbox's setup failed?)"; return; }
    if [ "$state" = remove ]; then
        removed "$fs" "$work"
        return
    fi

    # the run: every entry of the plan as the plan has it, and nothing else but what was there
    want=$(join -v 1 "$work/new" "$work/planned" | cut -d' ' -f1 | join -v 1 - <(cut -d' ' -f1 "$work/old"))
    [ -z "$want" ] || fault "entries the plan does not make: $want"
    want=$(comm -13 "$work/new" "$work/planned")
    [ -z "$want" ] || fault "the run left these planned entries otherwise: $want"

    local cut name renames=0
    for cut in "$work"/cuts/*.fsckrc; do
        name=${cut%.fsckrc}
        name=${name##*/}
        case $name in *-rename) renames=$((renames + 1)) ;; esac
        if [ "$(cat "$cut")" -gt "${mended[$fs]}" ] ||
            awk '/\? yes$/ && prev !~ /^Free (blocks|inodes) count wrong \(/ { bad = 1 } NF { prev = $0 } END { exit !bad }' \
                "${cut%rc}"; then
            fault "cut after $name: e2fsck mended more than the journal:"
            cat "${cut%rc}" >&2
        fi
        [ -f "$work/cuts/$name" ] || { fault "cut after $name: the copy did not mount"; continue; }
        if [ "$name" = exit ]; then
            cmp -s "$work/cuts/exit" "$work/new" ||
                fault "cut after exit 0: not what the run left (<) but (>):$(echo; diff "$work/new" "$work/cuts/exit")"
        else
            checkcut "$work" "$name"
        fi
    done
    [ -f "$work/cuts/exit" ] || fault "no cut after the exit"
    [ "$renames" -ge "$(grep -c ' f ' "$work/planned")" ] || fault "only $renames renames held"
}

# removed FS WORK: after exit 0 the directories that the plan shares are all that is left, and
# each earlier cut holds every entry as the install left it or not at all, but for a removal's
# own directory beside it and what is in that.
removed() {
    local fs=$1 work=$2 cut name path rest cuts=0
    want=$(cut -d' ' -f1 "$work/new" | tr '\n' ' ')
    [ "$want" = ". bin etc lib share share/sub " ] || fault "the removal left: $want"
    declare -A old=()
    while read -r path rest; do old[$path]=$rest; done <"$work/old"
    for cut in "$work"/cuts/*.fsckrc; do
        name=${cut%.fsckrc}
        name=${name##*/}
        cuts=$((cuts + 1))
        [ "$(cat "$cut")" -le "${mended[$fs]}" ] ||
            { fault "cut after $name: the check mended more than the journal:"; cat "${cut%rc}" >&2; }
        [ -f "$work/cuts/$name" ] || { fault "cut after $name: the copy did not mount"; continue; }
        if [ "$name" = exit ]; then
            cmp -s "$work/cuts/exit" "$work/new" ||
                fault "cut after exit 0: not what the run left (<) but (>):$(echo; diff "$work/new" "$work/cuts/exit")"
            continue
        fi
        while read -r path rest; do
            case $path in */.remove-*) continue ;; esac
            [ "${old[$path]:-}" = "$rest" ] || fault "cut after $name: $path is not as installed: $rest"
        done <"$work/cuts/$name"
    done
    [ -f "$work/cuts/exit" ] || fault "no cut after the exit"
    # an unlink of each file and link of the plan, at least
    [ "$cuts" -gt 10 ] || fault "only $cuts cuts"
}

# checkcut WORK NAME: every file of the plan is its old or its new whole self in the cut, and
# every other entry a directory of the plan or of the older tree, or a temporary.
checkcut() {
    local work=$1 name=$2 path type rest line
    declare -A old=() new=() seen=()
    while read -r path rest; do old[$path]=$rest; done <"$work/old"
    while read -r path rest; do new[$path]=$rest; done <"$work/planned"
    while read -r path rest; do
        seen[$path]=1
        type=${rest%% *}
        if [ "${new[$path]:-}" != "" ] && [ "${new[$path]%% *}" = f ]; then
            [ "$rest" = "${new[$path]}" ] || [ "$rest" = "${old[$path]:-}" ] ||
                fault "cut after $name: $path is neither the old nor the new file: $rest"
        elif [ "${new[$path]:-}${old[$path]:-}" != "" ]; then
            [ "$type" = d ] || fault "cut after $name: $path is no directory: $rest"
        else
            case ${path##*/} in
            .install-* | .installer-*) [ "$type" = f ] || fault "cut after $name: $path: $rest" ;;
            *) fault "cut after $name: an entry the plan does not make: $path $rest" ;;
            esac
        fi
    done <"$work/cuts/$name"
    for path in "${!new[@]}"; do
        line=${new[$path]}
        [ "${line%% *}" = f ] && [ -z "${seen[$path]:-}" ] && [ -n "${old[$path]:-}" ] &&
            fault "cut after $name: the old $path is gone"
    done
    return 0
}

for fs in ext4 xfs; do
    for state in fresh upgrade; do
        powercut "$fs" "$installer" "$plana" "$state"
        powercut "$fs" "$install" "$planb" "$state"
    done
    powercut "$fs" "$planremove" "$installer_remove" remove
    powercut "$fs" "$homeremove" "$install_remove" remove
done
[ "$failed" = 0 ] || exit 1
echo "every cut left each target old or new and whole, or gone, and every exit 0 the whole plan or none of it"
