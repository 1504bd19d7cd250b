#!/usr/bin/env bash
# Builds install with HOMEDIR in a scratch directory and runs it there as an ordinary user;
# a relative HOMEDIR must stop the configuration. Usage: homedir_build.sh SOURCE_DIR
set -euo pipefail
src=$1
scratch=$(mktemp -d /tmp/homedir.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"

if cmake -S "$src" -B "$scratch/bad" -DHOMEDIR=relative/dir >"$scratch/bad.log" 2>&1; then
    echo "a relative HOMEDIR was accepted" >&2
    exit 1
fi
grep -q "HOMEDIR: home 'relative/dir' is not an absolute path" "$scratch/bad.log" ||
    { echo "no clear message for a relative HOMEDIR:" >&2; cat "$scratch/bad.log" >&2; exit 1; }

home=$scratch/stage/usr/local
cmake -S "$src" -B "$scratch/build" -DHOMEDIR="$home" >/dev/null
cmake --build "$scratch/build" --target install_tool -j 4 >/dev/null
mkdir -p "$scratch/stage/usr" && cp -r "$src/sample" "$scratch/sample"
as=()
if [ "$(id -u)" -eq 0 ]; then
    chown 65534:65534 "$scratch/stage/usr"
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
(cd "$scratch/sample" && "${as[@]}" "$scratch/build/bin/install")

# every step of the plan file: its directory or file with the step's mode
got=$(cd "$home" && find . -printf '%y %#m %P\n' | sort -k3)
want=$(awk '!/^[ \t]*(#|$)/ {
        if ($1 == "makehome") print "d", $4, ""
        else if ($1 == "makesubdir") print "d", $5, $2
        else print "f", $NF, $2 "/" $3 }' "$src/install/planb.plan" | sort -k3)
if [ "$got" != "$want" ]; then
    diff <(echo "$want") <(echo "$got") >&2
    exit 1
fi
cmp "$home/bin/bollard" "$src/sample/bollard"
cmp "$home/man/man5/halyard.5" "$src/sample/halyard.5"
echo "plan B installed under $home"
