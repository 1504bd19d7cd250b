#!/usr/bin/env bash
# install puts in place the bytes its plan was made from, and upgrades from a previous release:
# a source changed since the plan was made is refused with the target as it was; an upgrade from
# 1.0 to 1.1 removes what 1.1 dropped, keeps what the site changed and puts a new configuration
# file beside the one the site edited; homeremove then leaves only the site's changes.
# Usage: upgrade.sh SOURCE_DIR TESTS_BUILD_DIR
set -uo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
tests=$2
up=$src/tests/upgrade

for tool in unshare strace setpriv; do
    command -v "$tool" >/dev/null || cannot "$tool is missing"
done
[ "$(id -u)" -eq 0 ] || cannot "needs root (the sandbox's mounts)"

scratch=$(mktemp -d /tmp/upgrade.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0

sum() { sha256sum <"$1" | cut -d' ' -f1; }

# Each row: what it shows, the tool, the source changed after its plan was made (a shell command
# run in the start directory between a clean run and the second one), and the second run's
# status and standard error. The second run must leave the tree exactly as the first left it.
rows=(
    "a source grown by a byte" install_sums "echo >>bollard" 111
    "install: fatal: unable to read bollard: changed since the plan was made"
    "a source of its size with a byte changed" install_sums
    "printf X | dd of=bollard bs=1 seek=3 conv=notrunc status=none" 111
    "install: fatal: unable to read bollard: changed since the plan was made"
    "a source grown by a byte" installer_sums "echo >>gantry" 1
    "installer error: Refusing changed input file 'gantry':
  not the bytes its plan was made from (size or SHA-256)"
    "a source of its size with a byte changed" installer_sums
    "printf X | dd of=gantry bs=1 seek=3 conv=notrunc status=none" 1
    "installer error: Refusing changed input file 'gantry':
  not the bytes its plan was made from (size or SHA-256)"
)
for ((i = 0; i < ${#rows[@]}; i += 5)); do
    r=("${rows[@]:i:5}")
    work=$(mktemp -d "$scratch/row.XXXXXX")
    mkdir "$work/src"
    cp -a "$src/sample/." "$work/src/"
    printf 'runs=2\n' >"$work/opts"
    echo 'mkdir -p /usr/local/bin /usr/local/man' >"$work/setup"
    printf '%s\n' "${r[2]}" >"$work/between"
    "$src/tests/sandbox.sh" "$work" "$tests/${r[1]}"
    same "${r[1]}: ${r[0]}: the first run" "0" "$(cat "$work/1.rc" "$work/1.err")"
    same "${r[1]}: ${r[0]}: the refusal" "${r[3]}
${r[4]}" "$(cat "$work/2.rc" "$work/2.err")"
    same "${r[1]}: ${r[0]}: the tree left" "$(cat "$work/1.tree")" "$(cat "$work/2.tree")"
done

# upgrade TOOL REMOVALS: 1.0 installed, the site's changes made, 1.1 installed over it from its stage by
# TOOL, an install built with 1.0's plan and stage or with the plan that planscan wrote of that
# stage, which carries its digests; REMOVALS: how many entries the upgrade removes.
upgrade() {
local upgrader=$1
work=$(mktemp -d "$scratch/upgrade.XXXXXX")
mkdir "$work/src" "$work/stage"
cp -a "$up/1.0/." "$work/src/"
cp -a "$up/1.1/." "$work/stage/"
cat >"$work/after" <<AFTER
cd /usr/local
echo 'greeting = hi' >>etc/greeting.conf   # the site's edit of a configuration file
echo 'site' >>bin/tool                     # and of a file that 1.1 drops
cd $work/stage
strace -f -y -qq -e trace=unlinkat,fsync -o $work/trace $tests/$upgrader; echo "status \$?"
cd /usr/local
find . -mindepth 1 \( -type f -printf '%y %#m %P ' -exec sh -c 'sha256sum <"\$0" | cut -d" " -f1' {} \; \
    -o ! -type f -printf '%y %#m %P %l\n' \) | sort -k3
$tests/homecheck_up11; echo "homecheck \$?"
$tests/homeremove_up11; echo "homeremove \$?"
find . -mindepth 1 \( -type f -printf '%y %#m %P ' -exec sh -c 'sha256sum <"\$0" | cut -d" " -f1' {} \; \
    -o ! -type f -printf '%y %#m %P %l\n' \) | sort -k3
AFTER
"$src/tests/sandbox.sh" "$work" "$tests/install_up10"
edited=$(printf 'greeting = hello\ngreeting = hi\n' | sha256sum | cut -d' ' -f1)
tool=$( { cat "$up/1.0/bin/tool"; echo site; } | sha256sum | cut -d' ' -f1)
same "$upgrader: 1.0's install" "0" "$(cat "$work/1.rc" "$work/1.err")"
same "$upgrader: the upgrade to 1.1" "install: /usr/local/etc/greeting.conf: edited since it was installed; the new one is greeting.conf.new
install: /usr/local/bin/tool: kept (changed since it was installed)
status 0
d 0755 bin 
f 0755 bin/hello $(sum "$up/1.1/bin/hello")
f 0755 bin/new $(sum "$up/1.1/bin/new")
f 0755 bin/tool $tool
d 0755 etc 
f 0644 etc/colors.conf $(sum "$up/1.1/etc/colors.conf")
f 0644 etc/greeting.conf $edited
f 0644 etc/greeting.conf.new $(sum "$up/1.1/etc/greeting.conf")
d 0755 lib 
d 0755 share 
d 0755 share/doc 
f 0644 share/doc/notes $(sum "$up/1.1/share/doc/notes")
homecheck 0
/usr/local/etc/greeting.conf: kept (configuration edited since it was installed)
homeremove 1
d 0755 bin 
f 0755 bin/tool $tool
d 0755 etc 
f 0644 etc/greeting.conf $edited
f 0644 etc/greeting.conf.new $(sum "$up/1.1/etc/greeting.conf")
d 0755 lib 
d 0755 share 
d 0755 share/doc " "$(cat "$work/after.out")"

# each directory that the upgrade removed an entry from is forced to disk after its last removal
late=$(sed -E -n 's/^[0-9]+ +(unlinkat|fsync)\([0-9]+<([^>]*)>.*= 0$/\1 \2/p' "$work/trace" |
    awk '$1 == "unlinkat" { last[$2] = NR } $1 == "fsync" { synced[$2] = NR }
        END { for (d in last) if (!(d in synced) || synced[d] < last[d]) print d }')
removed=$(grep -Ec '^[0-9]+ +unlinkat\([0-9]+<' "$work/trace")
same "$upgrader: the upgrade's removals, and the directories not forced to disk after them" "$2" \
    "$removed$late"
}
upgrade install_up11 4
upgrade install_up11_scanned 4

# What stands at the names 1.1 drops, after 1.0's install: each row's change (shell in /usr/local,
# "&" ending one that runs during the upgrade), the upgrade's standard error and status, and what
# a look (shell in /usr/local) then prints. Nothing of hers is removed or followed.
her=1234  # a user of no one on the machine
as_her="setpriv --reuid=$her --regid=$her --clear-groups"
k=/usr/local
changed="kept (changed since it was installed)"
others="kept (in a directory another user may write)"
uprows=(
    "her link at a dropped name, to a file of root's"
    "rm bin/old && ln -s /usr/local/etc/colors.conf bin/old && chown -h $her:$her bin/old"
    "install: $k/bin/old: $changed
status 0" "stat -c '%u %F %N' bin/old etc/colors.conf"
    "$her symbolic link 'bin/old' -> '/usr/local/etc/colors.conf'
0 regular file 'etc/colors.conf'"

    "her link on the way: a dropped directory made her link to another"
    "mkdir /usr/local/elsewhere && cp -a lib/mine/. /usr/local/elsewhere/ && rm -r lib/mine &&
        ln -s /usr/local/elsewhere lib/mine && chown -h $her:$her lib/mine"
    "install: $k/lib/mine/plugin: cannot examine: access denied
install: $k/lib/mine: $changed
status 0" "ls elsewhere && stat -c '%u %F' lib/mine" "plugin
$her symbolic link"

    "a configuration file the site edited into 1.1's own" "cp $up/1.1/etc/colors.conf etc/"
    "status 0" "ls etc" "colors.conf
greeting.conf"

    "a retargeted link" "ln -sfn old bin/hi" "install: $k/bin/hi: $changed
status 0" "readlink bin/hi" "old"

    "a FIFO at a dropped file's name" "rm bin/old && mkfifo bin/old" "install: $k/bin/old: $changed
status 0" "stat -c %F bin/old" "fifo"

    "her file in a dropped directory of the plan's own"
    "chmod 0777 lib/mine && $as_her sh -c 'echo hers >lib/mine/hers' && chmod 0755 lib/mine"
    "install: $k/lib/mine: kept (not empty)
status 0" "ls lib/mine" "hers"

    "her swaps in a dropped directory that she may write, during the upgrade"
    "chmod 0777 lib/mine && $as_her sh -c 'echo hers >lib/mine/hers' &&
        { $as_her $tests/exchangeloop lib/mine/plugin lib/mine/hers 0 & }"
    "install: $k/lib/mine/plugin: $others
install: $k/lib/mine: kept (not empty)
status 0" "cat lib/mine/hers lib/mine/plugin | sort" "hers
plugin 1.0"
)
for ((i = 0; i < ${#uprows[@]}; i += 5)); do
    r=("${uprows[@]:i:5}")
    work=$(mktemp -d "$scratch/uprow.XXXXXX")
    mkdir "$work/src" "$work/stage"
    cp -a "$up/1.0/." "$work/src/"
    cp -a "$up/1.1/." "$work/stage/"
    {
        printf 'cd /usr/local && { %s\n} || echo "the change failed"\n' "${r[1]}"
        printf 'cd %q && %q; echo "status $?"\n' "$work/stage" "$tests/install_up11"
        # an exchange loop started by the change ends here
        # shellcheck disable=SC2016 # expanded by the sandbox's shell
        printf 'kill $(jobs -p) 2>/dev/null; wait\n'
        printf 'cd /usr/local && { %s; }\n' "${r[3]}"
    } >"$work/after"
    "$src/tests/sandbox.sh" "$work" "$tests/install_up10"
    same "the upgrade: ${r[0]}" "0
${r[2]}
${r[4]}" "$(cat "$work/1.rc" "$work/1.err" "$work/after.out")"
done

[ "$failed" -eq 0 ] && echo "changed sources refused, and 1.0 upgraded to 1.1 as the site left it"
exit "$failed"
