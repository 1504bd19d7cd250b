#!/usr/bin/env bash
# New software from a stage through scripts/package, as Debian's policy asks: its program stripped
# (the debug symbols in NAME-dbgsym, none with --no-dbgsym), its pages compressed, each path that a
# Debian tool changed named on standard error, units in /etc/systemd/system and /usr/lib/systemd/system
# registered where they are and one in /usr/local/lib/systemd/system moved to /lib/systemd/system, the
# move named; a postinst without #DEBHELPER# stops the build; the package dated by the stage's newest
# path; --as-staged and a rebuild keep every byte.
# Usage: package_policy.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
if ! command -v lintian >/dev/null; then cannot "lintian is missing (scripts/prereqs.sh installs it as root)"; fi
scratch=$(mktemp -d /tmp/package-policy.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
failed=0
# the options of debhelper's that the caller's environment may hold would change what is made
unset DEB_BUILD_OPTIONS
build() {
    local dir=$1
    shift
    mkdir "$dir"
    "$src/scripts/package" "$@" "$dir/moor.deb" >"$dir.out" 2>"$dir.err" || { cat "$dir.out" "$dir.err" >&2; exit 1; }
}

# a program with its debug symbols, its page and a link to it, a Python module where pip puts one,
# and three units, each where systemd reads it
mkdir -p stage/usr/bin stage/usr/share/man/man1 stage/usr/local/lib/python3.11/dist-packages/moor \
    stage/usr/local/lib/systemd/system stage/etc/systemd/system stage/usr/lib/systemd/system
printf '#include <stdio.h>\nint main(void) { puts("moored"); return 0; }\n' >moor.c
cc -g -O0 -o stage/usr/bin/moor moor.c
printf '.TH MOOR 1\n.SH NAME\nmoor \\- tie up a boat\n' >stage/usr/share/man/man1/moor.1
ln -s moor.1 stage/usr/share/man/man1/tie.1
echo 'KNOTS = 3' >stage/usr/local/lib/python3.11/dist-packages/moor/__init__.py
for unit in harbour:usr/local/lib/systemd/system tide:etc/systemd/system quay:usr/lib/systemd/system; do
    printf '[Unit]\nDescription=the %s\n[Service]\nExecStart=/usr/bin/moor\n[Install]\nWantedBy=multi-user.target\n' \
        "${unit%%:*}" >"stage/${unit#*:}/${unit%%:*}.service"
done
# a page beside its compressed name with other bytes, which dh_compress would replace
mkdir -p clash/usr/share/man/man1
printf '.TH MOOR 1\n' >clash/usr/share/man/man1/moor.1
printf '.TH MOOR 1\n.SH NAME\nmoor \\- older\n' | gzip -n >clash/usr/share/man/man1/moor.1.gz
# the stage's times, its newest paths the program and the root (whose time dpkg-deb -R does not
# keep); its date is the package's
find stage -exec touch -h -d '2003-04-05 06:07:08 UTC' {} +
touch -d '2004-05-06 07:08:09 UTC' stage/usr/bin/moor stage
moor=(--home / --name moor --version 1.0-1 --description "boats tied up")
# a postinst of the maintainer's without the mark where debhelper's steps put their code
printf '#!/bin/sh\nset -e\necho moored\n' >unmarked
(
    status=0
    "$src/scripts/package" --stage stage "${moor[@]}" --postinst unmarked unmarked.deb >unmarked.out 2>unmarked.err || status=$?
    echo "$status" >unmarked.status
) &
build policy --stage stage "${moor[@]}" &
build twice --stage stage "${moor[@]}" &
build nodbgsym --stage stage "${moor[@]}" --no-dbgsym &
build staged --stage stage "${moor[@]}" --as-staged &
(
    status=0
    "$src/scripts/package" --stage clash "${moor[@]}" clash.deb >clash.out 2>clash.err || status=$?
    echo "$status" >clash.status
) &
wait %1 && wait %2 && wait %3 && wait %4 && wait %5 && wait %6
same "the build of a page beside its compressed name" "1
scripts/package: dh_compress: /usr/share/man/man1/moor.1 -> /usr/share/man/man1/moor.1.gz replaces the other bytes of /usr/share/man/man1/moor.1.gz: no package is made" \
    "$(cat clash.status clash.err)"
[ ! -e clash.deb ] || { echo "a package is made of the page beside its compressed name" >&2; failed=1; }
same "the build with a postinst without #DEBHELPER#" "1
scripts/package: the postinst $scratch/unmarked has no #DEBHELPER#, where debhelper's steps put their code for it (dh_python3 dh_installsystemd): no package is made" \
    "$(cat unmarked.status; grep -v ': dh_[a-z0-9]*: /' unmarked.err)"
[ ! -e unmarked.deb ] || { echo "a package is made with a postinst without #DEBHELPER#" >&2; failed=1; }

# what each build says on standard error, after the lines that all say
warning="scripts/package: dh_installsystemd: /lib added
scripts/package: dh_installsystemd: /usr/local/lib/systemd -> /lib/systemd
scripts/package: dh_installsystemd: /usr/local/lib/systemd/system -> /lib/systemd/system
scripts/package: dh_installsystemd: /usr/local/lib/systemd/system/harbour.service -> /lib/systemd/system/harbour.service
scripts/package: dh_python3: /usr/local removed
scripts/package: dh_python3: /usr/local/lib removed
scripts/package: dh_python3: /usr/local/lib/python3.11 -> /usr/lib/python3
scripts/package: dh_python3: /usr/local/lib/python3.11/dist-packages -> /usr/lib/python3/dist-packages
scripts/package: dh_python3: /usr/local/lib/python3.11/dist-packages/moor -> /usr/lib/python3/dist-packages/moor
scripts/package: dh_python3: /usr/local/lib/python3.11/dist-packages/moor/__init__.py -> /usr/lib/python3/dist-packages/moor/__init__.py"
policy="$warning
scripts/package: dh_compress: /usr/share/man/man1/moor.1 -> /usr/share/man/man1/moor.1.gz
scripts/package: dh_compress: /usr/share/man/man1/tie.1 -> /usr/share/man/man1/tie.1.gz
scripts/package: dh_dwz: /usr/bin/moor -> /usr/bin/moor
scripts/package: dh_strip: /usr/bin/moor -> /usr/bin/moor"
same "standard error of the build" "$policy" "$(cat policy.err)"
same "standard error of the second build" "$policy" "$(cat twice.err)"
same "standard error of the build with --no-dbgsym" "$policy" "$(cat nodbgsym.err)"
same "standard error of the build with --as-staged" "$warning" "$(cat staged.err)"

# lintian's tags of what dh_strip and dh_compress are for
for dir in policy nodbgsym; do
    tags=$(lintian --pedantic --display-info --display-experimental "$dir/moor.deb" 2>/dev/null |
        grep -E ' (uncompressed-manual-page|unstripped-binary-or-object) ' || true)
    same "lintian's tags of $dir/moor.deb that dh_strip and dh_compress remove" "" "$tags"
done

# the debug symbols in moor-dbgsym, under the program's build ID; none with --no-dbgsym
arch=$(dpkg --print-architecture)
id=$(readelf -n stage/usr/bin/moor | awk '/Build ID:/ { print $3 }')
same "the files beside policy/moor.deb" "moor-dbgsym_1.0-1_${arch}.deb
moor.deb
moor.plan" "$(ls policy)"
same "the debug files of moor-dbgsym" "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" \
    "$(dpkg-deb -c "policy/moor-dbgsym_1.0-1_${arch}.deb" | awk '$1 ~ /^-/ { print $6 }')"
# shellcheck disable=SC2016  # dpkg-deb's fields
same "the fields of moor-dbgsym" "moor-dbgsym 1.0-1 moor (= 1.0-1) debug $id" \
    "$(dpkg-deb -W --showformat '${Package} ${Version} ${Depends} ${Section} ${Build-Ids}' "policy/moor-dbgsym_1.0-1_${arch}.deb")"
# two builds of the same stage, the same bytes
for file in moor.deb "moor-dbgsym_1.0-1_${arch}.deb"; do cmp "policy/$file" "twice/$file" >&2 || failed=1; done
same "the files beside nodbgsym/moor.deb" "moor.deb
moor.plan" "$(ls nodbgsym)"
same "the files beside staged/moor.deb" "moor.deb
moor.plan" "$(ls staged)"
for dir in policy nodbgsym; do
    dpkg-deb -x "$dir/moor.deb" "$dir/root"
    if readelf -S "$dir/root/usr/bin/moor" | grep -qE '\.(symtab|debug_info)'; then
        echo "$dir/moor.deb holds the program with its symbols" >&2
        failed=1
    fi
    same "the pages of $dir/moor.deb" "moor.1.gz
tie.1.gz -> moor.1.gz" "$(cd "$dir/root/usr/share/man/man1" && find . -mindepth 1 -printf '%P -> %l\n' | sed 's/ -> $//' | sort)"
    # the plan of what was packaged names them as they are packaged
    same "the pages in $dir/moor.plan" "copyinto moor.1.gz
linkinto tie.1.gz moor.1.gz" "$(awk '$2 == "usr/share/man/man1" && $1 != "makesubdir" { print $1, $3 ($1 == "linkinto" ? " " $4 : "") }' "$dir/moor.plan")"
done

# each unit is enabled and started by the postinst
dpkg-deb -I policy/moor.deb postinst >policy.postinst
same "the units that the postinst names" "'harbour.service'
'quay.service'
'tide.service'" "$(grep -oE "'[^']+[.]service'" policy.postinst | sort -u)"
for unit in harbour quay tide; do
    grep -qE "^[[:space:]]*deb-systemd-helper enable '$unit.service' " policy.postinst ||
        { echo "the postinst does not enable $unit.service" >&2; failed=1; }
done
same "the units of policy/moor.deb" "./etc/systemd/system/tide.service
./lib/systemd/system/harbour.service
./usr/lib/systemd/system/quay.service" "$(dpkg-deb -c policy/moor.deb | awk '$6 ~ /[.]service$/ { print $6 }' | sort)"

# dated by the stage's newest path: the changelog's entry, the times clamped
same "the date of the changelog of policy/moor.deb" " -- installtools developers <developers@installtools.invalid>  Thu, 06 May 2004 07:08:09 +0000" \
    "$(dpkg-deb --fsys-tarfile policy/moor.deb | tar -xOf - ./usr/share/doc/moor/changelog.Debian.gz | gzip -dc | grep '^ -- ')"
same "the newest time in policy/moor.deb" "2004-05-06 07:08:09" \
    "$(dpkg-deb --fsys-tarfile policy/moor.deb | tar -tv --full-time | awk '{ print $4 " " $5 }' | sort | tail -n 1)"

# --as-staged: every file of the stage as it was, where dh_python3 put it
dpkg-deb -x staged/moor.deb staged/root
for path in usr/bin/moor usr/share/man/man1/moor.1 etc/systemd/system/tide.service usr/lib/systemd/system/quay.service; do
    cmp "stage/$path" "staged/root/$path" >&2 || failed=1
done
cmp stage/usr/local/lib/systemd/system/harbour.service staged/root/lib/systemd/system/harbour.service >&2 || failed=1
cmp stage/usr/local/lib/python3.11/dist-packages/moor/__init__.py staged/root/usr/lib/python3/dist-packages/moor/__init__.py >&2 ||
    failed=1
same "the link of staged/moor.deb" "moor.1" "$(readlink staged/root/usr/share/man/man1/tie.1)"

# a rebuild of that package: neither stripped nor compressed, the same bytes, no moor-dbgsym
dpkg-deb -R staged/moor.deb again
build rebuilt --stage again
cmp staged/moor.deb rebuilt/moor.deb >&2 || failed=1
same "the files beside rebuilt/moor.deb" "moor.deb
moor.plan" "$(ls rebuilt)"

[ "$failed" -eq 0 ] && echo "new software is stripped and compressed, each change named; --as-staged and a rebuild keep their bytes"
exit "$failed"
