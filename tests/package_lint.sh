#!/usr/bin/env bash
# Runs lintian, every tag shown, on the package of the sample (a home in /usr/local, with the
# overrides that scripts/package ships) and on the package of examples/usr (home /usr, no override
# allowed): neither may draw a tag. Usage: package_lint.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
if ! command -v lintian >/dev/null; then cannot "lintian is missing (scripts/prereqs.sh installs it as root)"; fi
scratch=$(mktemp -d /tmp/package-lint.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0

"$src/examples/usr/sources" "$scratch/harbour"
(cd "$scratch" && "$src/scripts/package" sample.deb >/dev/null)
(cd "$scratch" && "$src/scripts/package" --plans "$src/examples/usr/plana.plan" "$src/examples/usr/planb.plan" \
    --home /usr --source harbour --name harbour-tools --description "mooring programs, in /usr" harbour.deb >/dev/null)

# package, then lintian's options beyond showing every tag
cases=(
    sample.deb ""
    harbour.deb --no-override
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
    deb=${cases[i]}
    # shellcheck disable=SC2086
    if ! lintian --pedantic --display-info --display-experimental --fail-on error,warning,info,pedantic,experimental \
        ${cases[i + 1]} "$scratch/$deb" >"$scratch/out" 2>"$scratch/err" || [ -s "$scratch/out" ]; then
        echo "lintian on $deb:" >&2
        cat "$scratch/out" "$scratch/err" >&2
        failed=1
    fi
done
if dpkg-deb -c "$scratch/harbour.deb" | grep -q lintian/overrides; then
    echo "harbour.deb ships lintian overrides" >&2
    failed=1
fi
[ "$failed" -eq 0 ] && echo "lintian finds nothing in the packages of the sample and of examples/usr"
exit "$failed"
