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
grep -q 'HOMEDIR must be an absolute path, got "relative/dir"' "$scratch/bad.log" ||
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

got=$(cd "$home" && find . -printf '%y %#m %P\n' | sort -k3)
want=$(printf '%s\n' "d 02755 " "d 02755 bin" "d 02755 man" "d 02755 man/man1" "d 02755 man/man5"
    for f in bollard capstan davit fairlead gunwale hawser jackstay kedge lanyard marline oarlock \
        painter ratline scupper thwart windlass yardarm; do echo "f 0755 bin/$f"; done
    for f in hawser bollard capstan davit bitts scupper thwart jackstay kedge lanyard marline \
        painter fairlead gunwale; do echo "f 0644 man/man1/$f.1"; done
    echo "f 0644 man/man5/halyard.5" | cat)
want=$(sort -k3 <<<"$want")
if [ "$got" != "$want" ]; then
    diff <(echo "$want") <(echo "$got") >&2
    exit 1
fi
cmp "$home/bin/bollard" "$src/sample/bollard"
cmp "$home/man/man5/halyard.5" "$src/sample/halyard.5"
echo "plan B installed under $home"
