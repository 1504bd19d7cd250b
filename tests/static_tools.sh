#!/usr/bin/env bash
# Built with STATIC_TOOLS=ON, the installing tools and the checkers need no dynamic loader and no
# shared library (libcrypto included): each pair installs and checks the sample in a root of its
# own that holds nothing but the tool and the sample. Usage: static_tools.sh SOURCE_DIR
set -uo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
for tool in readelf unshare sha256sum; do
    command -v "$tool" >/dev/null || cannot "$tool is missing"
done
[ "$(id -u)" -eq 0 ] || cannot "needs root (a root of the tools' own)"

scratch=$(mktemp -d /tmp/static_tools.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0
tools=(installer install plancheck homecheck)
if ! cmake -S "$src" -B "$scratch/build" -DSTATIC_TOOLS=ON -DPLAN_SOURCES="$src/sample" \
    -DWARNINGS_AS_ERRORS=ON >"$scratch/build.log" 2>&1 ||
    ! cmake --build "$scratch/build" --target installer install_tool plancheck homecheck \
        -j "$(nproc)" >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log" >&2
    exit 1
fi

# no program header that names a loader, no shared library needed
for tool in "${tools[@]}"; do
    elf=$scratch/build/bin/$tool
    same "$tool's loader and shared libraries" "" \
        "$(readelf -lW "$elf" | grep -F 'INTERP'; readelf -dW "$elf" | grep -F '(NEEDED)')"
done

# runs ROOT COMMAND...: COMMAND in ROOT as its root, started in /src, in a namespace of its own;
# its status, then what it printed
runs() {
    local root=$1
    shift
    unshare -m --propagation private --root="$root" --wd=/src "$@" 2>&1
    echo "status $?"
}

# Each row: the installing tool, its checker, a program of its plan, and the directories the root
# holds before the install (plan A's installer opens its two, install makes its home).
for row in "installer plancheck gantry usr/local/bin usr/local/man" "install homecheck bollard usr"; do
    read -r installer checker program dirs <<<"$row"
    root=$scratch/root-$checker
    mkdir -p "$root/src" "$root/tools"
    (cd "$root" && for dir in $dirs; do mkdir -p "$dir"; done)
    cp -p "$src/sample/"* "$root/src/"
    cp "$scratch/build/bin/$installer" "$scratch/build/bin/$checker" "$root/tools/"
    same "$installer in a root of nothing else" "status 0" "$(runs "$root" "/tools/$installer")"
    same "$checker after the install" "status 0" "$(runs "$root" "/tools/$checker")"
    plan=$(sha256sum <"$src/sample/$program" | cut -d' ' -f1)
    printf x | dd of="$root/usr/local/bin/$program" bs=1 conv=notrunc status=none
    found=$(sha256sum <"$root/usr/local/bin/$program" | cut -d' ' -f1)
    same "$checker after a changed byte" "/usr/local/bin/$program: digest (plan $plan, found $found)
status 1" "$(runs "$root" "/tools/$checker")"
done

[ "$failed" -eq 0 ] && echo "the static tools install and check in a root of their own"
exit "$failed"
