#!/usr/bin/env bash
# Gives scripts/package arguments it must refuse, and plans that it must not package: each case, its
# exact standard error and exit status, and no package made. Usage: package_args.sh SOURCE_DIR
set -euo pipefail
src=$1
scratch=$(mktemp -d /tmp/package-args.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
failed=0
# --help: the usage on standard output alone, status 0
status=0
"$src/scripts/package" --help >help 2>err || status=$?
if [ "$status" -ne 0 ] || [ -s err ] || [ "$(head -1 help)" != "Usage: scripts/package [--plan PLAN_B --source DIR | --stage STAGE | --plans PLAN_A PLAN_B --source DIR]" ]; then
    echo "scripts/package --help: status $status, wanted 0 with the usage on standard output alone" >&2
    failed=1
fi

printf 'oops\n' >bad.a
printf 'makehome -1 -1 0755\nmakesubdir bin -1 -1 0755\ntieinto bin knot -1 -1 0644\n' >bad.b
printf 'makehome -1 -1 0755\nmakesubdir DEBIAN -1 -1 0755\n' >control.b
printf 'makehome -1 -1 0755\nmakesubdir bin -1 -1 0755\ncopyinto bin knot -1 -1 0755\n' >missing.b
mkdir stage
printf 'Package: knot\nDescription: tying knots\n' >knot.control
printf 'Package: knot\n\nPackage: hitch\n' >two.control
# a field that is one line in Debian's format, continued: the continuation would be a field of its own
for field in Priority Homepage Maintainer; do
    printf 'Description: tying knots\n%s: x\n Essential: yes\n' "$field" >"$field.control"
done
mkdir -p unpacked/DEBIAN bare/DEBIAN area/extra both
cp knot.control unpacked/DEBIAN/control
printf '#!/bin/sh\n' >both/postinst
# the rest of a call with a plan of its own, used through the cases' arguments
# shellcheck disable=SC2034
knot=(--home / --name knot --version 1.0 --description "tying knots")
# a synopsis longer than a field may be
# shellcheck disable=SC2034
long=$(head -c 70000 /dev/zero | tr '\0' x)

# exit status, the message (for status 2 followed by the line that points to --help), the arguments
cases=(
    2 "--description takes a value that is not empty" "--description '' refused.deb"
    2 "the description needs a synopsis on its first line" "--description $'\\nno synopsis' refused.deb"
    2 "the synopsis says what the package is without its name first, got \"Sample programs\"" \
        "--description 'Sample programs' refused.deb"
    2 "--description takes at most 64 KiB (65536 bytes), got 70000" "--description \"\$long\" refused.deb"
    2 "--name is given twice" "--name knot --name hitch refused.deb"
    2 "--name takes a value" "--name"
    2 "the name must be a Debian package name, got \"Knot\"" "--name Knot refused.deb"
    2 "the version must be a Debian version (2.10, 2.10-3, 1:2.10-3), got \"2.10_3\": version '2.10_3' has bad syntax: invalid character in version number" \
        "--version 2.10_3 refused.deb"
    2 "home '/usr/../etc' is not a plain absolute path (no '.', '..', '//' or trailing '/')" "--home /usr/../etc refused.deb"
    2 "home 'usr/local' is not an absolute path" "--home usr/local refused.deb"
    2 "the maintainer must read 'NAME <MAIL>', got \"nobody\"" "--maintainer nobody refused.deb"
    2 "the architecture must be a Debian architecture (all, amd64, arm64), got \"AMD64\"" "--architecture AMD64 refused.deb"
    2 "--depends takes one line" "--depends $'adduser\\nEssential: yes' refused.deb"
    2 "--plan and --stage both say where plan B comes from: give one" "--plan control.b --stage stage refused.deb"
    2 "--plan needs --home --version --description" "--plan control.b --source . --name knot refused.deb"
    2 "--stage needs --home --name --version --description" "--stage stage refused.deb"
    2 "--stage is the source of its plan: no --source with it" "--stage stage --source . \"\${knot[@]}\" refused.deb"
    2 "--as-staged is for --stage: the files of a plan are packaged as the plan gives them" "--as-staged refused.deb"
    2 "--no-dbgsym is for --stage: the files of a plan are packaged as the plan gives them" \
        "--plan control.b --source . \"\${knot[@]}\" --no-dbgsym refused.deb"
    2 "--as-staged strips nothing: no --no-dbgsym with it" "--stage stage --as-staged --no-dbgsym \"\${knot[@]}\" refused.deb"
    2 "no file absent.b" "--plan absent.b --source . \"\${knot[@]}\" refused.deb"
    2 "no source directory nowhere" "--plan control.b --source nowhere \"\${knot[@]}\" refused.deb"
    2 "no file terms" "--copyright terms refused.deb"
    2 "--help takes no other argument" "--help refused.deb"
    2 "--help takes no other argument" "--name knot --help"
    2 "unknown option --bogus" "--bogus refused.deb"
    2 "Package is given both by --name and by the control file knot.control" "--control knot.control --name knot refused.deb"
    2 "the control file two.control: more than one paragraph" "--control two.control refused.deb"
    2 "the control file Priority.control: Priority takes one line" "--control Priority.control refused.deb"
    2 "the control file Homepage.control: Homepage takes one line" "--control Homepage.control refused.deb"
    2 "the control file Maintainer.control: Maintainer takes one line" "--control Maintainer.control refused.deb"
    2 "no file absent.control" "--control absent.control refused.deb"
    2 "unpacked/DEBIAN is the package's control area: no --control or --scripts with it" \
        "--stage unpacked --control knot.control refused.deb"
    2 "no file bare/DEBIAN/control" "--stage bare refused.deb"
    2 "area/extra is none of the control area's files (preinst postinst prerm postrm config templates triggers shlibs symbols conffiles)" \
        "--scripts area refused.deb"
    2 "postinst is given both by --postinst and by both/postinst" "--scripts both --postinst both/postinst refused.deb"
    2 "one output file, at the end" "one.deb refused.deb"
    2 "--own '/usr/share/sample' is not below the home '/usr/local': name a directory below it, absolute or relative to it" "--own /usr/share/sample refused.deb"
    2 "--own /usr/local/share/sample is given twice" "--own /usr/local/share/sample --own /usr/local/share/sample refused.deb"
    2 "--checker is given twice" "--checker --checker refused.deb"
    1 "bad.a:1: unknown operation 'oops'
scripts/package: plan A bad.a is not sound: no package is made" "--quiet --plans bad.a $src/install/planb.plan refused.deb"
    1 "bad.b:3: unknown operation 'tieinto'
scripts/package: plan B bad.b is not sound: no package is made" "--quiet --plan bad.b --source . \"\${knot[@]}\" refused.deb"
    1 "install: fatal: unable to read knot: file does not exist
scripts/package: install stopped: no package is made" "--quiet --plan missing.b --source stage \"\${knot[@]}\" refused.deb"
    1 "scripts/package: plan B installs DEBIAN at the package's root, where dpkg-deb reads the control data" \
        "--quiet --plan control.b --source . \"\${knot[@]}\" refused.deb"
    1 "scripts/package: --own /usr/local/share/sample is no directory of the package: no package is made" "--quiet --own share/sample --checker refused.deb"
)
for ((i = 0; i < ${#cases[@]}; i += 3)); do
    status=${cases[i]} args=${cases[i + 2]}
    want=${cases[i + 1]}
    [ "$status" -ne 2 ] || want="scripts/package: $want
Try 'scripts/package --help'."
    argv=()
    eval "argv=($args)"
    got=0
    "$src/scripts/package" "${argv[@]}" >out 2>err || got=$?
    if [ "$got" != "$status" ] || [ "$(cat err)" != "$want" ] || [ -s out ] || [ -e refused.deb ] || [ -e refused.plan ]; then
        echo "scripts/package $args: status $got (wanted $status), stderr (< wanted, > got):" >&2
        diff <(printf '%s\n' "$want") err | grep '^[<>]' >&2 || true
        [ ! -s out ] || { echo "stdout:" >&2; cat out >&2; }
        [ ! -e refused.deb ] || echo "and a package made" >&2
        [ ! -e refused.plan ] || echo "and its plan written" >&2
        rm -f refused.deb refused.plan
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "scripts/package refuses $((${#cases[@]} / 3)) faulty calls, each with its reason"
exit "$failed"
