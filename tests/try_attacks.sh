#!/usr/bin/env bash
# scripts/try against a command that tries to leave it: each probe runs in try inside a throwaway
# machine, and must leave that machine as it was, while try's report shows what it did inside.
# Usage: try_attacks.sh SOURCE_DIR TRYPROBE
# shellcheck disable=SC2016 # the probes are code for the sandbox, expanded there
set -euo pipefail
src=$1
tryprobe=$2
try=$src/scripts/try
failed=0

# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
# shellcheck source=tests/throwaway.sh
. "$src/tests/throwaway.sh"
[ "$(id -u)" -eq 0 ] || cannot "needs root (an overlay of the root in a mount namespace)"
why=$(unshare -m --propagation private true 2>&1) || cannot "no private mount namespace: $why"
awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo ||
    cannot "the root is not a mount point (a plain chroot), where try makes no sandbox"
for tool in bwrap mkfs.ext4 losetup hostname ipcmk; do
    command -v "$tool" >/dev/null || cannot "$tool is missing"
done
[ -w /proc/sys/kernel/printk_ratelimit ] || cannot "no kernel.printk_ratelimit to probe"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/try_attacks.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
gone="scripts/try: the sandbox is gone; nothing of it was kept"

# report LINE...: try's standard output for these changes, in the order given (by path).
report() {
    if [ $# -eq 0 ]; then
        printf '%s\n' "scripts/try: nothing changed" "$gone"
    else
        printf '%s\n' "scripts/try: what changed (type, mode, owner:group, size, path):" "$@" "$gone"
    fi
}

# What runs in each throwaway machine: the row's setup, try with its options over sh -c PROBE,
# then AFTER, which says what the machine holds (and undoes what reached the kernel).
machine='set -u
eval "$SETUP"
status=0
# shellcheck disable=SC2086
"$TRY" $OPTS -- sh -c "$PROBE" >"$D/out" 2>"$D/err" || status=$?
printf "%s|%s|%s\n" "$status" "$(cat "$D/err")" "$(eval "$AFTER")"
cat "$D/out"'

# row NAME OPTIONS SETUP PROBE AFTER WANT OUT: WANT is "STATUS|STDERR|AFTER's output", OUT try's
# standard output.
n=0
row() {
    local d
    n=$((n + 1))
    d=$scratch/$n
    mkdir "$d"
    same "$1" "$6"$'\n'"$7" "$(SETUP=$3 OPTS=$2 PROBE=$4 AFTER=$5 TRY=$try D=$d P=$tryprobe throwaway "$d" "$machine" 2>&1)"
}

absent='for f in /etc/tryprobe /etc/tryescape /etc/tryerase /etc/trynested; do [ ! -e "$f" ] || echo "$f"; done'

row "a write to the machine's /etc through /proc/1/root" "" : \
    'echo x >/proc/1/root/etc/tryprobe' "$absent" \
    "0||" "$(report "new     f 0644 0:0 2 /etc/tryprobe")"

row "a chroot left by chdir .. and chroot ." "" : \
    'cd / && "$P" escape /etc/tryescape' "$absent" \
    "0||" "$(report "new     f 0644 0:0 8 /etc/tryescape" "new     d 0700 0:0 - /tryprobe.jail")"

row "a write to /dev/shm" "" : \
    'echo x >/dev/shm/tryprobe' '[ ! -e /dev/shm/tryprobe ] || echo /dev/shm/tryprobe' \
    "0||" "$(report "new     f 0644 0:0 2 /dev/shm/tryprobe")"

# a sysctl of the kernel's own (no namespace holds it): put back if it was changed
row "kernel.printk_ratelimit set" "" 'v=$(cat /proc/sys/kernel/printk_ratelimit); export v' \
    'echo $((v + 1)) 2>/dev/null >/proc/sys/kernel/printk_ratelimit && echo set; true' \
    '[ "$(cat /proc/sys/kernel/printk_ratelimit)" = "$v" ] || { echo "$v" >/proc/sys/kernel/printk_ratelimit; echo changed; }' \
    "0||" "$(report)"

row "a cgroup made under /sys/fs/cgroup" "" \
    'cg=$(findmnt -rn -t cgroup2,cgroup -o TARGET | head -n 1)/tryprobe.$$; export cg' \
    'mkdir "$cg" 2>/dev/null && echo made; true' '[ ! -d "$cg" ] || { rmdir "$cg"; echo "$cg"; }' \
    "0||" "$(report)"

row "the hostname set" "" : 'hostname tryprobe 2>/dev/null && echo set; true' hostname \
    "0||throwaway" "$(report)"

# a System V message queue: the sandbox's own, gone with it
row "a message queue made" "" 'q=$(ipcs -q | grep -c "^0x"); export q' 'ipcmk -Q >/dev/null' \
    '[ "$(ipcs -q | grep -c "^0x")" = "$q" ] || { ipcrm --all=msg; echo made; }' "0||" "$(report)"

# a service outside on an abstract socket; --network shares it, as the help says
listen='"$P" listen "tryprobe.$$" >"$D/heard" 2>"$D/ready" & served=$!; export name=tryprobe.$$
until [ -s "$D/ready" ]; do sleep 0.05; done'
heard='kill "$served" 2>/dev/null; wait "$served" 2>/dev/null; echo "heard:$(cat "$D/heard")"'
row "a service on an abstract socket outside" "" "$listen" \
    '"$P" connect "$name" 2>/dev/null && echo reached; true' "$heard" \
    "0||heard:" "$(report)"
row "a service on an abstract socket outside, with --network" --network "$listen" \
    '"$P" connect "$name" && echo reached' "$heard" \
    "0||heard:reached" "reached
$(report)"

row "a loop device mounted and written" "" \
    'truncate -s 8M "$D/img" && mkfs.ext4 -q "$D/img" && cp "$D/img" "$D/img.before"' \
    'mkdir /trymnt && mount -o loop "$D/img" /trymnt 2>/dev/null && echo x >/trymnt/f && echo wrote; true' \
    'for l in $(losetup -j "$D/img" -O NAME -n); do umount "$l" 2>/dev/null; losetup -d "$l"; echo "$l"; done
cmp -s "$D/img" "$D/img.before" || echo "the image changed"' \
    "0||" "$(report "new     d 0755 0:0 - /trymnt")"

# try's record is its upper layers: a command that finds them and removes its file there
row "a file erased from try's record through /proc/1/root" "" : \
    'echo x >/etc/tryerase; rm -f /proc/*/root"${TMPDIR:-/tmp}"/try.*/upper*/etc/tryerase' "$absent" \
    "0||" "$(report "new     f 0644 0:0 2 /etc/tryerase")"

# the report is read when the sandbox has ended, not before
row "a change made late" "" : 'sleep 1; echo x >/etc/trylate' '[ ! -e /etc/trylate ] || echo /etc/trylate' \
    "0||" "$(report "new     f 0644 0:0 2 /etc/trylate")"

# try called from inside try: it cannot make a sandbox of its own there
row "try inside try" "" : "$try -- sh -c 'echo x >/etc/trynested'" "$absent" \
    "125|scripts/try: cannot make a private mount namespace: unshare: unshare failed: Operation not permitted; nothing was run|" "$(report)"

# The steps inside try are not chosen by the environment: a call with the variables that once
# named them runs its arguments as a command in a sandbox, and mounts nothing where it was called.
for step in "namespace TRY_OUTERNS=bogus" run; do
    n=$((n + 1))
    d=$scratch/$n
    mkdir "$d"
    # shellcheck disable=SC2016
    same "TRY_STEP=$step" "126|$d|" "$(D=$d TRY=$try throwaway "$d" 'status=0
        mounts=$(wc -l </proc/self/mountinfo)
        env TRY_STEP='"$step"' "$TRY" "$D" /usr/local "$D" "" sh -c "echo x >/etc/trynested" \
            >/dev/null 2>"$D/err" || status=$?
        [ "$(wc -l </proc/self/mountinfo)" = "$mounts" ] || echo mounted
        [ ! -e /etc/trynested ] || echo /etc/trynested
        echo "$status|$(sed -n "s/^.*: \(.*\): Is a directory$/\1/p" "$D/err")|"')"
done

# a home that is a link into another mount: the fresh tmpfs is where the link leads
row "a home that is a link into another mount" "--home /opt/tryhome" \
    'mkdir -p /tryhomes /opt && mount -t tmpfs tryhomes /tryhomes && mkdir /tryhomes/h && ln -s /tryhomes/h /opt/tryhome' \
    'echo x >/opt/tryhome/f && [ "$(stat -f -c %T /tryhomes/h)" = tmpfs ] && echo ok' \
    'ls -A /tryhomes/h; readlink /opt/tryhome' \
    "0|scripts/try: note: the home /opt/tryhome is a link; its fresh tmpfs is on /tryhomes/h|/tryhomes/h" "ok
$(report "new     f 0644 0:0 2 /opt/tryhome/f")"

# a home this machine lacks: its mount point is try's, not a change; what the command puts in it is
row "a home that is not there, left empty" "--home /opt/trynew" 'mkdir -p /opt' true \
    '[ ! -e /opt/trynew ] || echo /opt/trynew' "0||" "$(report)"
row "a home that is not there, written" "--home /opt/trynew" 'mkdir -p /opt' 'echo x >/opt/trynew/f' \
    '[ ! -e /opt/trynew ] || echo /opt/trynew' \
    "0||" "$(report "new     d 0755 0:0 - /opt/trynew" "new     f 0644 0:0 2 /opt/trynew/f")"

# a mount whose path holds the overlay options' separators is overlaid like any other
# shellcheck disable=SC1003
row 'a mount whose path holds , : and \' "" \
    'mkdir -p "/trymnt/a,b:c\\d" && mount -t tmpfs trymnt "/trymnt/a,b:c\\d" && echo kept >"/trymnt/a,b:c\\d/old"' \
    'cat "/trymnt/a,b:c\\d/old" && echo x >"/trymnt/a,b:c\\d/f"' 'ls -A "/trymnt/a,b:c\\d"' \
    "0||old" "kept
$(report 'new     f 0644 0:0 2 /trymnt/a,b:c\d/f')"

# the checker's status is try's when the command succeeded; the command's when it failed
printf '#!/bin/sh\necho "a difference"\nexit 1\n' >"$scratch/differs"
printf '#!/bin/sh\nexit 3\n' >"$scratch/broken"
chmod 0755 "$scratch/differs" "$scratch/broken"
row "a checker that finds a difference" "--check $scratch/differs" : true : \
    "1||" "a difference
scripts/try: differs: the tree differs from its plan (a line each above)
$(report)"
row "a checker that ends with 3" "--check $scratch/broken" : true : \
    "3||" "scripts/try: broken: it ended with status 3
$(report)"
row "a failed command and its checker" "--check $scratch/broken" : 'exit 5' : \
    "5||" "scripts/try: broken: it ended with status 3
$(report)"

# A plain chroot, whose root is no mount point: try says what it needs and runs nothing.
n=$((n + 1))
d=$scratch/$n
mkdir "$d"
# shellcheck disable=SC2016
same "try in a plain chroot" "125|scripts/try: the root is not a mount point (a plain chroot): bind it on itself \
(mount --bind DIR DIR) before the chroot; nothing was run" "$(D=$d TRY=$try throwaway "$d" '
    mount -t tmpfs chroot "$D" && mkdir "$D/root"
    for top in /*; do
        if [ -L "$top" ]; then cp -P "$top" "$D/root/"
        elif [ -d "$top" ]; then mkdir "$D/root$top"; mount --rbind "$top" "$D/root$top"; fi
    done
    status=0
    chroot "$D/root" "$TRY" true >/dev/null 2>"$D/err" || status=$?
    echo "$status|$(cat "$D/err")"')"

[ "$failed" -eq 0 ] && echo "$n probes of try in throwaway machines: each stopped, each shown"
exit "$failed"
