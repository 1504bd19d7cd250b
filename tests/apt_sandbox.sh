# shellcheck shell=bash
# Sourced by the apt tests inside their private mount namespace: sandbox SCRATCH REPO mounts /etc, /usr
# and /var as overlays on a tmpfs and a fresh tmpfs on /usr/local, and sets apt up with REPO as its only source.

# a machine that cannot mount them (a container without overlays) skips, but not under CI
sandbox_mounts() {
    local scratch=$1 dir
    mkdir "$scratch/up" &&
        mount -t tmpfs -o mode=0755 sandbox "$scratch/up" || return 1
    for dir in etc usr var; do
        mkdir -p "$scratch/up/$dir/upper" "$scratch/up/$dir/work" &&
            mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/up/$dir/upper,workdir=$scratch/up/$dir/work" \
                "/$dir" || return 1
    done
    mount -t tmpfs -o mode=0755 local /usr/local
}

# the file system on top: /usr/local may be a mount point of the machine's already
sandbox_top() { findmnt -n -o FSTYPE --mountpoint "$1" | tail -n 1; }

sandbox() {
    local scratch=$1 repo=$2
    if ! sandbox_mounts "$scratch" 2>"$scratch/mount.err"; then
        cat "$scratch/mount.err" >&2
        [ "${CI:-}" = true ] && { echo "the sandbox's mounts failed" >&2; exit 1; }
        echo "skipped: the sandbox's mounts failed: $(head -n 1 "$scratch/mount.err")"
        exit 77
    fi
    if [ "$(sandbox_top /usr/local) $(sandbox_top /etc) $(sandbox_top /usr) $(sandbox_top /var)" != \
        "tmpfs overlay overlay overlay" ]; then
        echo "the sandbox is not in place" >&2
        exit 1
    fi

    # the packages' maintainer scripts start no service here
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d

    # apt with the local repository as its only source and none of the machine's settings or hooks
    mkdir "$scratch/apt.conf.d" "$scratch/sources.list.d"
    echo "deb [trusted=yes] file:$repo ./" >"$scratch/sources.list"
    cat >"$scratch/apt.conf" <<CONF
Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "$scratch/apt.conf.d";
Dir::Etc::SourceList "$scratch/sources.list";
Dir::Etc::SourceParts "$scratch/sources.list.d";
Dir::Etc::PreferencesParts "$scratch/apt.conf.d";
CONF
    export APT_CONFIG=$scratch/apt.conf DEBIAN_FRONTEND=noninteractive
}

# apt-get, its output shown only when it fails
apt() { apt-get -q -y "$@" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; return 1; }; }

# same WHAT WANTED GOT: on a difference, shows it and sets failed=1 (the caller's)
same() {
    if [ "$2" != "$3" ]; then
        echo "$1 (< wanted, > got):" >&2
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | grep '^[<>]' >&2 || true
        # shellcheck disable=SC2034 # the caller's
        failed=1
    fi
}

# sandbox_needs TOOL...: the tools are here and the test runs as root for its namespaces, or it
# skips with the reason (and fails under CI)
sandbox_needs() {
    local missing='' tool why=''
    for tool in "$@"; do command -v "$tool" >/dev/null || missing+=" $tool"; done
    [ -z "$missing" ] || why="missing$missing (scripts/prereqs.sh installs them as root)"
    [ "$(id -u)" -eq 0 ] || why="${why:+$why; }needs root for the mount namespaces"
    [ -n "$why" ] || return 0
    [ "${CI:-}" = true ] && { echo "$why" >&2; exit 1; }
    echo "skipped: $why"
    exit 77
}

# sandbox_exporter TEXTDIR: Debian's node_exporter, its textfile collector alone reading TEXTDIR, on a
# free port of 127.0.0.1 ($port), serving ($exporter its pid; its log in the caller's $scratch)
sandbox_exporter() {
    local try
    for try in $(seq 20); do
        port=$((20000 + RANDOM % 40000))
        prometheus-node-exporter "--web.listen-address=127.0.0.1:$port" --collector.disable-defaults \
            --collector.textfile "--collector.textfile.directory=$1" >"$scratch/exporter.log" 2>&1 &
        exporter=$!
        for _ in $(seq 100); do
            curl -sf "http://127.0.0.1:$port/metrics" >/dev/null 2>&1 && kill -0 "$exporter" 2>/dev/null && return 0
            kill -0 "$exporter" 2>/dev/null || break
            sleep 0.1
        done
        kill "$exporter" 2>/dev/null || true
        wait "$exporter" 2>/dev/null || true
        exporter=
        grep -q 'address already in use' "$scratch/exporter.log" || { cat "$scratch/exporter.log" >&2; exit 1; }
    done
    echo "node_exporter found no free port in $try tries" >&2
    exit 1
}
