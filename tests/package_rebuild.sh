#!/usr/bin/env bash
# Debian's own packages unpacked with dpkg-deb -R and built again by scripts/package --stage: each is
# Debian's package in its control fields (Installed-Size too), the bytes of its control area, its
# entries with their times, and draws no lintian tag Debian's does not. python3-yaml's tree is packaged
# anew from a control file and a postinst of the maintainer's. In the sandbox of tests/apt_sandbox.sh
# apt installs the new python3-yaml where python3 is not, then the rebuilt packages; their programs
# run, tzdata's question answered by a preseed, and purge leaves nothing. Usage: package_rebuild.sh SOURCE_DIR
set -euo pipefail
src=$1
packages=(bzip2 python3-yaml libjson-perl tzdata at)

if [ -z "${PACKAGE_REBUILD_SCRATCH:-}" ]; then
    skip() {
        [ "${CI:-}" = true ] && { echo "$1" >&2; exit 1; }
        echo "skipped: $1"
        exit 77
    }
    missing=
    for tool in apt-get dpkg-scanpackages dpkg-deb unshare lintian debconf-set-selections; do
        command -v "$tool" >/dev/null || missing+=" $tool"
    done
    [ "$(id -u)" -eq 0 ] || missing+=" root (for the mount namespace and the owners of the trees)"
    [ -z "$missing" ] || skip "missing$missing"
    scratch=$(mktemp -d /tmp/package-rebuild.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    chmod 0755 "$scratch"
    mkdir "$scratch/debian" "$scratch/unpacked" "$scratch/repo" "$scratch/built" "$scratch/new"
    # python3 too, for apt to pull in where the new python3-yaml needs it
    download() { (cd "$scratch/debian" && apt-get download "${packages[@]}" python3); }
    if ! download >"$scratch/download.log" 2>&1; then
        # the machine's lists of packages may be missing or old
        apt-get update -qq >>"$scratch/download.log" 2>&1 || true
        download >>"$scratch/download.log" 2>&1 ||
            skip "the package archive cannot be reached: $(grep -m 1 '^E:' "$scratch/download.log")"
    fi
    mv "$scratch"/debian/python3_*.deb "$scratch/repo"

    failed=0
    same() {
        if [ "$2" != "$3" ]; then
            echo "$1 (< Debian's or wanted, > got):" >&2
            diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | grep '^[<>]' >&2 || true
            failed=1
        fi
    }
    tags() { lintian --pedantic --display-info "$1" 2>/dev/null | awk '/^[EWIPX]: / { print $3 }' | sort -u; }
    # lintian's tags of the package built that Debian's own does not draw, but those that EXCEPT names
    extratags() {
        local extra
        extra=$(comm -13 <(tags "$2") <(tags "$3") | grep -vx -e "${except:-}" || true)
        [ -z "$extra" ] || {
            echo "$1: lintian finds in the package built what it does not in Debian's:" >&2
            lintian --pedantic --display-info "$3" 2>/dev/null | grep -F -f <(echo "$extra") >&2
            failed=1
        }
    }
    # the control area: each file's name and mode, then its bytes
    area() { (cd "$1" && find . -type f -printf '%m %P\n' | LC_ALL=C sort); }
    # The entries of the data archive; dpkg-deb -R keeps no directory's time. A further name of a
    # file is a hard link in both.
    entries() {
        dpkg-deb -c "$1" | awk '
            $1 ~ /^d/ { $4 = "-"; $5 = "-" }
            { $1 = $1; print }'
    }
    for name in "${packages[@]}"; do
        deb=$(echo "$scratch/debian/${name}"_*.deb)
        dpkg-deb -R "$deb" "$scratch/unpacked/$name"
        "$src/scripts/package" --stage "$scratch/unpacked/$name" "$scratch/repo/$name.deb" >"$scratch/$name.log" 2>&1 ||
            { cat "$scratch/$name.log" >&2; failed=1; continue; }
        built=$scratch/repo/$name.deb
        dpkg-deb -e "$deb" "$scratch/built/$name.debian"
        dpkg-deb -e "$built" "$scratch/built/$name.built"
        same "$name's control fields" "$(cat "$scratch/built/$name.debian/control")" \
            "$(cat "$scratch/built/$name.built/control")"
        same "$name's control area" "$(area "$scratch/built/$name.debian")" "$(area "$scratch/built/$name.built")"
        while read -r _ file; do
            cmp "$scratch/built/$name.debian/$file" "$scratch/built/$name.built/$file" >&2 || failed=1
        done < <(area "$scratch/built/$name.debian")
        same "$name's entries" "$(entries "$deb")" "$(entries "$built")"
        extratags "$name" "$deb" "$built"
    done

    # New software: python3-yaml's tree without a control area, its fields and a postinst of the
    # maintainer's; a field that debian/control does not know; the dependencies the tools find.
    dpkg-deb -x "$scratch"/debian/python3-yaml_*.deb "$scratch/new/stage"
    cat >"$scratch/new/control" <<'EOF'
Package: python3-yaml
Source: pyyaml
Version: 6.0-3+harbour1
Maintainer: Harbour Folk <folk@harbour.invalid>
Section: python
Priority: optional
Multi-Arch: allowed
Provides: python3-yaml-harbour
X-Harbour-Build: 7
Homepage: https://github.com/yaml/pyyaml
Depends: ${shlibs:Depends}, ${misc:Depends}, ${python3:Depends}
Description: YAML parser and emitter for Python3
 PyYAML, built again for the harbour's machines.
 .
 It keeps Debian's files.
EOF
    mkdir "$scratch/new/scripts"
    printf '#!/bin/sh\nset -e\n# the harbour'"'"'s own step\n#DEBHELPER#\nexit 0\n' >"$scratch/new/scripts/postinst"
    new=$scratch/new/python3-yaml.deb
    "$src/scripts/package" --stage "$scratch/new/stage" --home / --control "$scratch/new/control" \
        --scripts "$scratch/new/scripts" "$new" >"$scratch/new/out" 2>"$scratch/new/err" ||
        { cat "$scratch/new/out" "$scratch/new/err" >&2; exit 1; }
    doc=/usr/share/doc/python3-yaml
    same "stderr of the new python3-yaml" "scripts/package: $doc/copyright is plan B's own: the generated copyright is not used
scripts/package: $doc/changelog.Debian.gz is plan B's own: the generated changelog is not used
scripts/package: $doc/changelog.Debian.gz is plan B's own, its top entry 6.0-3: an entry for 6.0-3+harbour1 is added" \
        "$(cat "$scratch/new/err")"
    depends=$(dpkg-deb -f "$new" Depends)
    same "the new python3-yaml's control" "Package: python3-yaml
Source: pyyaml
Version: 6.0-3+harbour1
Architecture: $(dpkg --print-architecture)
Maintainer: Harbour Folk <folk@harbour.invalid>
Installed-Size: $(dpkg-deb -f "$scratch"/debian/python3-yaml_*.deb Installed-Size)
Depends: DEPENDS
Provides: python3-yaml-harbour
Section: python
Priority: optional
Multi-Arch: allowed
Homepage: https://github.com/yaml/pyyaml
Description: YAML parser and emitter for Python3
 PyYAML, built again for the harbour's machines.
 .
 It keeps Debian's files.
X-Harbour-Build: 7" "$(dpkg-deb -f "$new" | sed "s/^Depends: .*/Depends: DEPENDS/")"
    same "the packages the new python3-yaml depends on" "libc6 libyaml-0-2 python3 python3:any" \
        "$(tr ',|' '\n' <<<"$depends" | awk '{ print $1 }' | sort -u | tr '\n' ' ' | sed 's/ $//')"
    dpkg-deb -e "$new" "$scratch/new/area"
    # debhelper's steps in place of the mark: python3's byte compiling
    grep -q '#DEBHELPER#' "$scratch/new/area/postinst" && { echo "the postinst keeps #DEBHELPER#" >&2; failed=1; }
    ends() { head -n 3 "$1" && tail -n 1 "$1"; }
    same "the new postinst's own lines" "$(ends "$scratch/new/scripts/postinst")" "$(ends "$scratch/new/area/postinst")"
    grep -q '^[[:space:]]*py3compile -p python3-yaml' "$scratch/new/area/postinst" ||
        { echo "the postinst does not compile the package's modules" >&2; failed=1; }
    dpkg-deb -x "$new" "$scratch/new/root"
    same "the new changelog's top entry" "pyyaml (6.0-3+harbour1) unstable; urgency=medium

  * Built by installtools' scripts/package from plan B, its home /.

 -- Harbour Folk <folk@harbour.invalid>  $(date -u -R -d "@$(git -C "$src" log -1 --format=%ct)")

pyyaml (6.0-3) unstable; urgency=medium" "$(gzip -dc "$scratch/new/root$doc/changelog.Debian.gz" | head -n 7)"
    # the harbour's own field is none that lintian knows
    except=unknown-field extratags python3-yaml "$(echo "$scratch"/debian/python3-yaml_*.deb)" "$new"
    [ "$failed" -eq 0 ] || exit 1

    (cd "$scratch/repo" && dpkg-scanpackages . 2>/dev/null >Packages)
    status=0
    PACKAGE_REBUILD_SCRATCH=$scratch unshare -m --propagation private "$0" "$@" || status=$?
    [ "$status" -ne 0 ] || echo "${#packages[@]} of Debian's packages built again, the same in every field, file and time, and installed, run and purged; python3-yaml packaged anew"
    exit "$status"
fi

scratch=$PACKAGE_REBUILD_SCRATCH
# shellcheck source=tests/apt_sandbox.sh
. "$(dirname "$0")/apt_sandbox.sh"
sandbox "$scratch" "$scratch/repo"
failed=0
apt update
# the machine's own packages of these names leave, in the sandbox only; apt brings what they leave
# missing
leave() {
    # shellcheck disable=SC2046
    dpkg --purge --force-depends $(dpkg-query -W -f '${Package} ${db:Status-Status}\n' "$@" 2>/dev/null |
        awk '$2 != "not-installed" { print $1 }') >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; exit 1; }
}
# the new python3-yaml where python3 is not, nor what needs it: apt brings python3
apt purge python3
apt install --no-install-recommends "$scratch/new/python3-yaml.deb"
same "python3 with the new python3-yaml" "install ok installed" "$(dpkg-query -W -f '${Status}' python3 2>&1)"
same "yaml in python3" "knot: reef" "$(python3 -c 'import yaml; print(yaml.safe_dump({"knot": "reef"}), end="")' 2>&1)"
leave "${packages[@]}"

# the paths of a package's tree, and those that are there before it
paths() { (cd "$scratch/unpacked/$1" && find . -mindepth 1 ! -path './DEBIAN*' -printf '%P\n' | sort); }
declare -A there
for name in "${packages[@]}"; do
    while read -r path; do
        [ ! -e "/$path" ] && [ ! -L "/$path" ] || there[$path]=1
    done < <(paths "$name")
done
printf '%s\n' "tzdata tzdata/Areas select Europe" "tzdata tzdata/Zones/Europe select Berlin" | debconf-set-selections
apt install --no-install-recommends "${packages[@]}"
runs=(
    bzip2 "printf 'reef\\n' | bzip2 | bzcat" "reef"
    python3-yaml "python3 -c 'import yaml; print(yaml.safe_load(\"knot: reef\"))'" "{'knot': 'reef'}"
    libjson-perl "perl -MJSON -e 'print encode_json({knot => \"reef\"}), \"\\n\"'" '{"knot":"reef"}'
    tzdata "cat /etc/timezone; TZ=Europe/Berlin date -d @0 +%Z" "Europe/Berlin
CET"
    at "at -V 2>&1 | head -n 1" "at version 3.2.5"
)
for ((i = 0; i < ${#runs[@]}; i += 3)); do
    same "${runs[i]}: ${runs[i + 1]}" "${runs[i + 2]}" "$(bash -c "${runs[i + 1]}" 2>&1)"
done
dpkg --purge --force-depends "${packages[@]}" >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; failed=1; }
for name in "${packages[@]}"; do
    left=
    while read -r path; do
        if [ -z "${there[$path]:-}" ] && { [ -e "/$path" ] || [ -L "/$path" ]; }; then left+="/$path"$'\n'; fi
    done < <(paths "$name")
    same "what is left of $name" "" "$left"
    same "dpkg's status of $name" "" "$(dpkg-query -W -f '${db:Status-Status}' "$name" 2>/dev/null | grep -v '^not-installed$')"
done
exit "$failed"
