#!/usr/bin/env bash
# The tools of plan B built with HOMEDIR=/: homeview lists, install reports and homecheck reports
# "/etc/...", never "//etc/...", installing into a root of its own. Usage: homedir_root.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"


# In private mount namespace: ROOT a tmpfs with the machine's /usr read-only (the tools' libraries)
# and /proc, the tools in /tools and the sample in /src; install and homecheck are run with their /
# there, so that the machine's own / is never written.
if [ "${HOMEDIR_INNER:-}" = 1 ]; then
    root=$2 tools=$3
    mount -t tmpfs -o mode=0755 homeroot "$root"
    mkdir "$root/usr" "$root/proc" "$root/tools" "$root/src"
    mount --rbind /usr "$root/usr"
    mount -o remount,bind,ro "$root/usr"
    mount --rbind /proc "$root/proc"
    for top in bin sbin lib lib32 lib64 libx32; do
        if [ -L "/$top" ]; then cp -P "/$top" "$root/$top"; elif [ -d "/$top" ]; then
            mkdir "$root/$top" && mount --rbind "/$top" "$root/$top"
        fi
    done
    cp "$tools"/install "$tools"/homecheck "$root/tools/"
    cp "$src"/sample/* "$root/src/"
    inroot() {
        local status=0
        unshare --root="$root" --wd=/src "$@" || status=$?
        echo "status $status"
    }
    echo "--- install, /etc a file"
    touch "$root/etc"
    inroot /tools/install 2>&1
    rm "$root/etc"
    echo "--- install"
    inroot /tools/install 2>&1
    echo "--- homecheck"
    inroot /tools/homecheck 2>&1
    echo "--- homecheck, a mode changed and a link retargeted"
    chmod 0600 "$root/etc/fleetnote.conf"
    ln -sfn again "$root/opt/fleetnote/fn"
    inroot /tools/homecheck 2>&1
    exit 0
fi

scratch=$(mktemp -d /tmp/homedir_root.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
failed=0

# shellcheck source=tests/stagecheck.sh
. "$src/tests/stagecheck.sh"

cat >"$scratch/plan" <<'PLAN'
# A package of a file under /etc and a directory of its own under /opt.
makehome                                  -1 -1 0755
makesubdir   etc                          -1 -1 0755
makesubdir   opt                          -1 -1 0755
makesubdir   opt/fleetnote                -1 -1 0755
copyinto     etc           fleetnote.conf -1 -1 0644 < halyard.5
copyinto     opt/fleetnote fleetnote      -1 -1 0755 < bollard
linkinto     opt/fleetnote fn             fleetnote
hardlinkinto opt/fleetnote again          opt/fleetnote fleetnote
PLAN
if ! { cmake -S "$src" -B "$scratch/build" -DHOMEDIR=/ -DPLAN_B="$scratch/plan" \
    -DPLAN_SOURCES="$src/sample" && cmake --build "$scratch/build" --target install_tool homeview \
    homecheck -j 4; } >"$scratch/build.log" 2>&1; then
    tail -n 30 "$scratch/build.log" >&2
    exit 1
fi
bin=$scratch/build/bin

same "homeview's listing" " type/mode    owner    group path
drwxr-xr-x      N/A      N/A /
drwxr-xr-x      N/A      N/A /etc
drwxr-xr-x      N/A      N/A /opt
drwxr-xr-x      N/A      N/A /opt/fleetnote
-rw-r--r--      N/A      N/A /etc/fleetnote.conf < halyard.5
-rwxr-xr-x      N/A      N/A /opt/fleetnote/fleetnote < bollard
lrwxrwxrwx      N/A      N/A /opt/fleetnote/fn -> fleetnote
-rwxr-xr-x      N/A      N/A /opt/fleetnote/again = /opt/fleetnote/fleetnote" "$("$bin/homeview")"

[ "$(id -u)" -eq 0 ] || cannot "needs root (a root of its own: mounts, unshare --root)"
command -v unshare >/dev/null || cannot "unshare is missing"
mkdir "$scratch/root"
got=$(env HOMEDIR_INNER=1 unshare -m --propagation private "$0" "$src" "$scratch/root" "$bin")
same "install's and homecheck's reports" "--- install, /etc a file
install: fatal: unable to switch to /etc: not a directory
status 111
--- install
status 0
--- homecheck
status 0
--- homecheck, a mode changed and a link retargeted
/etc/fleetnote.conf: mode (plan 0644, found 0600)
/opt/fleetnote/fn: target (plan fleetnote, found again)
status 1" "$got"

[ "$failed" -eq 0 ] && echo "homeview, install and homecheck of home / join paths with one /"
exit "$failed"
