#!/usr/bin/env bash
# One table of homes through every tool that takes one (cmake's HOMEDIR, planscan --home,
# scripts/package --home, scripts/try --home), each with the same answer and message; then --own
# in both forms through planscan and scripts/package. Usage: home_rule.sh SOURCE_DIR PLANSCAN
set -uo pipefail
src=$1
planscan=$2
scratch=$(mktemp -d /tmp/home_rule.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0
mkdir -p "$scratch/stage/share/doc" "$scratch/stage/etc/x"

# same WHAT WANT GOT
same() {
    if [ "$2" != "$3" ]; then
        printf '%s differs:\n  wanted: %s\n  got:    %s\n' "$1" "$2" "$3" >&2
        failed=1
    fi
}

# Each row: a home, and what is wrong with it ("" for a sound one).
plain="is not a plain absolute path (no '.', '..', '//' or trailing '/')"
homes=(
    / ""
    /usr/local ""
    /opt/tally ""
    /opt/a.b ""
    /opt/..x ""
    /opt/x. ""
    /usr/local/ "$plain"
    /usr//local "$plain"
    /usr/./local "$plain"
    /usr/../etc "$plain"
    /. "$plain"
    /.. "$plain"
    // "$plain"
    /opt/x/.. "$plain"
    usr/local "is not an absolute path"
    ./usr "is not an absolute path"
)
# argerror TOOL WHAT: the argument error of a tool, as GNU tools write it.
argerror() { printf "%s: %s\nTry '%s --help'." "$1" "$2" "$1"; }

for ((i = 0; i < ${#homes[@]}; i += 2)); do
    home=${homes[i]} why=${homes[i + 1]}
    refused="home '$home' $why"

    # cmake: the message of its error, which it wraps, joined again
    cmake -S "$src" -B "$scratch/build" -DHOMEDIR="$home" >"$scratch/out" 2>"$scratch/err"
    status=$?
    got=$(sed -n '/^CMake Error/,/^$/{/^CMake Error/d; /^$/d; s/^  //; p}' "$scratch/err" | paste -sd ' ')
    if [ -z "$why" ]; then
        same "cmake -DHOMEDIR=$home" "0 " "$status $got"
    else
        same "cmake -DHOMEDIR=$home" "1 HOMEDIR: $refused" "$status $got"
    fi

    # planscan: a sound home scans the stage, its own unless other packages share it
    got=$("$planscan" --no-digests --home "$home" "$scratch/stage" 2>&1 >"$scratch/plan")
    status=$?
    if [ -z "$why" ]; then
        own=yes
        case $home in / | /usr | /usr/local) own=no ;; esac
        grep -qx ownhome "$scratch/plan" && got+=yes || got+=no
        same "planscan --home $home" "0 $own" "$status $got"
    else
        same "planscan --home $home" "2 $(argerror planscan "$refused")" "$status $got"
    fi

    # scripts/package: a sound home goes on to the maintainer, which is checked after it
    got=$("$src/scripts/package" --home "$home" --maintainer nobody "$scratch/out.deb" 2>&1)
    status=$?
    [ -z "$why" ] || want=$(argerror scripts/package "$refused")
    [ -n "$why" ] ||
        want=$(argerror scripts/package "the maintainer must read 'NAME <MAIL>', got \"nobody\"")
    same "scripts/package --home $home" "2 $want" "$status $got"

    # scripts/try: a sound home goes on to the directory, which is checked after it
    got=$("$src/scripts/try" --home "$home" -C "$scratch/none" true 2>&1)
    status=$?
    [ -z "$why" ] || want=$(argerror scripts/try "$refused")
    [ -n "$why" ] || want=$(argerror scripts/try "'$scratch/none' is not a directory")
    same "scripts/try --home $home" "2 $want" "$status $got"
done

# --own: a home, the directory as given, and its path below the home, or what is wrong with it.
below="name a directory below it, absolute or relative to it"
owns=(
    /usr/local share/doc share/doc ""
    /usr/local /usr/local/share/doc share/doc ""
    / etc/x etc/x ""
    / /etc/x etc/x ""
    /usr/local /usr/share/doc "" "is not below the home '/usr/local': $below"
    /usr/local /usr/localx "" "is not below the home '/usr/local': $below"
    /usr/local share/./doc "" "is not a relative path of plain names"
    /usr/local ../share "" "is not a relative path of plain names"
    /usr/local /usr/local/share/../doc "" "is not an absolute path of plain names"
)
for ((i = 0; i < ${#owns[@]}; i += 4)); do
    home=${owns[i]} dir=${owns[i + 1]} path=${owns[i + 2]} why=${owns[i + 3]}
    got=$("$planscan" --no-digests --home "$home" --own "$dir" "$scratch/stage" 2>&1 >"$scratch/plan")
    status=$?
    if [ -z "$why" ]; then
        got+=$(sed -n 's/^ownsubdir  *//p' "$scratch/plan")
        same "planscan --home $home --own $dir" "0 $path" "$status $got"
    else
        same "planscan --home $home --own $dir" "2 $(argerror planscan "--own '$dir' $why")" "$status $got"
    fi
    got=$("$src/scripts/package" --home "$home" --own "$dir" --maintainer nobody "$scratch/out.deb" 2>&1)
    status=$?
    [ -z "$why" ] || want=$(argerror scripts/package "--own '$dir' $why")
    [ -n "$why" ] ||
        want=$(argerror scripts/package "the maintainer must read 'NAME <MAIL>', got \"nobody\"")
    same "scripts/package --home $home --own $dir" "2 $want" "$status $got"
done

[ "$failed" -eq 0 ] && echo "$((${#homes[@]} / 2)) homes and $((${#owns[@]} / 4)) --own rows, each tool alike"
exit "$failed"
