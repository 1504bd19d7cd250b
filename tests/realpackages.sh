#!/usr/bin/env bash
# Real Debian packages put in place from the plans of their stages: fetches them with apt-get
# download, stages each with dpkg-deb -x, scans it, builds the tools with its plans, installs in the
# sandbox, compares the tree with the stage, runs installed programs and checks the tree with the
# plan's checker, its sizes and digests recorded from the stage; for hello beside mtree -f, on a
# clean tree and on two drifts.
# Usage: realpackages.sh SOURCE_DIR PLANSCAN
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
planscan=$2

# Outside CI a machine that cannot run the test skips it, saying why; under CI it fails.
for tool in apt-get dpkg-deb unshare cmake mtree; do
    command -v "$tool" >/dev/null || cannot "$tool is missing"
done
[ "$(id -u)" -eq 0 ] || cannot "needs root (the stages' owners, the sandbox's mounts)"

scratch=$(mktemp -d /tmp/realpackages.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0
# shellcheck source=tests/stagecheck.sh
. "$src/tests/stagecheck.sh"

# Each stage: its name and the packages unpacked into it together. hello has 42 catalogs of one
# name; liblz4-1 a library with its soname link, lz4 and zstd programs with alias links, zstd
# one that loads the library; at a set-id program of the daemon user, spool directories of that
# user four levels down, three files named atd; bzip2 one program of three names, one file.
stages=(
    hello "hello"
    lz4 "liblz4-1 lz4 zstd"
    at "at"
    bzip2 "bzip2"
)
packages=$(printf '%s\n' "${stages[@]}" | awk 'NR % 2 == 0' | tr '\n' ' ')

# shellcheck disable=SC2086  # the list of packages, split at blanks
fetch() { (cd "$scratch/debs" && apt-get -q -o APT::Sandbox::User=root "$@" download $packages); }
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

# What the installed programs of a stage say, shell run in the sandbox after the last run, and
# what they must say. hello finds its catalogs where it was built to look for them.
check() {
    case $1 in
    hello)
        echo 'mount --bind /usr/local/usr/share/locale /usr/share/locale &&
            LANGUAGE=de LC_ALL=C.UTF-8 /usr/local/usr/bin/hello'
        ;;
    lz4)
        # the library zstd loads is the installed one, through its soname link
        printf 'lib=%q\n' "/usr/local/$(cd "$2" && find usr -name liblz4.so.1 -printf '%h')"
        # shellcheck disable=SC2016  # expanded in the sandbox
        echo 'LD_TRACE_LOADED_OBJECTS=1 LD_LIBRARY_PATH=$lib /usr/local/usr/bin/zstd |
                grep -o "liblz4\.so\.1 => [^ ]*"
            for alias in unlz4 lz4cat zstdcat; do
                echo real packages | /usr/local/usr/bin/lz4 |
                    LD_LIBRARY_PATH=$lib /usr/local/usr/bin/$alias
            done'
        ;;
    at) echo '/usr/local/usr/bin/atq -V 2>&1 | head -n 1' ;;
    bzip2)
        # shellcheck disable=SC2016  # expanded in the sandbox
        echo 'bin=/usr/local/bin
            stat -c %h $bin/bzip2
            stat -c %i $bin/bzip2 $bin/bunzip2 $bin/bzcat | sort -u | wc -l
            echo real packages | $bin/bzip2 | $bin/bunzip2
            echo real packages | $bin/bzip2 | $bin/bzcat'
        ;;
    esac
}
said() {
    local version
    case $1 in
    hello) echo "Hallo, Welt!" ;;
    lz4) printf '%s\n' "liblz4.so.1 => /usr/local/$(cd "$2" && find usr -name liblz4.so.1)" \
        "real packages" "real packages" "real packages" ;;
    at)
        version=$(dpkg-deb -f "$scratch"/debs/at_*.deb Version)
        version=${version#*:}
        echo "at version ${version%%-*}"
        ;;
    bzip2) printf '%s\n' 3 1 "real packages" "real packages" ;;
    esac
}

# The checker's verdicts on the installed tree, shell run in the sandbox after the last run (to
# WORK/verdicts): the clean tree, and for hello a changed byte and a wider mode, each put back
# after, also by mtree -f with a manifest made from the stage.
verdicts() {
    local checker=$1 stage=$2 work=$3 name=$4
    printf 'exec 3>%q\nchecker=%q manifest=\n' "$work/verdicts" "$checker"
    if [ "$name" = hello ]; then
        mtree -c -k type,mode,uid,gid,size,link,sha256digest -p "$stage" >"$work/manifest"
        printf 'manifest=%q\n' "$work/manifest"
    fi
    # shellcheck disable=SC2016,SC2028  # expanded in the sandbox, its escapes printf's
    echo 'verdict() {
            # all its words on the clean tree, its status on a drift
            local said status
            said=$("$checker" 2>&1)
            status=$?
            [ "$1" = clean ] || said=
            echo "$1: ${checker##*/} $status${said:+ $said}"
            [ -z "$manifest" ] || { mtree -f "$manifest" -p /usr/local >/dev/null 2>&1; echo "$1: mtree $?"; }
        } >&3
        verdict clean
        if [ -n "$manifest" ]; then
            # the 100th byte inverted, then inverted again
            flip() {
                local byte
                byte=$(od -An -tu1 -j99 -N1 /usr/local/usr/bin/hello)
                printf "\\$(printf %03o $((byte ^ 255)))" |
                    dd of=/usr/local/usr/bin/hello bs=1 seek=99 conv=notrunc status=none
            }
            flip && verdict "a changed byte" && flip
            page=/usr/local/usr/share/doc/hello/copyright
            mode=$(stat -c %a "$page")
            chmod 0777 "$page" && verdict "a wider mode" && chmod "$mode" "$page"
        fi'
}

# The verdicts they must give: none on the clean tree, a difference on each drift.
wanted() {
    echo "clean: $1 0"
    [ "$2" = hello ] || return 0
    printf '%s\n' "clean: mtree 0" "a changed byte: $1 1" "a changed byte: mtree 2" \
        "a wider mode: $1 1" "a wider mode: mtree 2"
}

for ((i = 0; i < ${#stages[@]}; i += 2)); do
    name=${stages[i]}
    dir=$scratch/$name
    stage=$dir/stage
    mkdir -p "$stage"
    for package in ${stages[i + 1]}; do
        dpkg-deb -x "$scratch"/debs/"${package}"_*.deb "$stage"
    done
    "$planscan" --owners "$stage" >"$dir/b.plan"
    tools=(install_tool)
    checkers=(homecheck)
    plana=$src/plana/plana.plan
    if why=$("$planscan" --owners --plan-a /usr/local "$stage" 2>&1 >"$dir/a.plan"); then
        tools+=(installer) checkers+=(plancheck) plana=$dir/a.plan
        note="put in place by install and by installer"
    else
        note="put in place by install; not by installer, ${why#"$stage": }"
    fi
    sources=$stage buildtools "$plana" "$dir/b.plan" "${tools[@]}" "${checkers[@]}" ||
        { failed=1; continue; }
    for tool in "${tools[@]}"; do
        tool=${tool%_tool}
        work=$dir/$tool
        mkdir "$work"
        check "$name" "$stage" >"$work/after"
        checker=homecheck
        [ "$tool" = installer ] && checker=plancheck
        verdicts "$scratch/build/bin/$checker" "$stage" "$work" "$name" >>"$work/after"
        installin "$work" "$tool" "$stage"
        # installer opens its home, plan B makes it: only install gives it the stage's mode
        depth=1
        [ "$tool" = install ] && depth=0
        same "$name: the tree $tool left" "$(tree "$stage" "$depth")" \
            "$(tree "$work/root" "$depth")"
        samebytes "$stage" "$work/root"
        same "$name: the names of one file that $tool left" "$(hardlinks "$stage")" \
            "$(hardlinks "$work/root")"
        same "$name: what the programs installed by $tool say" "$(said "$name" "$stage")" \
            "$(cat "$work/after.out")"
        same "$name: the verdicts on the tree $tool left" "$(wanted "$checker" "$name")" \
            "$(cat "$work/verdicts")"
    done
    echo "$name ($(grep -c . "$dir/b.plan") lines of plan B," \
        "$(cd "$stage" && find . | wc -l) paths): $note"
done

[ "$failed" -eq 0 ] && echo "each package put in place as staged, its programs run, its tree checked"
exit "$failed"
