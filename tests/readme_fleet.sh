#!/usr/bin/env bash
# Runs the README's fleet block, from scripts/package --checker to the metric that node_exporter serves, in a
# sandbox (tests/apt_sandbox.sh), and compares what it prints with the README's. Usage: readme_fleet.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=tests/apt_sandbox.sh
. "$(dirname "$0")/apt_sandbox.sh"

if [ -z "${README_FLEET_SCRATCH:-}" ]; then
    sandbox_needs apt-get apt-ftparchive gpg gpg-agent gpgconf unshare timeout curl prometheus-node-exporter
    scratch=$(mktemp -d /tmp/readme-fleet.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    chmod 0755 "$scratch"
    state() {
        dpkg-query -s mytools mytools-check 2>&1 || true
        find /etc/apt /usr/share/keyrings /var/lib/prometheus /usr/libexec -printf '%M %U:%G %p\n' 2>&1 | sort || true
    }
    before=$(state)
    status=0
    # a process namespace too: when the run ends, the kernel ends what it started
    README_FLEET_SCRATCH=$scratch timeout -k 10 280 unshare -m -p -f --kill-child --mount-proc --propagation private \
        "$0" "$@" || status=$?
    after=$(state)
    if [ "$before" != "$after" ]; then
        echo "the machine's apt configuration, keys, metrics or record of the packages changed:" >&2
        diff <(echo "$before") <(echo "$after") >&2
        exit 1
    fi
    exit "$status"
fi

scratch=$README_FLEET_SCRATCH
srv=$scratch/srv-apt
sandbox "$scratch" "$srv"
failed=0
exporter=
# shellcheck disable=SC2317  # the trap calls it
stop() {
    [ -z "$exporter" ] || { kill "$exporter" 2>/dev/null || true; wait "$exporter" 2>/dev/null || true; }
    [ ! -d "$GNUPGHOME" ] || timeout 10 gpgconf --kill all || true
}
export GNUPGHOME=$scratch/gnupg
trap stop EXIT

# The README's indented blocks: the one with --checker, and the output after it.
mapfile -d '' blocks < <(awk '/^    / { b = b substr($0, 5) "\n"; next }
    b != "" { printf "%s%c", b, 0; b = "" } END { if (b != "") printf "%s%c", b, 0 }' "$src/README.md")
block='' shown=''
for ((i = 0; i < ${#blocks[@]}; i++)); do
    if [[ ${blocks[i]} == *"scripts/package "*"--checker"* ]]; then block=${blocks[i]} shown=${blocks[i + 1]:-}; break; fi
done
[ -n "$block" ] || { echo "the README has no block with scripts/package --checker" >&2; exit 1; }

# The machine the block names: the site's key, a repository in $srv for /srv/apt, apt trusting that key
# alone and answering yes, node_exporter on a free port for 9100; a stage of mytools.
mkdir -m 0700 "$GNUPGHOME"
quiet() { "$@" >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; return 1; }; }
quiet timeout 60 gpg --batch --passphrase '' --quick-generate-key "builds <builds@example.org>" ed25519 sign never
echo "deb [signed-by=$srv/key.gpg] file:$srv stable main" >"$scratch/sources.list"
echo 'APT::Get::Assume-Yes "true";' >>"$scratch/apt.conf"
textdir=/var/lib/prometheus/node-exporter
mkdir -p "$textdir"
sandbox_exporter "$textdir"
work=$scratch/work
mkdir -p "$work/stage/usr/bin" "$work/stage/usr/lib/mytools"
printf '#!/bin/sh\nexec /usr/lib/mytools/build "$@"\n' >"$work/stage/usr/bin/mytools"
printf '#!/bin/sh\necho built\n' >"$work/stage/usr/lib/mytools/build"
chmod 0755 "$work/stage/usr/bin/mytools" "$work/stage/usr/lib/mytools/build"

# No systemd in the sandbox: systemctl start runs the oneshot service's command as its unit gives it.
# shellcheck disable=SC2016  # expanded where the block runs
prelude='systemctl() {
    local cmd
    [ "$1 $#" = "start 2" ] || { echo "systemctl: only start UNIT in the sandbox" >&2; return 1; }
    read -r -a cmd < <(sed -n "s/^ExecStart=//p" "/lib/systemd/system/$2")
    "${cmd[@]}"
}
'
arch=$(dpkg --print-architecture)
run=$(sed -e "s|^scripts/|$src/scripts/|; s| scripts/| $src/scripts/|g; s|/srv/apt|$srv|g" \
    -e "s|_amd64\\.deb|_$arch.deb|g; s|:9100/|:$port/|g" <<<"$block")
status=0
(cd "$work" && bash -euo pipefail -c "$prelude$run") >"$scratch/out" 2>"$scratch/err" || status=$?
if [ "$status" -ne 0 ]; then
    echo "the README's block stopped with status $status:" >&2
    cat "$scratch/out" "$scratch/err" >&2
    exit 1
fi
# what it prints of the check, and what the README shows, each time in node_exporter's notation
mask() { grep '^homecheck_' | sed -E 's/ [0-9.]+e\+[0-9]+$/ TIME/'; }
same "the metrics the README shows and those its block printed" "$(mask <<<"$shown")" "$(mask <"$scratch/out")"
same "the metrics of a clean machine" 'homecheck_differences{package="mytools",version="2.1"} 0
homecheck_exit_status{package="mytools",version="2.1"} 0
homecheck_last_run_timestamp_seconds{package="mytools",version="2.1"} TIME
homecheck_unexamined_paths{package="mytools",version="2.1"} 0' "$(mask <"$scratch/out")"

[ "$failed" -eq 0 ] && echo "the README's fleet block runs from scripts/package --checker to the metrics node_exporter serves"
exit "$failed"
