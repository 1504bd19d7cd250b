#!/usr/bin/env bash
# Builds homecheck with PLAN_SOURCES whose names hold ":", "$", "#", "%", a blank and a backslash,
# under Unix Makefiles and Ninja: it builds, a second build compiles nothing, and a changed source
# is recorded again. Usage: plansources_build.sh SOURCE_DIR
set -uo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"

command -v ninja >/dev/null || cannot "ninja is missing (ninja-build)"

scratch=$(mktemp -d /tmp/plansources.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0
# shellcheck disable=SC2016  # the names as they are, a "$" among them
names=('Text::CSV.3pm' 'd$ollar' 'h#ash' 'p%ct' 'a b' 'back\slash' 'all :$#% \x')

# The sources, the plan and a home that holds them as the plan says.
makesources() {
    local n quoted
    mkdir -p "$scratch/src/man" "$scratch/home/man"
    chmod 0755 "$scratch/home" "$scratch/home/man"
    {
        echo "makehome -1 -1 0755"
        echo "makesubdir man -1 -1 0755"
    } >"$scratch/plan.b"
    for n in "${names[@]}"; do
        printf '%s\n' "$n" >"$scratch/src/man/$n"
        cp "$scratch/src/man/$n" "$scratch/home/man/$n"
        chmod 0644 "$scratch/home/man/$n"
        quoted=${n//\\/\\\\}
        printf 'copyinto man "%s" -1 -1 0644 < "man/%s"\n' "$quoted" "$quoted" >>"$scratch/plan.b"
    done
}

# build GENERATOR DIR WHAT: builds homecheck, its output in DIR/WHAT.log; false when it fails.
build() {
    cmake --build "$2" --target homecheck -j "$(nproc)" >"$2/$3.log" 2>&1 ||
        { echo "$1: the $3 build fails:" >&2; tail -5 "$2/$3.log" >&2; failed=1; return 1; }
}

# compiled DIR WHAT: the lines of the build's log that record the sums or compile.
compiled() { grep -E 'Recording the sizes|Building CXX' "$1/$2.log"; }

generator() {
    local g=$1 dir=$scratch/build-${1%% *} got
    cmake -G "$g" -S "$src" -B "$dir" -DPLAN_B="$scratch/plan.b" -DPLAN_SOURCES="$scratch/src" \
        -DHOMEDIR="$scratch/home" >"$scratch/configure.log" 2>&1 ||
        { echo "$g: cmake fails:" >&2; tail -5 "$scratch/configure.log" >&2; failed=1; return; }
    build "$g" "$dir" first || return
    got=$("$dir/bin/homecheck" 2>&1; echo "status $?")
    [ "$got" = "status 0" ] || { echo "$g: homecheck on the home: $got" >&2; failed=1; }
    build "$g" "$dir" second || return
    if compiled "$dir" second >/dev/null; then
        echo "$g: a second build compiles again:" >&2
        compiled "$dir" second >&2
        failed=1
    fi
    # a changed source is read again, and the home no longer holds it
    printf 'changed\n' >>"$scratch/src/man/h#ash"
    build "$g" "$dir" third || return
    compiled "$dir" third | grep -q 'Recording the sizes' ||
        { echo "$g: a changed source is not recorded again" >&2; failed=1; }
    got=$("$dir/bin/homecheck" 2>&1; echo "status $?")
    [ "$got" = "$scratch/home/man/h#ash: size (plan 14, found 6)
status 1" ] || { echo "$g: homecheck after the change: $got" >&2; failed=1; }
    cp "$scratch/home/man/h#ash" "$scratch/src/man/h#ash"
}

# A plan that planscan wrote carries the sizes and digests: its checker needs no PLAN_SOURCES, and
# with them a source that no longer has the plan's digest stops the build at the copy's line.
carried() {
    local dir=$scratch/build-carried got
    cmake --build "$scratch/build-Unix" --target planscan >"$scratch/planscan.log" 2>&1 ||
        { tail -5 "$scratch/planscan.log" >&2; failed=1; return; }
    "$scratch/build-Unix/bin/planscan" "$scratch/src" >"$scratch/carried.b" 2>/dev/null
    cmake -S "$src" -B "$dir" -DPLAN_B="$scratch/carried.b" -DHOMEDIR="$scratch/home" \
        >"$scratch/configure.log" 2>&1 || { tail -5 "$scratch/configure.log" >&2; failed=1; return; }
    build carried "$dir" first || return
    printf 'changed\n' >>"$scratch/home/man/h#ash"
    got=$("$dir/bin/homecheck" 2>&1; echo "status $?")
    [ "$got" = "$scratch/home/man/h#ash: size (plan 6, found 14)
status 1" ] || { echo "the plan's own sums: homecheck after the change: $got" >&2; failed=1; }
    cp "$scratch/home/man/h#ash" "$scratch/src/man/h#ash"
    cmake -S "$src" -B "$dir" -DPLAN_SOURCES="$scratch/src" >"$scratch/configure.log" 2>&1 ||
        { tail -5 "$scratch/configure.log" >&2; failed=1; return; }
    if cmake --build "$dir" --target homecheck >"$dir/differ.log" 2>&1; then
        echo "a source that differs from the plan's digest was built" >&2
        failed=1
    fi
    grep -q "^$scratch/carried.b:9: source 'man/h#ash' in '$scratch/src' is size=14 sha256=[0-9a-f]\{64\}, not the plan's size=6 sha256=[0-9a-f]\{64\}$" "$dir/differ.log" ||
        { echo "no clear message for a source that differs from the plan:" >&2; tail -5 "$dir/differ.log" >&2; failed=1; }
}

makesources
generator "Unix Makefiles"
generator Ninja
carried
[ "$failed" -eq 0 ] && echo "built under both generators, again only when a source changed; a plan's own sums"
exit "$failed"
