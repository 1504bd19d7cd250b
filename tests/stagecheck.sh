# shellcheck shell=bash
# Sourced by the tests that put a staged tree in place from its scanned plans: builds the tools with
# the plans, runs them in the sandbox (tests/sandbox.sh) and compares what they left with the stage.
# The caller sets src (the source tree), scratch (its scratch directory) and failed=0.
# shellcheck disable=SC2034,SC2154  # failed, src and scratch: the caller's variables

# same WHAT WANT GOT: a difference is shown and fails the test.
same() {
    if [ "$2" != "$3" ]; then
        echo "$1 differs (< wanted, > got):" >&2
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | grep '^[<>]' >&2 || true
        failed=1
    fi
}

# tree DIR MINDEPTH: each path below DIR with its type, mode, owner and group, a file's size and a
# link's target.
tree() {
    (cd "$1" && find . -mindepth "$2" \( -type d -printf '%y %#m %U:%G %p\n' \) -o \
        \( -type l -printf '%y %U:%G %p -> %l\n' \) -o -printf '%y %#m %U:%G %s %p\n' |
        LC_ALL=C sort)
}

# hardlinks DIR: each further name of a file in DIR, in the byte order of the paths, with the first
# of its names and its link count.
hardlinks() {
    (cd "$1" && find . -type f -links +1 -printf '%i %n %p\n' | LC_ALL=C sort -k3 |
        awk '{ path = $0; sub(/^[^ ]+ [^ ]+ /, "", path)
               if ($1 in first) print path " = " first[$1] " (" $2 " names)"; else first[$1] = path }')
}

# samebytes STAGE DIR: every file of the stage has its bytes in DIR.
samebytes() {
    local path
    while IFS= read -r -d '' path; do
        cmp "$1/$path" "$2/$path" >&2 || failed=1
    done < <(cd "$1" && find . -type f -print0)
}

# buildtools PLAN_A PLAN_B TARGET...: the tools of the plans in $scratch/build, with this build's
# compiler and flags (CXX, CXXFLAGS), warnings as errors; a scanned plan gives plangen nothing to
# warn of either. The checkers record the sizes and digests of the files in $sources, if set.
buildtools() {
    local plana=$1 planb=$2
    shift 2
    if ! cmake -S "$src" -B "$scratch/build" -DPLAN_A="$plana" -DPLAN_B="$planb" \
        -DPLAN_SOURCES="${sources:-}" -DHOMEDIR=/usr/local -DWARNINGS_AS_ERRORS=ON \
        >"$scratch/build.log" 2>&1 ||
        ! cmake --build "$scratch/build" --target "$@" -j "$(nproc)" >"$scratch/build.log" 2>&1
    then
        cat "$scratch/build.log" >&2
        return 1
    fi
    if grep -F -e "$plana:" -e "$planb:" "$scratch/build.log" >&2; then
        failed=1
    fi
}

# installin WORK TOOL STAGE: the tool run twice from STAGE in the sandbox, the second time over
# what the first put in place, as an upgrade does; WORK/between and WORK/after, when the caller has
# written them, are shell run in the sandbox between the runs and after them. Each run must succeed
# without a word.
installin() {
    local work=$1 tool=$2 n
    mkdir -p "$work/src"
    printf 'size=64m runs=2 start=%q\n' "$3" >"$work/opts"
    "$src/tests/sandbox.sh" "$work" "$scratch/build/bin/$tool"
    for n in 1 2; do
        same "$tool's run $n: status, stdout and stderr" 0 \
            "$(cat "$work/$n.rc" "$work/$n.out" "$work/$n.err")"
    done
}
