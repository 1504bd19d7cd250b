#!/usr/bin/env bash
# Three machines install, upgrade and purge from a repository that scripts/publish signs and nginx serves on
# 127.0.0.1, and update in a loop while publications run; apt refuses a changed package, another key and no
# signature. Usage: package_fleet.sh SOURCE_DIR HOMEVIEW
set -euo pipefail
src=$1
# shellcheck source=tests/common.sh
. "$src/tests/common.sh"
homeview=$2

# The machine's apt configuration and keys, the user's GnuPG home, /usr/local and dpkg's record of the
# two packages (others may install packages on the machine meanwhile).
state() {
    local gnupg=${HOME:-/root}/.gnupg
    find /etc/apt /usr/share/keyrings /usr/local "$gnupg" -printf '%M %U:%G %s %T@ %p\n' 2>&1 | sort || true
    find /etc/apt /usr/share/keyrings "$gnupg" -type f -exec md5sum {} + 2>&1 | sort || true
    dpkg-query -s sample beacon 2>&1 || true
}

if [ -z "${FLEET_SCRATCH:-}" ]; then
    missing=
    for tool in apt-get apt-ftparchive dpkg-deb gpg gpg-agent gpgconf /usr/sbin/nginx unshare nsenter timeout; do
        command -v "$tool" >/dev/null || missing+=" $tool"
    done
    why=
    [ -z "$missing" ] || why="missing$missing (scripts/prereqs.sh installs them as root)"
    [ "$(id -u)" -eq 0 ] || why="${why:+$why; }needs root for the mount namespaces"
    if [ -n "$why" ]; then
        [ "${CI:-}" = true ] && { echo "$why" >&2; exit 1; }
        echo "skipped: $why"
        exit 77
    fi
    scratch=$(mktemp -d /tmp/fleet.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    # read by nginx's workers and apt's downloads, which run as other users
    chmod 0755 "$scratch"
    before=$(state)
    status=0
    # a process namespace too: when the run ends, the kernel ends whatever it left running
    FLEET_SCRATCH=$scratch timeout -k 10 280 unshare -m -p -f --kill-child --mount-proc --propagation private \
        "$0" "$@" || status=$?
    after=$(state)
    if [ "$before" != "$after" ]; then
        echo "the machine's apt configuration, keys, /usr/local or record of the packages changed:" >&2
        diff <(echo "$before") <(echo "$after") >&2
        exit 1
    fi
    exit "$status"
fi

scratch=$FLEET_SCRATCH
www=$scratch/www
umask 022
export GNUPGHOME=$scratch/gnupg
unset http_proxy HTTP_PROXY no_proxy NO_PROXY
nginx_pid=
keepers=()
# shellcheck disable=SC2317  # the trap calls it
stop() {
    local n
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        for n in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nginx_pid" 2>/dev/null || true
    fi
    for n in "${keepers[@]}"; do
        kill -KILL "$n" 2>/dev/null || true
        wait "$n" 2>/dev/null || true
    done
    [ ! -d "$GNUPGHOME" ] || timeout 10 gpgconf --kill all || true
}
trap stop EXIT
trap 'exit 143' TERM INT
failed=0
quiet() { "$@" >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; return 1; }; }

# beacon, a package of a plan pair of its own: 1.1 changes the program and adds foghorn
mkdir -p "$scratch/beacon-1.0" "$scratch/beacon-1.1"
cat >"$scratch/beacon-1.0.a" <<'EOF'
bin = opendir /usr/local/bin
man = opendir /usr/local/man
makedir    man    man1              -1  -1  02755
copyfile   bin    -      beacon     -1  -1  0755
copyfile   man    man1   beacon.1   -1  -1  0644
EOF
cat >"$scratch/beacon-1.0.b" <<'EOF'
makehome                            -1  -1  02755
makesubdir bin                      -1  -1  02755
makesubdir man                      -1  -1  02755
makesubdir man/man1                 -1  -1  02755
copyinto   bin       beacon         -1  -1  0755
copyinto   man/man1  beacon.1       -1  -1  0644
EOF
{ cat "$scratch/beacon-1.0.a"; echo "copyfile   bin    -      foghorn    -1  -1  0755"; } >"$scratch/beacon-1.1.a"
{ cat "$scratch/beacon-1.0.b"; echo "copyinto   bin       foghorn        -1  -1  0755"; } >"$scratch/beacon-1.1.b"
printf '#!/bin/sh\necho "beacon 1.0: lit"\n' >"$scratch/beacon-1.0/beacon"
printf '#!/bin/sh\necho "beacon 1.1: lit and turning"\n' >"$scratch/beacon-1.1/beacon"
printf '.TH BEACON 1\n.SH NAME\nbeacon \\- a light for the fleet\n' >"$scratch/beacon-1.0/beacon.1"
cp "$scratch/beacon-1.0/beacon.1" "$scratch/beacon-1.1/beacon.1"
printf '#!/bin/sh\necho foghorn\n' >"$scratch/beacon-1.1/foghorn"
mkdir "$scratch/debs"
quiet "$src/scripts/package" "$scratch/debs/sample_1.0_all.deb"
for v in 1.0 1.1; do
    quiet "$src/scripts/package" --plans "$scratch/beacon-$v.a" "$scratch/beacon-$v.b" --home /usr/local \
        --source "$scratch/beacon-$v" --name beacon --version "$v" --description "a light for the fleet's hosts" \
        "$scratch/debs/beacon_${v}_all.deb"
done

# the fleet's key, and an intruder's
mkdir -m 0700 "$GNUPGHOME"
for who in fleet intruder; do
    quiet timeout 60 gpg --batch --passphrase '' --quick-generate-key "$who <$who@installtools.invalid>" ed25519 sign never
done
intruder=$(gpg --batch --with-colons --list-keys intruder@installtools.invalid 2>/dev/null | awk -F: '$1 == "pub" { print $5 }')
[ -n "$intruder" ] || { echo "no key of the intruder" >&2; exit 1; }

publish() { quiet "$src/scripts/publish" --key fleet@installtools.invalid "$@"; }
publish "$www/fleet" "$scratch/debs/sample_1.0_all.deb" "$scratch/debs/beacon_1.0_all.deb"

# Mirrors of it with one fault each: a package's bytes changed in the pool, its Release signed by
# another key, and its Release without a signature.
cp -a "$www/fleet" "$www/changed"
deb=$www/changed/pool/main/s/sample/sample_1.0_all.deb
# one byte near the end, its bits inverted, so that it differs whatever it was
at=$(($(stat -c %s "$deb") - 100))
byte=$(od -An -tu1 -j "$at" -N 1 "$deb" | tr -d ' ')
# shellcheck disable=SC2059 # the format is the byte's octal escape
printf "\\$(printf %03o $((byte ^ 255)))" | dd of="$deb" bs=1 seek="$at" conv=notrunc status=none
cmp -s "$scratch/debs/sample_1.0_all.deb" "$deb" && { echo "the byte written was there already" >&2; exit 1; }
cp -a "$www/fleet" "$www/intruder"
quiet "$src/scripts/publish" --key intruder@installtools.invalid "$www/intruder"
cp -a "$www/fleet" "$www/unsigned"
rm -f "$www/unsigned/dists/stable/InRelease" "$www/unsigned/dists/stable/Release.gpg"

# a published version keeps its bytes
status=0
"$src/scripts/publish" --key fleet@installtools.invalid "$www/fleet" "$deb" >"$scratch/out" 2>"$scratch/err" ||
    status=$?
same "publish of changed bytes: status, stdout and stderr" "1
scripts/publish: pool/main/s/sample/sample_1.0_all.deb is published with other bytes than $deb; publish a new version instead" \
    "$(cat <(echo "$status") "$scratch/out" "$scratch/err")"
cmp "$scratch/debs/sample_1.0_all.deb" "$www/fleet/pool/main/s/sample/sample_1.0_all.deb" || failed=1

# nginx of Debian with a configuration, pid and logs of its own, on a free port of 127.0.0.1
mkdir "$scratch/nginx"
serve() {
    local port=$1
    cat >"$scratch/nginx/nginx.conf" <<EOF
daemon off;
user nobody nogroup;
worker_processes 1;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
events { worker_connections 64; }
http {
    access_log $scratch/nginx/access.log;
    client_body_temp_path $scratch/nginx/body;
    proxy_temp_path $scratch/nginx/proxy;
    fastcgi_temp_path $scratch/nginx/fastcgi;
    uwsgi_temp_path $scratch/nginx/uwsgi;
    scgi_temp_path $scratch/nginx/scgi;
    default_type application/octet-stream;
    # an InRelease of the same second is sent again, not "not modified", so that every update
    # reads the suite that stands
    if_modified_since off;
    server {
        listen 127.0.0.1:$port;
        root $www;
    }
}
EOF
    : >"$scratch/nginx/error.log"
    /usr/sbin/nginx -e "$scratch/nginx/error.log" -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" &
    nginx_pid=$!
    # the pid file is written once the port is bound
    local n
    for n in $(seq 100); do
        [ -s "$scratch/nginx/nginx.pid" ] && return 0
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
    return 1
}
port=
for try in $(seq 20); do
    candidate=$((20000 + RANDOM % 40000))
    if serve "$candidate"; then port=$candidate; break; fi
    grep -q 'Address already in use' "$scratch/nginx/error.log" || { cat "$scratch/nginx/error.log" >&2; exit 1; }
done
[ -n "$port" ] || { echo "nginx found no free port in $try tries" >&2; exit 1; }

# Client N: a mount namespace of its own, kept by a process that sleeps in it; /usr and /var are
# overlays on a tmpfs there, /usr/local a fresh tmpfs.
# shellcheck disable=SC2317  # run in the new namespace, as bash -c "$(declare -f sandbox) ..."
sandbox() {
    local c=$1 dir
    mount -t tmpfs -o mode=0755 client "$c/up" || return 1
    for dir in usr var; do
        mkdir -p "$c/up/$dir/upper" "$c/up/$dir/work" &&
            mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$c/up/$dir/upper,workdir=$c/up/$dir/work" \
                "/$dir" || return 1
    done
    mount -t tmpfs -o mode=0755 local /usr/local
}
# on N COMMAND...: runs COMMAND on client N; the root is its keeper's, which is this run's root
# also when that is a chroot's (a mount namespace entered by itself has the system's)
on() {
    local n=$1
    shift
    nsenter --target="${keepers[n]}" --mount --root --wd -- "$@"
}
clients=(1 2 3)
for n in "${clients[@]}"; do
    c=$scratch/client$n
    mkdir -p "$c/up" "$c/apt.conf.d" "$c/sources.list.d" "$c/preferences.d" "$c/trusted.gpg.d"
    unshare -m --propagation private bash -c "$(declare -f sandbox); sandbox $c && cd / && : >$c/ready && exec sleep 600" \
        2>"$scratch/mount.err" &
    keepers[n]=$!
    for try in $(seq 100); do
        [ -e "$c/ready" ] || ! kill -0 "${keepers[n]}" 2>/dev/null && break
        sleep 0.1
    done
    # a machine that cannot mount them (a container without overlays) skips, but not under CI
    if [ ! -e "$c/ready" ]; then
        cat "$scratch/mount.err" >&2
        [ "${CI:-}" = true ] && { echo "client $n's mounts failed" >&2; exit 1; }
        echo "skipped: the sandbox's mounts failed: $(head -n 1 "$scratch/mount.err")"
        exit 77
    fi
    # the mounts on top, whatever the machine mounts below them
    if [ "$(on "$n" stat -f -c %T /usr/local /usr /var | paste -s -d ' ')" != "tmpfs overlayfs overlayfs" ]; then
        echo "client $n's sandbox is not in place" >&2
        exit 1
    fi
    # the key, as the fleet's administrator hands it to a new machine
    cp "$www/fleet/key.gpg" "$c/fleet.gpg"
    # apt with one source and none of the machine's settings, hooks or keys; only loopback is asked
    cat >"$c/apt.conf" <<CONF
Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "$c/apt.conf.d";
Dir::Etc::SourceList "$c/sources.list";
Dir::Etc::SourceParts "$c/sources.list.d";
Dir::Etc::Preferences "$c/preferences";
Dir::Etc::PreferencesParts "$c/preferences.d";
Dir::Etc::Trusted "$c/trusted.gpg";
Dir::Etc::TrustedParts "$c/trusted.gpg.d";
Acquire::http::Proxy "DIRECT";
Acquire::http::Timeout "30";
Acquire::Retries "0";
Acquire::Languages "none";
CONF
done
# point N MIRROR: client N's one source
point() {
    echo "deb [signed-by=$scratch/client$1/fleet.gpg] http://127.0.0.1:$port/$2 stable main" >"$scratch/client$1/sources.list"
}
# aptget N LOG ARG...: apt-get on client N, its output added to LOG
aptget() {
    local n=$1 log=$2
    shift 2
    on "$n" env APT_CONFIG="$scratch/client$n/apt.conf" DEBIAN_FRONTEND=noninteractive \
        timeout -k 5 120 apt-get -q -y "$@" >>"$log" 2>&1
}
# must N ARG...: apt-get on client N, which must succeed
must() {
    local n=$1 log=$scratch/client$1/apt.log
    shift
    : >"$log"
    aptget "$n" "$log" "$@" || { echo "client $n: apt-get $* failed:" >&2; cat "$log" >&2; exit 1; }
}

# nothing N WHAT: nothing of the two packages is on client N
nothing() {
    same "$2: what is in /usr/local" "" "$(on "$1" find /usr/local -mindepth 1)"
    same "$2: the packages' own files" "" "$(on "$1" ls -d /usr/share/doc/sample /usr/share/doc/beacon \
        /usr/share/lintian/overrides/sample /usr/share/lintian/overrides/beacon 2>/dev/null)"
    same "$2: dpkg's status of the packages" "" \
        "$(on "$1" dpkg-query -W -f "\${db:Status-Status}\n" sample beacon 2>/dev/null | grep -vx not-installed)"
}

# Each mirror on a new machine: apt says why, and installs nothing.
# client, mirror, what apt says of it
mirrors=(
    1 changed  "Hash Sum mismatch"
    2 intruder "NO_PUBKEY $intruder"
    3 unsigned "stable Release' is not signed"
)
for ((i = 0; i < ${#mirrors[@]}; i += 3)); do
    n=${mirrors[i]} mirror=${mirrors[i + 1]} says=${mirrors[i + 2]}
    log=$scratch/client$n/$mirror.log
    point "$n" "$mirror"
    aptget "$n" "$log" update || true
    if aptget "$n" "$log" install --no-install-recommends sample beacon; then
        echo "client $n installed from the mirror $mirror" >&2
        failed=1
    fi
    grep -qF -- "$says" "$log" || { echo "apt did not say \"$says\" of the mirror $mirror:" >&2; cat "$log" >&2; failed=1; }
    nothing "$n" "client $n, the mirror $mirror"
done

# want VERSION: plan B of the sample and beacon's files at VERSION, type and mode, and path; the home
# is the machine's (here the fresh tmpfs), and dpkg leaves a directory that is there already as it is
want() {
    {
        "$homeview" | awk 'NR > 2 { print $1, $4 }'
        echo "-rwxr-xr-x /usr/local/bin/beacon"
        echo "-rw-r--r-- /usr/local/man/man1/beacon.1"
        [ "$1" = 1.0 ] || echo "-rwxr-xr-x /usr/local/bin/foghorn"
    } | sort -k2
}
# installed N VERSION: both packages are on client N, beacon at VERSION, every file with its bytes
installed() {
    local n=$1 v=$2 path
    same "client $n, beacon $v: the installed tree" "$(want "$v")" \
        "$(on "$n" find /usr/local -mindepth 1 -printf '%M %p\n' | sort -k2)"
    same "client $n, beacon $v: the installed tree's owners" "" "$(on "$n" find /usr/local ! -user 0 -o ! -group 0)"
    same "client $n: beacon's version" "$v" "$(on "$n" dpkg-query -W -f "\${Version}" beacon)"
    while read -r path; do
        on "$n" cmp "$src/sample/${path##*/}" "$path" >&2 || failed=1
    done < <("$homeview" | awk 'NR > 2 && $1 ~ /^-/ { print $4 }')
    for path in "$scratch/beacon-$v"/*; do
        case ${path##*/} in *.1) dir=man/man1 ;; *) dir=bin ;; esac
        on "$n" cmp "$path" "/usr/local/$dir/${path##*/}" >&2 || failed=1
    done
}

for n in "${clients[@]}"; do
    point "$n" fleet
    must "$n" update
    must "$n" install --no-install-recommends sample beacon
    installed "$n" 1.0
done

# 1.1 beside 1.0, and every client upgrades
publish "$www/fleet" "$scratch/debs/beacon_1.1_all.deb"
same "beacon in the pool" "beacon_1.0_all.deb
beacon_1.1_all.deb" "$(ls "$www/fleet/pool/main/b/beacon")"
for n in "${clients[@]}"; do
    must "$n" update
    must "$n" upgrade
    installed "$n" 1.1
done

# Clients update in a loop while publications run, each publication a package more: an update
# reads an InRelease and then the indices it names, by hash, and none fails, though the indices
# change between the two (a publication in that window changed the suite under a quarter of
# them before the indices were kept by hash). Bounded: twenty publications, and the clients stop
# with them, each after 40 updates at most, within two minutes.
mkdir "$scratch/churn"
for ((k = 0; k < 20; k++)); do
    tree=$scratch/churn/tree$k
    mkdir -p "$tree/DEBIAN"
    printf 'Package: churn%s\nVersion: 1.0\nArchitecture: all\nMaintainer: Fleet <fleet@installtools.invalid>\nDescription: %s\n' \
        "$k" "a package more for the clients' updates" >"$tree/DEBIAN/control"
    quiet dpkg-deb --root-owner-group -b "$tree" "$scratch/churn/churn$k.deb"
done
updaters=()
for n in "${clients[@]}"; do
    (
        log=$scratch/client$n/churn.log
        : >"$log"
        for ((k = 0; k < 40; k++)); do
            [ ! -e "$scratch/churn/done" ] || break
            status=0
            aptget "$n" "$log" update || status=$?
            echo "update status $status" >>"$log"
            # a pause longer than a publication, so that each update reads a new InRelease
            sleep "0.$((3 + RANDOM % 3))"
        done
    ) &
    updaters+=($!)
done
(
    deadline=$((SECONDS + 120))
    for ((k = 0; k < 20 && SECONDS < deadline; k++)); do
        publish "$www/fleet" "$scratch/churn/churn$k.deb" || exit 1
        sleep 0.1
    done
) || failed=1
: >"$scratch/churn/done"
for pid in "${updaters[@]}"; do wait "$pid" || failed=1; done
updates=$(cat "$scratch"/client*/churn.log | grep -c '^update status ')
same "updates while publications ran: those that failed, of $updates" "" \
    "$(cat "$scratch"/client*/churn.log | grep -v '^update status 0$' | grep -e '^update status' -e '^E: ' -e '^W: ' | sort | uniq -c)"
[ "$updates" -ge 10 ] || { echo "only $updates updates while the publications ran" >&2; failed=1; }

for n in "${clients[@]}"; do
    must "$n" purge sample beacon
    nothing "$n" "client $n after the purge"
done

[ "$failed" -eq 0 ] && echo "three clients install, upgrade and purge from the signed repository over http," \
    "$updates updates while publications ran all succeeded; apt refuses a changed package, another key and no signature"
exit "$failed"
