#!/usr/bin/env bash
# scripts/package ended by a signal during each of its long steps, as Ctrl-C (SIGINT to the process
# group, twice), a hangup (SIGHUP to the group) or kill (SIGTERM to the script alone) send it: it
# ends with status 128 + the signal's number, no process of its own is left (fakeroot's daemons
# included) and its scratch directory is gone. Usage: package_signals.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
for tool in setsid cc; do command -v "$tool" >/dev/null || cannot "$tool is missing"; done
scratch=$(mktemp -d /tmp/package-signals.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
cd "$scratch"
failed=0

# new software with a program, which dh_strip strips in the faked root's session
mkdir -p stage/usr/bin
printf '#include <stdio.h>\nint main(void) { puts("moored"); return 0; }\n' >moor.c
cc -g -o stage/usr/bin/moor moor.c

# processes whose environment holds the row's mark
marked() { grep -lzxF "PACKAGE_SIGNALS=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | grep -vx "$$" || true; }

# each row: the step's line on stdout, the signal, whom it goes to (group or script); the cache is
# filled as the rows go, so that the later ones reach their steps sooner
rows=(
    "cmake" INT group
    "building plangen" TERM script
    "building planscan" HUP group
    "building install" INT group
    "install" TERM script
    "dh_strip" HUP group
    "dh_md5sums" INT group
    "dpkg-deb" TERM script
)
for ((i = 0; i < ${#rows[@]}; i += 3)); do
    step=${rows[i]} signal=${rows[i + 1]} to=${rows[i + 2]} row=row$i
    mkdir -m 1777 "$row"
    # a job in the background ignores SIGINT; the script is started as from a terminal's shell
    PACKAGE_SIGNALS=$row TMPDIR=$scratch/$row perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV' setsid \
        "$src/scripts/package" --cache "$scratch/cache" --stage stage --home / --name moor --version 1.0 \
        --description "boats tied up" "$scratch/$row.deb" >"$row.out" 2>"$row.err" &
    pid=$!
    while ! grep -qxsF "scripts/package: $step" "$row.out" && kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
    if [ "$to" = group ]; then target=-$pid; else target=$pid; fi
    kill "-$signal" -- "$target" 2>/dev/null || true
    # a second Ctrl-C starts nothing
    [ "$signal" != INT ] || kill -INT -- "$target" 2>/dev/null || true
    # a run that does not end is ended here, and the row fails
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && { echo "$step, $signal: scripts/package is still running" >&2; kill -KILL -- "-$pid"; failed=1; }
    status=0
    wait "$pid" || status=$?
    number=$(kill -l "$signal")
    same "$step, $signal to the $to: the status" "$((128 + number))" "$status"
    same "$step, $signal to the $to: its processes left" "" "$(marked "$row")"
    same "$step, $signal to the $to: what is left in TMPDIR" "" "$(ls -A "$row")"
    # dpkg-deb may have written it before the signal came
    [ "$step" = dpkg-deb ] || [ ! -e "$row.deb" ] || { echo "$step, $signal: a package is made" >&2; failed=1; }
    # whatever was left is ended, so that it does not run into the next row
    marked "$row" | xargs -r kill -KILL 2>/dev/null || true
done

[ "$failed" -eq 0 ] && echo "a signal during each step ends scripts/package, its processes and its scratch"
exit "$failed"
