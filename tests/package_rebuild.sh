#!/usr/bin/env bash
# Debian's own packages unpacked with dpkg-deb -R and built again by scripts/package --stage: each is
# Debian's .deb byte for byte, or shows its first differing member with the reason it cannot be.
# libjson-perl is built again with a version suffix and one file patched, and differs from Debian's
# in those alone. python3-yaml's tree is packaged anew from a control file and a postinst of the
# maintainer's. In the sandbox of tests/apt_sandbox.sh apt installs the new python3-yaml where python3
# is not, then rebuilt packages and the changed libjson-perl; their programs run, tzdata's question
# answered by a preseed, dpkg --verify finds the changed files whole, and purge leaves nothing.
# Usage: package_rebuild.sh SOURCE_DIR
set -euo pipefail
src=$1
# Each kind of package the rebuild must keep: a shared library with symbols and an ldconfig trigger
# (libyaml-0-2), plugins and private libraries (libsasl2-modules, gawk), Perl modules named with ::
# (libjson-perl), a Python module of a binary-only rebuild (python3-yaml), daemons with a unit and
# an init script (at, rsync), debconf's templates (tzdata), set-uid programs (at, passwd), hard links
# and directories of symbolic links (bzip2), a native package (netbase), and libraries this machine
# has not installed (htop, rsync, gawk), a changelog longer than a pipe holds (libc-bin), triggers and
# shlibs of the control area older than the package (ca-certificates, libbz2-1.0), and a doc directory
# that is a link to another package's (openssh-server).
rebuilt=(libyaml-0-2 libsasl2-modules gawk libjson-perl python3-yaml at rsync tzdata passwd bzip2 netbase htop
    libc-bin ca-certificates libbz2-1.0 openssh-server)
# those that apt installs, runs and purges
packages=(bzip2 python3-yaml libjson-perl tzdata at)
# A package that cannot be Debian's bytes, with the reason; none of those above.
declare -A unlike=()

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
    mkdir "$scratch/debian" "$scratch/unpacked" "$scratch/rebuilt" "$scratch/repo" "$scratch/new" "$scratch/changed"
    # python3 too, for apt to pull in where the new python3-yaml needs it
    download() { (cd "$scratch/debian" && apt-get download "${rebuilt[@]}" python3); }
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
    # each entry of an archive member, as tar lists it: mode, owners, size, time to the second, name
    listing() { tar -tvv --full-time -f "$1" | awk '{ $1 = $1; print }'; }
    # The first member of Debian's package that the one built does not have the same: its name, then
    # the first entry whose header or bytes differ, or the member's own header.
    firstdiff() {
        local deb=$1 built=$2 dir member entry
        dir=$(mktemp -d "$scratch/cmp.XXXXXX")
        mkdir "$dir/debian" "$dir/built"
        (cd "$dir/debian" && ar x "$deb") && (cd "$dir/built" && ar x "$built")
        same "the members" "$(ar t "$deb")" "$(ar t "$built")"
        for member in $(ar t "$deb"); do
            if cmp -s "$dir/debian/$member" "$dir/built/$member"; then
                [ "$(ar tv "$deb" "$member")" = "$(ar tv "$built" "$member")" ] || {
                    echo "$member, its header in the ar archive:"
                    diff <(ar tv "$deb" "$member") <(ar tv "$built" "$member") | grep '^[<>]'
                    break
                }
                continue
            fi
            echo "$member:"
            case $member in
            *.tar*)
                if [ "$(listing "$dir/debian/$member")" != "$(listing "$dir/built/$member")" ]; then
                    diff <(listing "$dir/debian/$member") <(listing "$dir/built/$member") | grep -m 2 '^[<>]'
                else
                    mkdir "$dir/debian/x" "$dir/built/x"
                    tar -xf "$dir/debian/$member" -C "$dir/debian/x" && tar -xf "$dir/built/$member" -C "$dir/built/x"
                    while IFS= read -r -d '' entry; do
                        cmp -s "$dir/debian/x/$entry" "$dir/built/x/$entry" || { echo "the bytes of $entry"; break; }
                    done < <(cd "$dir/debian/x" && find . -type f -print0 | LC_ALL=C sort -z)
                fi ;;
            *) cmp "$dir/debian/$member" "$dir/built/$member" || true ;;
            esac
            break
        done
        rm -rf "$dir"
    }
    # the stderr line of a rebuild that says what dated it
    dated() { grep -F "the package's date is" "$scratch/$1.err" || true; }
    results=
    for name in "${rebuilt[@]}"; do
        deb=$(echo "$scratch/debian/${name}"_*.deb)
        dpkg-deb -R "$deb" "$scratch/unpacked/$name"
        built=$scratch/rebuilt/$name.deb
        "$src/scripts/package" --cache "$scratch/cache" --stage "$scratch/unpacked/$name" "$built" >"$scratch/$name.out" 2>"$scratch/$name.err" ||
            { cat "$scratch/$name.out" "$scratch/$name.err" >&2; failed=1; results+="$name: not built"$'\n'; continue; }
        if cmp "$deb" "$built" >"$scratch/$name.cmp"; then
            [ -z "${unlike[$name]:-}" ] || { echo "$name is Debian's bytes: its reason in unlike is gone" >&2; failed=1; }
            results+="$name: identical"$'\n'
            continue
        fi
        first=$(firstdiff "$deb" "$built")
        results+="$name: differs in ${first%%$'\n'*} ${unlike[$name]:-(no reason documented)}"$'\n'
        [ -n "${unlike[$name]:-}" ] || {
            printf '%s is not the same file as Debian'"'"'s %s (%s); the first difference, in %s\n' \
                "$built" "${deb##*/}" "$(cat "$scratch/$name.cmp")" "$first" >&2
            failed=1
        }
    done
    # a binary-only rebuild by its own entry, a native package by changelog.gz, another by
    # changelog.Debian.gz
    same "the date of python3-yaml" "scripts/package: the package's date is Tue, 31 Jan 2023 07:17:41 +0000, of the top entry of /usr/share/doc/python3-yaml/changelog.Debian.amd64.gz" \
        "$(dated python3-yaml)"
    same "the date of netbase" "scripts/package: the package's date is Tue, 18 Oct 2022 06:45:44 +0000, of the top entry of /usr/share/doc/netbase/changelog.gz" \
        "$(dated netbase)"
    same "the date of libyaml-0-2" "scripts/package: the package's date is Wed, 06 Jul 2022 14:45:09 +0000, of the top entry of /usr/share/doc/libyaml-0-2/changelog.Debian.gz" \
        "$(dated libyaml-0-2)"
    # a long changelog read to its top entry; a stage without a changelog of its own is dated by
    # its control file, as dpkg-deb -R left it
    top() {
        gzip -dc "$scratch/unpacked/$1/usr/share/doc/$1/changelog.Debian.gz" >"$scratch/top"
        dpkg-parsechangelog -l "$scratch/top" -S Timestamp
    }
    same "the date of libc-bin" "scripts/package: the package's date is $(date -u -R -d "@$(top libc-bin)"), of the top entry of /usr/share/doc/libc-bin/changelog.Debian.gz" \
        "$(dated libc-bin)"
    same "the date of openssh-server" "scripts/package: the package's date is $(date -u -R -r "$scratch/unpacked/openssh-server/DEBIAN/control"), of $scratch/unpacked/openssh-server/DEBIAN/control: the stage has no /usr/share/doc/openssh-server/changelog.Debian.gz of its own" \
        "$(dated openssh-server)"
    # a rebuild generates no file, and says nothing of generated ones
    for name in "${rebuilt[@]}"; do
        same "what stderr of $name says of plan B's own files" "" "$(grep -F "is plan B's own" "$scratch/$name.err" || true)"
    done
    for name in bzip2 python3-yaml tzdata at; do cp "$scratch/rebuilt/$name.deb" "$scratch/repo"; done

    # Rebuilds of libyaml-0-2 changed: each row a change to its tree, SOURCE_DATE_EPOCH or not, and
    # what the package must show: its date line, the time of its control.tar's entries, its triggers.
    control() { dpkg-deb --ctrl-tarfile "$1" | tar -tv --full-time -f - ./control | awk '{ print $4 " " $5 }'; }
    yamldoc=usr/share/doc/libyaml-0-2
    yamltop=$(top libyaml-0-2)
    yamlarea=$(stat -c %Y "$scratch/unpacked/libyaml-0-2/DEBIAN/control")
    # shellcheck disable=SC2317 # called through the rows
    unlinked() {
        mkdir "$1/usr/share/doc/other"
        cp "$scratch/unpacked/netbase/usr/share/doc/netbase/changelog.gz" "$1/usr/share/doc/other/changelog.Debian.gz"
        ln -sf ../other/changelog.Debian.gz "$1/$yamldoc/changelog.Debian.gz"
    }
    # shellcheck disable=SC2317 # called through the rows
    bare() { rm "$1/DEBIAN/shlibs" "$1/DEBIAN/symbols" "$1/DEBIAN/triggers"; }
    variants=(
        # its changelog another package's, by a link that is not followed for the date
        linked unlinked "" "of $scratch/variants/linked/DEBIAN/control: the stage has no /$yamldoc/changelog.Debian.gz of its own" "$yamlarea" ""
        # SOURCE_DATE_EPOCH over the changelog, and no line of the date's
        dated true 86400 "" 86400 ""
        # shlibs, symbols and triggers computed again for the public library: its ldconfig trigger too
        bare bare "" "of the top entry of /$yamldoc/changelog.Debian.gz" "$yamltop" "activate-noawait ldconfig"
    )
    mkdir "$scratch/variants"
    for ((i = 0; i < ${#variants[@]}; i += 6)); do
        row=${variants[i]} dir=$scratch/variants/${variants[i]}
        cp -a "$scratch/unpacked/libyaml-0-2" "$dir"
        "${variants[i + 1]}" "$dir"
        when=
        [ -z "${variants[i + 3]}" ] || when="scripts/package: the package's date is $(date -u -R -d "@${variants[i + 4]}"), ${variants[i + 3]}"
        SOURCE_DATE_EPOCH=${variants[i + 2]} "$src/scripts/package" --quiet --cache "$scratch/cache" --stage "$dir" "$dir.deb" \
            >"$dir.out" 2>"$dir.err" || { cat "$dir.out" "$dir.err" >&2; failed=1; continue; }
        same "the date line of libyaml-0-2 $row" "$when" "$(cat "$dir.err")"
        same "the control file's time in libyaml-0-2 $row" "$(date -u -d "@${variants[i + 4]}" '+%F %T')" "$(control "$dir.deb")"
        [ -z "${variants[i + 5]}" ] ||
            same "the triggers of libyaml-0-2 $row" "${variants[i + 5]}" "$(dpkg-deb -I "$dir.deb" triggers | grep -v '^#')"
    done

    # A change of the maintainer's: a version suffix and one file patched. Only the control file (its
    # version, its Installed-Size), md5sums, that file and the changelog with its new entry differ
    # from Debian's.
    changed=$scratch/changed/libjson-perl
    cp -a "$scratch/unpacked/libjson-perl" "$changed"
    version=$(dpkg-deb -f "$scratch"/debian/libjson-perl_*.deb Version)
    sed -i "s/^Version: .*/&+harbour1/" "$changed/DEBIAN/control"
    echo "# patched in the harbour" >>"$changed/usr/share/perl5/JSON.pm"
    "$src/scripts/package" --cache "$scratch/cache" --stage "$changed" "$scratch/repo/libjson-perl.deb" >"$scratch/changed/out" 2>"$scratch/changed/err" ||
        { cat "$scratch/changed/out" "$scratch/changed/err" >&2; exit 1; }
    both() {
        local which
        for which in debian changed; do
            mkdir "$scratch/changed/$which"
            dpkg-deb -R "$1" "$scratch/changed/$which/tree"
            dpkg-deb --fsys-tarfile "$1" >"$scratch/changed/$which/data.tar"
            shift
        done
    }
    both "$(echo "$scratch"/debian/libjson-perl_*.deb)" "$scratch/repo/libjson-perl.deb"
    # what is not the same: the names in a listing, each entry's header and bytes
    unsame() { diff "$1" "$2" | awk '/^[<>]/ { print $NF }' | sort -u; }
    sums() { (cd "$1" && find . ! -path './DEBIAN/*' -type f -exec md5sum {} + | sort -k 2); }
    area() { (cd "$1/DEBIAN" && find . -type f -exec md5sum {} + | sort -k 2); }
    for which in debian changed; do
        listing "$scratch/changed/$which/data.tar" >"$scratch/changed/$which.list"
        sums "$scratch/changed/$which/tree" >"$scratch/changed/$which.sums"
        area "$scratch/changed/$which/tree" >"$scratch/changed/$which.area"
    done
    patched="./usr/share/doc/libjson-perl/changelog.Debian.gz
./usr/share/perl5/JSON.pm"
    same "the changed libjson-perl's entries unlike Debian's" "$patched" \
        "$(unsame "$scratch/changed/debian.list" "$scratch/changed/changed.list")"
    same "the changed libjson-perl's files unlike Debian's" "$patched" \
        "$(unsame "$scratch/changed/debian.sums" "$scratch/changed/changed.sums")"
    same "the changed libjson-perl's control files unlike Debian's" "./control
./md5sums" "$(unsame "$scratch/changed/debian.area" "$scratch/changed/changed.area")"
    fields() { grep -v -e '^Version:' -e '^Installed-Size:' "$1/DEBIAN/control"; }
    same "the changed libjson-perl's other fields" "$(fields "$scratch/changed/debian/tree")" \
        "$(fields "$scratch/changed/changed/tree")"
    same "the changed libjson-perl's version" "$version+harbour1" "$(dpkg-deb -f "$scratch/repo/libjson-perl.deb" Version)"
    same "the changed libjson-perl's md5sums unlike Debian's" "${patched//.\//}" \
        "$(unsame "$scratch/changed/debian/tree/DEBIAN/md5sums" "$scratch/changed/changed/tree/DEBIAN/md5sums")"
    same "the changed libjson-perl's ar members" "$(ar tv "$scratch"/debian/libjson-perl_*.deb | awk '{ $3 = "-"; print }')" \
        "$(ar tv "$scratch/repo/libjson-perl.deb" | awk '{ $3 = "-"; print }')"
    same "the changed libjson-perl's new entry" "libjson-perl ($version+harbour1) unstable; urgency=medium" \
        "$(gzip -dc "$scratch/changed/changed/tree/usr/share/doc/libjson-perl/changelog.Debian.gz" | head -n 1)"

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
    "$src/scripts/package" --cache "$scratch/cache" --stage "$scratch/new/stage" --home / --control "$scratch/new/control" \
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

 -- Harbour Folk <folk@harbour.invalid>  $(date -u -R -d "@$(find "$scratch/new/stage" -printf '%T@\n' | sort -n | tail -n 1 | cut -d. -f1)")

pyyaml (6.0-3) unstable; urgency=medium" "$(gzip -dc "$scratch/new/root$doc/changelog.Debian.gz" | head -n 7)"
    # the harbour's own field is none that lintian knows
    except=unknown-field extratags python3-yaml "$(echo "$scratch"/debian/python3-yaml_*.deb)" "$new"
    [ "$failed" -eq 0 ] || { printf '%s' "$results"; exit 1; }

    (cd "$scratch/repo" && dpkg-scanpackages . 2>/dev/null >Packages)
    status=0
    PACKAGE_REBUILD_SCRATCH=$scratch unshare -m --propagation private "$0" "$@" || status=$?
    # the closing note: each package built again, Debian's bytes or where it is not and why
    printf '%s' "$results"
    [ "$status" -ne 0 ] || echo "libjson-perl changed in its version and one file alone; ${packages[*]} installed, run and purged; python3-yaml packaged anew"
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
    libjson-perl "tail -n 1 /usr/share/perl5/JSON.pm; dpkg --verify libjson-perl" "# patched in the harbour"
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
