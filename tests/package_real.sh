#!/usr/bin/env bash
# Rebuilds real Debian packages with scripts/package from their unpacked trees (--stage, through planscan) and
# holds them against Debian's own: lintian's tags, then apt-get install, run and purge in the sandbox of
# tests/apt_sandbox.sh, every path as in Debian's package. Usage: package_real.sh SOURCE_DIR
set -euo pipefail
src=$1

# hello: one name in 42 translations; liblzo2-2: a shared library and its soname link, run through
# lzop; at: set-id daemon:daemon, a spool tree of daemon's, conffiles in /etc, links
packages=(hello liblzo2-2 lzop at)
# package, command, what it prints
runs=(
    hello "LANGUAGE=de LC_ALL=C.UTF-8 hello" "Hallo, Welt!"
    lzop "printf 'reef\\n' | lzop | lzop -dc" "reef"
    liblzo2-2 "ldd /usr/bin/lzop | awk '\$1 == \"liblzo2.so.2\" { print \$3 }'" "/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)/liblzo2.so.2"
    at "at -V 2>&1 | head -n 1; atq" "at version 3.2.5"
)
# package, tag, why the rebuilt package may draw it and Debian's does not
exceptions=(
    liblzo2-2 symbols-file-missing-build-depends-package-field
    "Debian's symbols file names the package to build against (liblzo2-dev), which neither the tree nor the library says"
)

if [ -z "${PACKAGE_REAL_SCRATCH:-}" ]; then
    skip() {
        [ "${CI:-}" = true ] && { echo "$1" >&2; exit 1; }
        echo "skipped: $1"
        exit 77
    }
    missing=
    for tool in apt-get dpkg-scanpackages dpkg unshare lintian; do command -v "$tool" >/dev/null || missing+=" $tool"; done
    [ "$(id -u)" -eq 0 ] || missing+=" root (for the mount namespace and the owners of the trees)"
    [ -z "$missing" ] || skip "missing$missing"
    scratch=$(mktemp -d /tmp/package-real.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    chmod 0755 "$scratch"
    mkdir "$scratch/debian" "$scratch/stage" "$scratch/repo"
    if ! (cd "$scratch/debian" && apt-get download "${packages[@]}") >"$scratch/download.log" 2>&1; then
        # the machine's lists of packages may be missing or old
        apt-get update -qq >>"$scratch/download.log" 2>&1 || true
        (cd "$scratch/debian" && apt-get download "${packages[@]}") >>"$scratch/download.log" 2>&1 ||
            skip "the package archive cannot be reached: $(grep -m 1 '^E:' "$scratch/download.log")"
    fi

    failed=0
    tags() { lintian --pedantic --display-info "$1" 2>/dev/null | awk '/^[EWIPX]: / { print $3 }' | sort -u; }
    for name in "${packages[@]}"; do
        deb=$(echo "$scratch/debian/${name}"_*.deb)
        stage=$scratch/stage/$name
        dpkg-deb -x "$deb" "$stage"
        field() { dpkg-deb -f "$deb" "$1"; }
        homepage=$(field Homepage)
        # the control file's form of the description back to the script's: a synopsis, then the lines
        "$src/scripts/package" --stage "$stage" --home / --name "$name" --version "$(field Version)" \
            --description "$(field Description | sed '1!s/^ //; s/^\.$//')" --section "$(field Section)" \
            --priority "$(field Priority)" ${homepage:+--homepage "$homepage"} "$scratch/repo/$name.deb" \
            >"$scratch/$name.log" 2>&1 || { cat "$scratch/$name.log" >&2; failed=1; continue; }
        extra=$(comm -13 <(tags "$deb") <(tags "$scratch/repo/$name.deb"))
        for ((i = 0; i < ${#exceptions[@]}; i += 3)); do
            [ "${exceptions[i]}" != "$name" ] || extra=$(grep -vx -- "${exceptions[i + 1]}" <<<"$extra" || true)
        done
        if [ -n "$extra" ]; then
            echo "$name: lintian finds in the rebuilt package what it does not in Debian's:" >&2
            lintian --pedantic --display-info "$scratch/repo/$name.deb" 2>/dev/null | grep -F -f <(echo "$extra") >&2
            failed=1
        fi
    done
    # at once more with --no-start --no-enable: its postinst registers the service, disabled, and
    # starts nothing, where the build above enables and starts it
    services() { dpkg-deb -I "$1" postinst | grep -oE 'update-rc\.d atd [a-z-]+|invoke-rc\.d|deb-systemd-invoke' | sort -u; }
    at=$scratch/debian/$(cd "$scratch/debian" && echo at_*.deb)
    "$src/scripts/package" --stage "$scratch/stage/at" --home / --name at --version "$(dpkg-deb -f "$at" Version)" \
        --description "$(dpkg-deb -f "$at" Description | sed '1!s/^ //; s/^\.$//')" --no-start --no-enable \
        "$scratch/at-off.deb" >"$scratch/at-off.log" 2>&1 || { cat "$scratch/at-off.log" >&2; failed=1; }
    want="deb-systemd-invoke
invoke-rc.d
update-rc.d atd defaults"
    got=$(services "$scratch/repo/at.deb")
    [ "$got" = "$want" ] || { printf 'at, its services: want\n%s\ngot\n%s\n' "$want" "$got" >&2; failed=1; }
    got=$(services "$scratch/at-off.deb" 2>/dev/null || true)
    [ "$got" = "update-rc.d atd defaults-disabled" ] ||
        { printf 'at --no-start --no-enable, its services: want\nupdate-rc.d atd defaults-disabled\ngot\n%s\n' "$got" >&2; failed=1; }
    [ "$failed" -eq 0 ] || exit 1
    (cd "$scratch/repo" && dpkg-scanpackages . 2>/dev/null >Packages)

    # the sandbox must leave the machine's own files at the packages' paths, and its record of the
    # packages, as they were
    state() {
        local name
        for name in "${packages[@]}"; do
            dpkg-query -W -f '${Package} ${Version} ${db:Status-Status}\n' "$name" 2>&1 || true
            (cd "$scratch/stage/$name" && find . -mindepth 1 -printf '%P\n') | while read -r path; do
                stat -c '%F %a %U:%G %s %Y %n' "/$path" 2>&1 || true
            done
        done
    }
    before=$(state)
    status=0
    PACKAGE_REAL_SCRATCH=$scratch unshare -m --propagation private "$0" "$@" || status=$?
    after=$(state)
    if [ "$before" != "$after" ]; then
        echo "the machine's files or its record of the packages changed:" >&2
        diff <(echo "$before") <(echo "$after") >&2
        exit 1
    fi
    [ "$status" -ne 0 ] || echo "${#packages[@]} real packages rebuilt from their trees: no lintian tag Debian's lack, but the $((${#exceptions[@]} / 3)) listed; installed, run and purged through apt"
    exit "$status"
fi

scratch=$PACKAGE_REAL_SCRATCH
# shellcheck source=tests/apt_sandbox.sh
. "$(dirname "$0")/apt_sandbox.sh"
sandbox "$scratch" "$scratch/repo"
failed=0
# the paths of a package's tree, relative to its root
paths() { (cd "$scratch/stage/$1" && find . -mindepth 1 -printf '%P\n' | sort); }
# type, mode, owner, group and link target of a path, as it stands
entry() {
    local type
    type=$(stat -c '%F %a %U:%G' "$1")
    [ ! -L "$1" ] || type+=" -> $(readlink "$1")"
    echo "$type"
}

apt update
# a package that the machine has already goes first, in the sandbox only
for name in "${packages[@]}"; do
    ! dpkg-query -W -f '${db:Status-Status}\n' "$name" 2>/dev/null | grep -qx installed || apt purge "$name"
done
# dpkg leaves a directory that is there already as it is
declare -A there
for name in "${packages[@]}"; do
    while read -r path; do
        [ ! -e "/$path" ] && [ ! -L "/$path" ] || there[$path]=1
    done < <(paths "$name")
done

apt install --no-install-recommends "${packages[@]}"
for name in "${packages[@]}"; do
    want="" got=""
    while read -r path; do
        [ -z "${there[$path]:-}" ] || [ ! -d "$scratch/stage/$name/$path" ] || continue
        want+="$(entry "$scratch/stage/$name/$path") $path"$'\n'
        got+="$(entry "/$path" 2>&1) $path"$'\n'
        if [ -f "$scratch/stage/$name/$path" ] && [ ! -L "$scratch/stage/$name/$path" ]; then
            cmp "$scratch/stage/$name/$path" "/$path" >&2 || failed=1
        fi
    done < <(paths "$name")
    same "$name's installed paths" "$want" "$got"
    same "$name's paths in dpkg's record" "$(paths "$name" | sed 's|^|/|')" "$(dpkg -L "$name" | grep -vx '/\.' | sort)"
done
for ((i = 0; i < ${#runs[@]}; i += 3)); do
    same "${runs[i]}: ${runs[i + 1]}" "${runs[i + 2]}" "$(bash -c "${runs[i + 1]}" 2>&1)"
done
# at's tree has no maintainer scripts: debhelper's register its service, enabled in every runlevel
same "the links that enable atd" "/etc/rc0.d/K01atd -> ../init.d/atd
/etc/rc1.d/K01atd -> ../init.d/atd
/etc/rc2.d/S01atd -> ../init.d/atd
/etc/rc3.d/S01atd -> ../init.d/atd
/etc/rc4.d/S01atd -> ../init.d/atd
/etc/rc5.d/S01atd -> ../init.d/atd
/etc/rc6.d/K01atd -> ../init.d/atd
/etc/systemd/system/multi-user.target.wants/atd.service -> /lib/systemd/system/atd.service" \
    "$(find /etc/rc[0-6S].d /etc/systemd/system -name '*atd*' -printf '%p -> %l\n' 2>/dev/null | sort)"

apt purge "${packages[@]}"
for name in "${packages[@]}"; do
    left=
    while read -r path; do
        if [ -z "${there[$path]:-}" ] && { [ -e "/$path" ] || [ -L "/$path" ]; }; then left+="/$path"$'\n'; fi
    done < <(paths "$name")
    same "what is left of $name" "" "$left"
    same "dpkg's status of $name" "" "$(dpkg-query -W -f '${db:Status-Status}' "$name" 2>/dev/null | grep -v '^not-installed$')"
done
exit "$failed"
