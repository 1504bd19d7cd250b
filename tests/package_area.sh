#!/usr/bin/env bash
# The control area that scripts/package --stage makes: new software's public shared library gets
# shlibs, symbols and one ldconfig trigger, private ones and a tree without libraries none. A package
# built again from its unpacked tree is the same bytes, and so is one whose shlibs and symbols were
# dropped; a rebuild without a changelog is dated by its control file, keeps its older times, root
# included, and runs no dependency tool that its fields do not ask for.
# Usage: package_area.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
scratch=$(mktemp -d /tmp/package-area.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
failed=0
build() {
    local out=$1
    shift
    "$src/scripts/package" --cache "$scratch/cache" "$@" "$out.deb" >"$out.out" 2>"$out.err" || { cat "$out.out" "$out.err" >&2; exit 1; }
}
# the control area's files but control and md5sums, each with its lines but debhelper's comments
area() {
    rm -rf area
    dpkg-deb -e "$1" area
    (cd area && for file in *; do
        [ "$file" = control ] || [ "$file" = md5sums ] || { echo "$file:" && grep -v '^#' "$file"; }
    done)
}

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
# a public library, its SONAME in the linker's directory; a library in a directory of its own and
# a module without a SONAME, both private; a program that needs the public one
printf 'int harbour_moor(void) { return 7; }\n' >harbour.c
printf 'int knot_tie(void) { return 3; }\n' >knot.c
printf 'int reef_set(void) { return 2; }\n' >reef.c
printf 'int harbour_moor(void);\nint main(void) { return harbour_moor() != 7; }\n' >tide.c
mkdir -p libs/public libs/private libs/module
cc -shared -fPIC -Wl,-soname,libharbour.so.1 -o libs/public/libharbour.so.1.0.0 harbour.c
cc -shared -fPIC -Wl,-soname,libknot.so.1 -o libs/private/libknot.so.1 knot.c
cc -shared -fPIC -o libs/module/reef.so reef.c
cc -o tide tide.c libs/public/libharbour.so.1.0.0

# each stage: its name, then its files (built file:path in the stage) and what its area holds
stages=(
    libharbour1 "public:$lib/libharbour.so.1.0.0 private:$lib/harbour/libknot.so.1 module:$lib/reef.so" "shlibs:
libharbour 1 libharbour1 (>= 1.0)
symbols:
libharbour.so.1 libharbour1 #MINVER#
 harbour_moor@Base 1.0
triggers:
activate-noawait ldconfig"
    harbour-plugins "private:$lib/harbour/libknot.so.1 module:$lib/reef.so" ""
    harbour-data "-:usr/share/harbour/tides" ""
)
for ((i = 0; i < ${#stages[@]}; i += 3)); do
    name=${stages[i]}
    for file in ${stages[i + 1]}; do
        path=stage.$name/${file#*:}
        mkdir -p "${path%/*}"
        case ${file%%:*} in
        -) echo "high water at noon" >"$path" ;;
        *) cp libs/"${file%%:*}"/* "$path" ;;
        esac
    done
    [ "$name" != libharbour1 ] || ln -s libharbour.so.1.0.0 "stage.$name/$lib/libharbour.so.1"
    build "$name" --stage "stage.$name" --home / --name "$name" --version 1.0-1 --description "the harbour's $name"
    same "the control area of $name" "${stages[i + 2]}" "$(area "$name.deb")"
done

# the library's package unpacked and built again: the same bytes, dated by its own changelog, whose
# entry has the date of its stage's newest path
newest=$(find stage.libharbour1 -printf '%T@\n' | sort -n | tail -n 1)
dpkg-deb -R libharbour1.deb again
build again --stage again
cmp libharbour1.deb again.deb >&2 || failed=1
same "the date of the rebuilt libharbour1" \
    "scripts/package: the package's date is $(date -u -R -d "@${newest%.*}"), of the top entry of /usr/share/doc/libharbour1/changelog.Debian.gz" \
    "$(grep -F "the package's date" again.err)"

# shlibs and symbols dropped from its area are made again, as they were, and the ldconfig trigger
# that its triggers file holds is not added twice
dpkg-deb -R libharbour1.deb dropped
rm dropped/DEBIAN/shlibs dropped/DEBIAN/symbols
build dropped --stage dropped
cmp libharbour1.deb dropped.deb >&2 || failed=1

# An unpacked package without a changelog: dated by its control file, newer than its files; each
# time kept, the root's too. Its program needs libharbour1, which this machine has not installed,
# and its Depends says so: no tool looks for the library.
old=stage.harbour-tide
mkdir -p "$old/DEBIAN" "$old/usr/bin"
cp tide "$old/usr/bin/tide"
cat >"$old/DEBIAN/control" <<EOF
Package: harbour-tide
Version: 2.0
Architecture: $(dpkg --print-architecture)
Maintainer: Harbour Folk <folk@harbour.invalid>
Depends: libharbour1 (>= 1.0)
Description: the harbour's tides
EOF
touch -h -d '2001-02-03 04:05:06 UTC' "$old/usr/bin/tide" "$old/usr/bin" "$old/usr" "$old"
touch -d '2002-03-04 05:06:07 UTC' "$old/DEBIAN/control"
build tide --stage "$old"
same "the date of harbour-tide" \
    "scripts/package: the package's date is Mon, 04 Mar 2002 05:06:07 +0000, of $scratch/$old/DEBIAN/control: the stage has no /usr/share/doc/harbour-tide/changelog.gz of its own" \
    "$(grep -F "the package's date" tide.err)"
at='2002-03-04 05:06:07'
same "the entries of harbour-tide" "drwxr-xr-x root/root 0 2001-02-03 04:05:06 ./
drwxr-xr-x root/root 0 2001-02-03 04:05:06 ./usr/
drwxr-xr-x root/root 0 2001-02-03 04:05:06 ./usr/bin/
-rwxr-xr-x root/root $(stat -c %s tide) 2001-02-03 04:05:06 ./usr/bin/tide
drwxr-xr-x root/root 0 $at ./usr/share/
drwxr-xr-x root/root 0 $at ./usr/share/doc/
drwxr-xr-x root/root 0 $at ./usr/share/doc/harbour-tide/
-rw-r--r-- root/root $(dpkg-deb --fsys-tarfile tide.deb | tar -xO ./usr/share/doc/harbour-tide/changelog.gz | wc -c) $at ./usr/share/doc/harbour-tide/changelog.gz
-rw-r--r-- root/root $(dpkg-deb --fsys-tarfile tide.deb | tar -xO ./usr/share/doc/harbour-tide/copyright | wc -c) $at ./usr/share/doc/harbour-tide/copyright" \
    "$(dpkg-deb --fsys-tarfile tide.deb | tar -tvv --full-time | awk '{ $1 = $1; print }')"
same "the fields of harbour-tide" "Package: harbour-tide
Version: 2.0
Architecture: $(dpkg --print-architecture)
Maintainer: Harbour Folk <folk@harbour.invalid>
Installed-Size: $(dpkg-deb -f tide.deb Installed-Size)
Depends: libharbour1 (>= 1.0)
Description: the harbour's tides" "$(dpkg-deb -f tide.deb)"
same "the control area of harbour-tide" "" "$(area tide.deb)"

[ "$failed" -eq 0 ] && echo "public libraries alone get shlibs, symbols and a trigger; rebuilds keep their bytes, times and fields"
exit "$failed"
