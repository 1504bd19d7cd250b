#!/usr/bin/env bash
# Runs a tool in a private mount namespace with a fresh tmpfs on /usr/local and records what it did.
# Usage: sandbox.sh WORK TOOL — see tests/sandbox.h for the files it reads from and writes to WORK.
#
# WORK holds: src/ (the start directory), setup, between and after (shell run as root inside the
# namespace, in WORK/src: before run 1, between runs, after the last run), opts (shell assignments:
# size, runs, user, strace, strace1, start, fsize, args, preload, nofile; strace1, when set, traces
# run 1 in place of strace).
# It writes, for run N: N.out, N.err, N.rc, N.trace (under strace) and N.tree; after.out and
# after.rc, what after printed and its status; root/ is a copy of /usr/local after the last run;
# san/ holds the reports of a sanitizer build's tool, if any.
set -u
work=$1
tool=$2

if [ "${SANDBOX_INNER:-}" != 1 ]; then
    exec env SANDBOX_INNER=1 unshare -m --propagation private "$0" "$@"
fi

# the tools must start with descriptors 0 to 2 only, whatever the test runner left open
for fd in "/proc/$$/fd/"*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] && eval "exec $fd>&-"
done

size=16m runs=1 user="" strace="" strace1="" start=src fsize="" args="" preload="" nofile=""
# shellcheck disable=SC1091
[ -f "$work/opts" ] && . "$work/opts"

# sanitizer builds: a report ends the tool with status 86 (none of the tools' own) and goes to
# san/, where a tool of any user may write; the runner checks both. No leak check: it cannot work
# under strace, and would only see memory that the tools keep on purpose until they end.
mkdir -m 1777 "$work/san" || exit 94
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:exitcode=86:log_path=$work/san/report"
# a preloaded library comes before the sanitizer runtime, which would otherwise refuse to start
[ -n "$preload" ] && ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:exitcode=86:log_path=$work/san/report"

mount -t tmpfs -o "size=$size,mode=0755" sandbox /usr/local || exit 90

# /usr/local itself is listed as "."
tree() {
    { find /usr/local -maxdepth 0 -printf '%y %#m %s %i .\n'
      find /usr/local -mindepth 1 -printf '%y %#m %s %i %P\n' | sort -k5; } >"$1"
}

cd "$work/src" || exit 91
# shellcheck disable=SC1091
[ -f "$work/setup" ] && { . "$work/setup" || exit 92; }

for n in $(seq 1 "$runs"); do
    # shellcheck disable=SC2206
    cmd=("$tool" $args)
    # set for the tool alone: strace, setpriv and timeout run without it
    [ -n "$preload" ] && cmd=(env "LD_PRELOAD=$preload" "${cmd[@]}")
    tracing=$strace
    [ "$n" = 1 ] && [ -n "$strace1" ] && tracing=$strace1
    if [ -n "$tracing" ]; then
        # shellcheck disable=SC2206
        cmd=(strace -qq -o "$work/$n.trace" $tracing "${cmd[@]}")
    fi
    if [ -n "$user" ]; then
        cmd=(setpriv --reuid="$user" --regid="$user" --clear-groups "${cmd[@]}")
    fi
    [ -z "$nofile" ] || cmd=(prlimit "--nofile=$nofile" "${cmd[@]}")
    # a tool that never ends fails its test instead of hanging it
    cmd=(timeout -s KILL 60 "${cmd[@]}")
    case $start in /*) dir=$start ;; *) dir=$work/$start ;; esac
    # bash's notice of a tool killed by a signal stays off the test's output: N.rc tells
    {
        (
            # a file size limit makes writes short, then EFBIG rather than a signal
            if [ -n "$fsize" ]; then trap '' XFSZ; ulimit -f "$fsize"; fi
            cd "$dir" && exec "${cmd[@]}" >"$work/$n.out" 2>"$work/$n.err"
        ) 2>&3 3>&-
    } 3>&2 2>/dev/null
    echo $? >"$work/$n.rc"
    tree "$work/$n.tree"
    if [ "$n" -lt "$runs" ] && [ -f "$work/between" ]; then
        # shellcheck disable=SC1091
        . "$work/between" || exit 93
    fi
done
if [ -f "$work/after" ]; then
    # shellcheck disable=SC1091
    (cd "$work/src" && . "$work/after") >"$work/after.out" 2>&1
    echo $? >"$work/after.rc"
fi
mkdir -p "$work/root" && cp -a /usr/local/. "$work/root/"
# background programs started by setup must not keep the namespace alive
for job in $(jobs -p); do kill "$job" 2>/dev/null; done
exit 0
