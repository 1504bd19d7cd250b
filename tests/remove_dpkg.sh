#!/usr/bin/env bash
# homeremove against dpkg: five real Debian packages, each installed and removed by dpkg over an
# overlay of the whole root, and installed by install and removed by homeremove (home /, built
# from the plan that planscan writes of the unpacked package, its conffiles its configuration and
# its new directories its own) over another: the same tree left, configuration kept the same way,
# every difference named in the table below.
# Usage: remove_dpkg.sh SOURCE_DIR PLANSCAN
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
planscan=$2

for tool in apt-get dpkg dpkg-deb unshare chroot cmake; do
    command -v "$tool" >/dev/null || cannot "$tool is missing"
done
[ "$(id -u)" -eq 0 ] || cannot "needs root (the overlays, dpkg in them, the packages' owners)"

# colordiff: one conffile in the shared /etc, a program; lynx-common: a directory of its own in
# /etc with two conffiles, and one in /usr/share; bash-completion: conffiles in /etc and
# /etc/profile.d, maintainer scripts that move none of them, hundreds of files; nano: a program
# in /bin, which is a link to usr/bin, and alternatives that its scripts make and take away; joe:
# ten conffiles in /etc/joe, alternatives, and a link that its postinst makes.
packages=(colordiff lynx-common bash-completion nano joe)
# What differs, and why: package, scenario (purge: nothing edited, against dpkg --purge; edited:
# the first conffile edited, against dpkg --remove), a path, and the reason. Besides these rows,
# an edited removal differs from dpkg --remove by every conffile that the site left alone, and
# each directory that only they kept: dpkg --remove keeps every conffile, homeremove only those
# that the site changed (dpkg --purge removes all of them, the edited ones too).
differences=(
    joe edited /etc/joe/editorrc
    "joe's postinst makes the link, which dpkg does not list as the package's; its postrm purge takes it away, dpkg --remove keeps it; install runs no maintainer script"
)

scratch=$(mktemp -d /tmp/remove_dpkg.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
failed=0

# shellcheck disable=SC2086  # the list of packages, split at blanks
fetch() { (cd "$scratch/debs" && apt-get -q -o APT::Sandbox::User=root "$@" download "${packages[@]}"); }
mkdir "$scratch/debs"
if ! fetch >"$scratch/fetch.log" 2>&1; then
    # no package lists on this machine (a fresh root has none): lists of the test's own
    lists=(-o Dir::State::Lists="$scratch/lists" -o Dir::Cache="$scratch/cache")
    mkdir -p "$scratch/lists/partial" "$scratch/cache/archives/partial"
    { apt-get -q -o APT::Sandbox::User=root "${lists[@]}" update && fetch "${lists[@]}"; } \
        >"$scratch/fetch.log" 2>&1 ||
        cannot "the package archive cannot be reached: $({ grep '^E:' "$scratch/fetch.log" ||
            cat "$scratch/fetch.log"; } | tail -n 1)"
fi
for name in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q ' installed$'; then
        cannot "$name is installed on this machine: a removal in the overlay would take its files"
    fi
done

# What dpkg keeps of its own, and what the machine changes under any run: left out of the listings.
bookkeeping='^/(var/lib/dpkg|var/log|var/cache/(debconf|man|apt|ldconfig)|var/lib/(apt|ucf)|etc/ld\.so\.cache)(/|$)'

# inroot WORK DPKG OURS: the two runs, each as sh in a chroot of an overlay of the whole root
# whose changes go to a tmpfs, their stdout and stderr to WORK-dpkg.log and WORK-ours.log; then
# each path of the package and each path that either overlay's upper layer holds but bookkeeping
# (directories only where the machine has none: not the ones that were merely copied up) listed in
# both roots, to WORK-dpkg.tree and WORK-ours.tree, with what stands there: its type, mode, owner
# and group, and a file's MD5 or a link's target; "-" when nothing does. Nothing reaches the
# machine.
inroot() {
    # shellcheck disable=SC2016  # expanded by the inner shells
    unshare -m --propagation private bash -c '
        set -e
        work=$1 t=$1.overlay
        mkdir -p "$t"
        mount -t tmpfs -o mode=0755 rmdiff "$t"
        export PATH=/usr/sbin:/usr/bin:/sbin:/bin
        for run in dpkg ours; do
            mkdir "$t/$run" "$t/$run/upper" "$t/$run/work" "$t/$run/root"
            mount -t overlay -o "lowerdir=/,upperdir=$t/$run/upper,workdir=$t/$run/work" rmdiff "$t/$run/root"
            mount --rbind /proc "$t/$run/root/proc"
            mount --rbind /dev "$t/$run/root/dev"
            # the debs, stages and tools, read-only: the test'"'"'s scratch may be on a file
            # system of its own (/tmp a tmpfs), which the overlay of / does not hold
            mkdir -p "$t/$run/root$7"
            mount --bind "$7" "$t/$run/root$7"
            mount -o remount,bind,ro "$t/$run/root$7"
            script=$2
            [ "$run" = ours ] && script=$3
            chroot "$t/$run/root" /bin/sh -c "$script" >"$work-$run.log" 2>&1 || echo "status $?" >>"$work-$run.log"
            (cd "$t/$run/upper" && find . -mindepth 1 -printf "%y /%P\n") | while read -r type path; do
                [[ $path =~ $5 ]] && continue
                [ "$type" = d ] && [ -e "$path" ] && continue
                printf "%s\n" "$path"
            done >>"$t/paths"
        done
        for run in dpkg ours; do
            LC_ALL=C sort -u "$4" "$t/paths" | chroot "$t/$run/root" /bin/sh -c "$6" >"$work-$run.tree"
        done
    ' sh "$1" "$2" "$3" "$scratch/paths" "$bookkeeping" "$listing" "$scratch"
}

# What stands at each path read from stdin, as sh in the root.
# shellcheck disable=SC2016  # expanded in the root
listing='while read -r p; do
    if [ -L "$p" ]; then echo "$p l $(stat -c %U:%G "$p") -> $(readlink "$p")"
    elif [ -f "$p" ]; then echo "$p f $(stat -c "%#a %U:%G" "$p") $(md5sum <"$p" | cut -d" " -f1)"
    elif [ -e "$p" ]; then echo "$p $(stat -c "%F %#a %U:%G" "$p" | tr " " _)"
    else echo "$p -"; fi
done'

# ancestors PATH: each directory above PATH, the deepest first, "/" left out.
ancestors() {
    local d=${1%/*}
    while [ -n "$d" ]; do
        echo "$d"
        d=${d%/*}
    done
}

# named PACKAGE SCENARIO: the paths of the table's rows.
named() {
    local i
    for ((i = 0; i < ${#differences[@]}; i += 4)); do
        [ "${differences[i]}/${differences[i + 1]}" = "$1/$2" ] && echo "${differences[i + 2]}"
    done
    return 0
}

cmake -S "$src" -B "$scratch/build" -DWARNINGS_AS_ERRORS=ON >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log" >&2; exit 1; }
summary=()
for name in "${packages[@]}"; do
    deb=$(echo "$scratch/debs/${name}"_*.deb)
    dir=$scratch/$name
    stage=$dir/stage
    mkdir -p "$stage" "$dir/control"
    dpkg-deb -x "$deb" "$stage"
    dpkg-deb -e "$deb" "$dir/control"
    mapfile -t conffiles < <(grep -v '^remove-on-upgrade ' "$dir/control/conffiles" 2>/dev/null || true)
    # every path of the package, as dpkg names it
    dpkg-deb -c "$deb" | awk '{ p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print p }' |
        LC_ALL=C sort -u >"$scratch/paths"
    # its directories that this machine has not: the package's own, as dpkg removes them when empty
    own=()
    while read -r path; do
        [ -d "$stage$path" ] && [ ! -L "$stage$path" ] && [ ! -e "$path" ] && [ ! -L "$path" ] &&
            own+=(--own "${path#/}")
    done <"$scratch/paths"
    config=(--no-config)
    for c in "${conffiles[@]}"; do config+=(--config "${c#/}"); done
    "$planscan" --owners --home / "${own[@]}" "${config[@]}" "$stage" >"$dir/b.plan" 2>"$dir/planscan.err" ||
        { echo "$name: planscan failed: $(cat "$dir/planscan.err")" >&2; failed=1; continue; }
    if ! cmake -S "$src" -B "$scratch/build" -DPLAN_B="$dir/b.plan" -DHOMEDIR=/ \
        -DPLAN_SOURCES="$stage" >"$scratch/build.log" 2>&1 ||
        ! cmake --build "$scratch/build" --target install_tool homeremove -j 8 >>"$scratch/build.log" 2>&1; then
        cat "$scratch/build.log" >&2
        failed=1
        continue
    fi
    mkdir "$dir/bin"
    cp "$scratch/build/bin/install" "$scratch/build/bin/homeremove" "$dir/bin/"

    edited=${conffiles[0]:-}
    edit="printf '# the site'\\''s own line\\n' >>$(printf %q "$edited")"
    for scenario in purge edited; do
        work=$dir/$scenario
        case $scenario in
        purge) change=: remove=--purge ;;
        edited) change=$edit remove=--remove ;;
        esac
        inroot "$work" "dpkg --force-depends -i $(printf %q "$deb") >/dev/null 2>&1 || echo 'dpkg -i failed'
            $change
            dpkg $remove $name >/dev/null 2>&1 || echo 'dpkg $remove failed'" \
            "cd $(printf %q "$stage") && $(printf %q "$dir/bin/install") || echo 'install failed'
            $change
            $(printf %q "$dir/bin/homeremove"); echo \"homeremove: status \$?\"" ||
            { echo "$name ($scenario): the runs failed" >&2; failed=1; }
        # homeremove's words: nothing, or the edited conffile and each directory of its own above it
        want="homeremove: status 0"
        if [ "$scenario" = edited ]; then
            want="$edited: kept (configuration edited since it was installed)"
            for d in $(ancestors "$edited"); do
                [[ " ${own[*]} " == *" ${d#/} "* ]] && want+=$'\n'"$d: kept (not empty)"
            done
            want+=$'\n'"homeremove: status 1"
        fi
        same "$name ($scenario): what dpkg said" "" "$(cat "$work-dpkg.log")"
        same "$name ($scenario): what install and homeremove said" "$want" "$(cat "$work-ours.log")"
        # the paths that differ: none after a purge; after an edited removal, the conffiles left
        # alone and the directories that hold only them, and the table's rows
        wanted=$(named "$name" "$scenario")
        if [ "$scenario" = edited ]; then
            wanted+=$'\n'$(for c in "${conffiles[@]}"; do
                [ "$c" = "$edited" ] || { echo "$c"; ancestors "$c"; }
            done | while read -r p; do
                # a directory that homeremove left too is no difference
                grep -qxF "$p -" "$work-dpkg.tree" || ! grep -q "^$p [^-]" "$work-ours.tree" || continue
                ! grep -q "^$p -\$" "$work-ours.tree" || echo "$p"
            done)
        fi
        wanted=$(grep -v '^$' <<<"$wanted" | LC_ALL=C sort -u || true)
        got=$(diff <(cat "$work-dpkg.tree") <(cat "$work-ours.tree") | sed -n 's/^[<>] \([^ ]*\) .*/\1/p' |
            LC_ALL=C sort -u || true)
        same "$name ($scenario): the paths whose state differs after dpkg and after homeremove" \
            "$wanted" "$got"
        # each difference is dpkg's keeping: there after dpkg, gone after homeremove
        for p in $got; do
            if ! grep -q "^$p -\$" "$work-ours.tree" || grep -q "^$p -\$" "$work-dpkg.tree"; then
                echo "$name ($scenario): $p is not one that dpkg kept and homeremove took" >&2
                failed=1
            fi
        done
    done
    summary+=("$name $(dpkg-deb -f "$deb" Version): $(wc -l <"$scratch/paths") paths, ${#conffiles[@]} conffiles, $((${#own[@]} / 2)) directories of its own")
done

printf '%s\n' "${summary[@]}"
[ "$failed" -eq 0 ] && echo "each package's removal left the tree that dpkg left, but for what the table names"
exit "$failed"
