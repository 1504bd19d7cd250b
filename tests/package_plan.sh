#!/usr/bin/env bash
# Packages two plans with scripts/package and checks the archives whole: a plan with home / of its own
# (owners, set-id, a shared library, /etc, its own copyright and changelog) and the sample's as --plans with a
# revision and another architecture. Usage: package_plan.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
scratch=$(mktemp -d /tmp/package-plan.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
failed=0
# entries of the data archive: mode, owner/group, path
entries() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }'; }

# knot 2.10-3: a program of daemon's, set-id, that calls a library of the package; a configuration
# readable by group daemon; the package's own copyright and Debian changelog
mkdir src
cat >lib.c <<'EOF'
#include <stdio.h>
int knot_tie(void) { return puts("a reef knot") < 0; }
EOF
cat >knot.c <<'EOF'
int knot_tie(void);
int main(void) { return knot_tie(); }
EOF
cc -shared -fPIC -Wl,-soname,libknot.so.1 -o src/libknot.so.1 lib.c
cc -o src/knot knot.c -Lsrc -l:libknot.so.1
echo 'port 7' >src/knot.conf
# a source that may not be read by its owner: what install makes of it is the plan's
chmod 0000 src/knot.conf
echo 'Copyright 1999 Knot Folk. Tie as you like.' >src/copyright
printf 'knot (2.10-3) unstable; urgency=low\n\n  * Tied.\n\n -- Knot Folk <folk@knot.invalid>  Mon, 01 Mar 1999 00:00:00 +0000\n' |
    gzip -n -9 >src/changelog.Debian.gz
printf '#!/bin/sh\nset -e\necho "knot is in place"\n' >postinst
printf '#!/bin/sh\nset -e\n' >prerm
cat >knot.plan <<'EOF'
makehome                                        -1 -1 0755
makesubdir usr                                  -1 -1 0755
makesubdir usr/bin                              0  0  0755
makesubdir usr/lib                              -1 -1 0755
makesubdir usr/share                            -1 -1 0755
makesubdir usr/share/doc                        -1 -1 0755
makesubdir usr/share/doc/knot                   -1 -1 0755
makesubdir etc                                  -1 -1 0755
makesubdir var                                  -1 -1 0755
makesubdir var/spool                            -1 -1 0755
makesubdir var/spool/knot                       1  1  01770
copyinto   usr/bin              knot            1  1  06755
copyinto   usr/lib              libknot.so.1    0  0  0644
copyinto   etc                  knot.conf       -1 1  0640
copyinto   usr/share/doc/knot   copyright       -1 -1 0644
copyinto   usr/share/doc/knot   changelog.Debian.gz -1 -1 0644
EOF
"$src/scripts/package" --plan knot.plan --source src --home / --name knot --version 2.10-3 \
    --description $'tying knots, a test\nKnot ties knots.\n\nIt keeps a spool.' --depends adduser \
    --section net --homepage https://knot.invalid/ --maintainer 'Knot Folk <folk@knot.invalid>' \
    --postinst postinst --prerm prerm --quiet knot.deb >out 2>err || { cat out err >&2; exit 1; }
# --quiet: neither the steps' lines nor dpkg-deb's, warnings alone
same "stdout of the knot package" "" "$(cat out)"
same "stderr of the knot package" "scripts/package: /usr/share/doc/knot/copyright is plan B's own: the generated copyright is not used
scripts/package: /usr/share/doc/knot/changelog.Debian.gz is plan B's own: the generated changelog is not used" "$(cat err)"
# the plan's paths, owners and modes, and nothing else
same "the knot package's entries" "drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
-rw-r----- root/daemon ./etc/knot.conf
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwsr-sr-x daemon/daemon ./usr/bin/knot
drwxr-xr-x root/root ./usr/lib/
-rw-r--r-- root/root ./usr/lib/libknot.so.1
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/knot/
-rw-r--r-- root/root ./usr/share/doc/knot/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/knot/copyright
drwxr-xr-x root/root ./var/
drwxr-xr-x root/root ./var/spool/
drwxrwx--T daemon/daemon ./var/spool/knot/" "$(entries knot.deb)"
dpkg-deb -x knot.deb root
for file in usr/bin/knot usr/lib/libknot.so.1 etc/knot.conf usr/share/doc/knot/copyright \
    usr/share/doc/knot/changelog.Debian.gz; do
    cmp "src/${file##*/}" "root/$file" >&2 || failed=1
done
# a copy, without the set-id bits that would make the loader ignore the library path
cp root/usr/bin/knot knot
same "the unpacked program" "a reef knot" "$(LD_LIBRARY_PATH=root/usr/lib ./knot)"

# the control data of Debian's tools; the library's versions are the machine's
same "the knot package's control" "Package: knot
Version: 2.10-3
Architecture: $(dpkg --print-architecture)
Maintainer: Knot Folk <folk@knot.invalid>
Installed-Size: N
Depends: libc6 (>= V), adduser
Section: net
Priority: optional
Homepage: https://knot.invalid/
Description: tying knots, a test
 Knot ties knots.
 .
 It keeps a spool." "$(dpkg-deb -f knot.deb | sed -E 's/^Installed-Size: [0-9]+$/Installed-Size: N/; s/libc6 \(>= [0-9.]+\)/libc6 (>= V)/')"
same "the knot package's control members" "-rw-r--r-- root/root ./conffiles
-rw-r--r-- root/root ./control
-rw-r--r-- root/root ./md5sums
-rwxr-xr-x root/root ./postinst
-rwxr-xr-x root/root ./prerm
-rw-r--r-- root/root ./shlibs
-rw-r--r-- root/root ./symbols
-rw-r--r-- root/root ./triggers" "$(dpkg-deb --ctrl-tarfile knot.deb | tar -tv | awk '$6 != "./" { print $1, $2, $6 }')"
same "conffiles" "/etc/knot.conf" "$(dpkg-deb -I knot.deb conffiles)"
same "shlibs" "libknot 1 knot (>= 2.10)" "$(dpkg-deb -I knot.deb shlibs)"
same "symbols" "libknot.so.1 knot #MINVER#
 knot_tie@Base 2.10" "$(dpkg-deb -I knot.deb symbols)"
same "triggers" "activate-noawait ldconfig" "$(dpkg-deb -I knot.deb triggers | grep -v '^#')"
cmp postinst <(dpkg-deb -I knot.deb postinst) >&2 || failed=1
cmp prerm <(dpkg-deb -I knot.deb prerm) >&2 || failed=1
# every file but the conffile, which dpkg sums on its own
same "md5sums" "$(cd root && md5sum usr/bin/knot usr/lib/libknot.so.1 usr/share/doc/knot/changelog.Debian.gz \
    usr/share/doc/knot/copyright)" "$(dpkg-deb -I knot.deb md5sums)"

# the sample through the old --plans: plan A is checked and left out; a revision's changelog is
# Debian's, the copyright the one given
echo "The sample's terms." >terms
# the maintainer's file, which others may not read: the package's copyright is for everyone
chmod 0600 terms
"$src/scripts/package" --plans "$src/plana/plana.plan" "$src/install/planb.plan" --source "$src/sample" \
    --name sample --version 1.0-2 --architecture arm64 --copyright terms \
    --description "example programs and pages, for another machine" sample.deb >out 2>err || { cat out err >&2; exit 1; }
same "stderr of the sample's package" "scripts/package: plan A $src/plana/plana.plan is sound, and is not packaged: the package holds plan B alone" \
    "$(cat err)"
same "the sample's package's version and architecture" "Version: 1.0-2
Architecture: arm64" "$(dpkg-deb -f sample.deb Version Architecture)"
same "the sample's package's documents" "-rw-r--r-- root/root ./usr/share/doc/sample/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/sample/copyright" "$(entries sample.deb | grep '/doc/sample/.')"
dpkg-deb -x sample.deb sample
cmp terms sample/usr/share/doc/sample/copyright >&2 || failed=1
same "the sample's changelog" "sample (1.0-2) unstable; urgency=medium" "$(gzip -dc sample/usr/share/doc/sample/changelog.Debian.gz | head -n 1)"

# a plan with lintian overrides of its own for a file in /usr/local: they are the package's, as written
mkdir hitch
printf '#!/bin/sh\necho hitched\n' >hitch/hitch
printf 'hitch: file-in-usr-local [usr/local/bin/hitch]\nhitch: file-in-unusual-dir [usr/local/bin/hitch]\n' >hitch/overrides
cat >hitch.plan <<'EOF'
makehome                                          -1 -1 0755
makesubdir usr                                    -1 -1 0755
makesubdir usr/local                              -1 -1 0755
makesubdir usr/local/bin                          -1 -1 0755
makesubdir usr/share                              -1 -1 0755
makesubdir usr/share/lintian                      -1 -1 0755
makesubdir usr/share/lintian/overrides            -1 -1 0755
copyinto   usr/local/bin              hitch       -1 -1 0755
copyinto   usr/share/lintian/overrides hitch      -1 -1 0644 < overrides
EOF
"$src/scripts/package" --plan hitch.plan --source hitch --home / --name hitch --version 1.0 \
    --description "tying hitches" hitch.deb >out 2>err || { cat out err >&2; exit 1; }
same "stderr of the hitch package" "scripts/package: /usr/share/lintian/overrides/hitch is plan B's own: the generated lintian overrides are not used" \
    "$(cat err)"
dpkg-deb -x hitch.deb hitch/root
cmp hitch/overrides hitch/root/usr/share/lintian/overrides/hitch >&2 || failed=1

[ "$failed" -eq 0 ] && echo "the packages hold their plans' owners, modes and files, and Debian's control data"
exit "$failed"
