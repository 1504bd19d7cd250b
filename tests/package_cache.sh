#!/usr/bin/env bash
# scripts/package builds plangen and planscan once for a source tree and its settings, then takes
# them from its cache: each step's line, the same package from the cache, a changed source tree built
# afresh, a cache that another user can change refused or passed over, and a failing tool named after
# its own output. Usage: package_cache.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
scratch=$(mktemp -d /tmp/package-cache.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
failed=0
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}
# a copy of the source tree, which a case changes
mkdir tree
git -C "$src" ls-files -z | tar -C "$src" --null -T - -cf - | tar -C tree -xf -
package() { "$scratch/tree/scripts/package" --home / --name knot --version 1.0 --description "tying knots" "$@"; }
mkdir -p stage/usr/bin stage/var/spool/knot
printf '#!/bin/sh\necho knot\n' >stage/usr/bin/knot
chmod 0755 stage/usr/bin/knot
# planscan's warning names the stage's path, not its copy's
chmod 0777 stage/var/spool/knot
spool="$scratch/stage/var/spool/knot: warning: another user can write it (owner $(id -u), mode 0777): it may change between the scan and the install"
printf 'oops\n' >bad.b

# The first build makes the tools and keeps them, the second takes them: the same package. The
# steps that follow plangen b are debhelper's, each a line.
tools=(1 "scripts/package: cmake
scripts/package: building plangen
scripts/package: building planscan
scripts/package: planscan --owners $scratch/stage
scripts/package: cmake
scripts/package: plangen b planscan's plan of $scratch/stage
scripts/package: building install
scripts/package: install"
    2 "scripts/package: plangen from the cache $scratch/cache
scripts/package: cmake
scripts/package: planscan from the cache $scratch/cache
scripts/package: planscan --owners $scratch/stage
scripts/package: cmake
scripts/package: plangen b planscan's plan of $scratch/stage
scripts/package: building install
scripts/package: install")
for ((i = 0; i < ${#tools[@]}; i += 2)); do
    n=${tools[i]}
    package --stage stage --cache cache "knot$n.deb" >"out$n" 2>"err$n" || { cat "out$n" "err$n" >&2; exit 1; }
    same "build $n: the tools' steps" "${tools[i + 1]}" "$(head -n 8 "out$n")"
    same "build $n: the steps' lines and dpkg-deb's" "" \
        "$(grep -v -e '^scripts/package: dh_[a-z0-9]*$' -e '^scripts/package: dpkg-gencontrol$' \
            -e "^scripts/package: planscan of the package's tree\$" \
            -e '^scripts/package: dpkg-deb$' -e "^dpkg-deb: building package 'knot' in '$scratch/knot$n.deb'\.\$" \
            <(tail -n +9 "out$n"))"
    same "build $n: standard error" "$spool" "$(cat "err$n")"
done
cmp knot1.deb knot2.deb >&2 || { echo "the package built with the cached tools differs" >&2; failed=1; }

# A source tree that changed is a tree of its own: plangen is built again from it, and says so.
sed -i 's/"unknown operation "/"unknown step "/' tree/plangen/plangen.cc
status=0
package --quiet --plan bad.b --source stage --cache cache bad.deb >out 2>err || status=$?
same "a changed plangen: status, stdout, stderr" "1

bad.b:1: unknown step 'oops'
scripts/package: plan B bad.b is not sound: no package is made" "$status
$(cat out)
$(cat err)"

# A cache that others may write: given, it is refused; the user's own, it is passed over.
mkdir -m 0777 open
chmod 0777 open
status=0
package --quiet --plan bad.b --source stage --cache open bad.deb >out 2>err || status=$?
same "--cache that others may write: status, stderr" "1
scripts/package: the cache $scratch/open can be changed by another user: no package is made" "$status
$(cat err)"
status=0
XDG_CACHE_HOME=$scratch/open package --quiet --plan bad.b --source stage bad.deb >out 2>err || status=$?
same "a user's cache that others may write: status, stderr" "1
scripts/package: warning: the cache $scratch/open/installtools can be changed by another user: the tools are built afresh
bad.b:1: unknown step 'oops'
scripts/package: plan B bad.b is not sound: no package is made" "$status
$(cat err)"
same "a user's cache that others may write: what is kept in it" "" "$(find open -mindepth 2)"

# A tool that fails: its own output, then the line that names it. (cc comes with g++.)
mkdir -p lib needs/usr/bin
echo 'int knot_tie(void) { return 0; }' >lib.c
echo 'int knot_tie(void); int main(void) { return knot_tie(); }' >knot.c
cc -shared -fPIC -Wl,-soname,libknotless.so.1 -o lib/libknotless.so.1 lib.c
cc -o needs/usr/bin/knot knot.c -Llib -l:libknotless.so.1
status=0
package --quiet --stage needs --cache cache --as-staged needs.deb >out 2>err || status=$?
same "a library that no one has: status, dh_shlibdeps's first line, the last line" "1
dpkg-shlibdeps: error: cannot find library libknotless.so.1 needed by debian/knot/usr/bin/knot
scripts/package: dh_shlibdeps failed: no package is made" "$status
$(head -n 1 err | sed 's/ (ELF format: .*//')
$(tail -n 1 err)"
[ ! -e needs.deb ] || { echo "a package is made of a program whose library no one has" >&2; failed=1; }

[ "$failed" -eq 0 ] && echo "the tools are built once for a source tree, and every step says what it does"
exit "$failed"
