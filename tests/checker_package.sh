#!/usr/bin/env bash
# scripts/package --checker on a stage with a unit, a conffile and a Perl page's name: apt installs both packages in
# a sandbox (tests/apt_sandbox.sh), the service's command reports each difference and writes the metrics that
# node_exporter serves, and the checker of a new version is clean after the upgrade.
# Usage: checker_package.sh SOURCE_DIR EXCHANGE (EXCHANGE: tests/exchange, another user's RENAME_EXCHANGE in a loop)
set -euo pipefail
src=$1
exchange=$2
# shellcheck source=tests/apt_sandbox.sh
. "$(dirname "$0")/apt_sandbox.sh"

# stage VERSION DIR: ledger's staged tree at VERSION, with a link, a hard link, a file of the group adm and
# a directory that its postinst gives to nobody by dpkg-statoverride; 1.1 changes the program, drops rates
# and adds ledgers
stage() {
    local v=$1 dir=$2
    mkdir -p "$dir/usr/bin" "$dir/etc" "$dir/lib/systemd/system" "$dir/usr/share/man/man3" "$dir/usr/share/ledger" \
        "$dir/var/lib/ledger"
    printf '#!/bin/sh\necho "ledger %s"\n' "$v" >"$dir/usr/bin/ledger"
    chmod 0755 "$dir/usr/bin/ledger"
    printf 'columns = 3\n' >"$dir/etc/ledger.conf"
    printf '[Unit]\nDescription=Ledger\n\n[Service]\nExecStart=/usr/bin/ledger\n\n[Install]\nWantedBy=multi-user.target\n' \
        >"$dir/lib/systemd/system/ledger.service"
    printf '.TH Ledger::Book 3pm\n.SH NAME\nLedger::Book \\- accounts\n' >"$dir/usr/share/man/man3/Ledger::Book.3pm"
    echo "assets" >"$dir/usr/share/ledger/accounts"
    ln "$dir/usr/share/ledger/accounts" "$dir/usr/share/ledger/assets"
    ln -s ledger "$dir/usr/bin/books"
    echo "audited" >"$dir/usr/share/ledger/audit"
    chgrp 4 "$dir/usr/share/ledger/audit"
    chmod 0640 "$dir/usr/share/ledger/audit"
    if [ "$v" = 1.0 ]; then echo "1.0" >"$dir/usr/share/ledger/rates"; else echo "2026" >"$dir/usr/share/ledger/ledgers"; fi
}

if [ -z "${CHECKER_SCRATCH:-}" ]; then
    sandbox_needs apt-get dpkg-scanpackages unshare timeout curl prometheus-node-exporter lintian systemd-analyze man setpriv
    scratch=$(mktemp -d /tmp/checker-package.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    # read by apt's downloads, which run as another user
    chmod 0755 "$scratch"
    # Debian's way for a package to give a path another owner and mode, and to take it back
    cat >"$scratch/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ] && ! dpkg-statoverride --list /var/lib/ledger >/dev/null; then
    dpkg-statoverride --update --add nobody nogroup 0750 /var/lib/ledger
fi
#DEBHELPER#
EOF
    cat >"$scratch/postrm" <<'EOF'
#!/bin/sh
set -e
#DEBHELPER#
if [ "$1" = purge ] && dpkg-statoverride --list /var/lib/ledger >/dev/null; then
    dpkg-statoverride --remove /var/lib/ledger
fi
EOF
    # both versions at once, each package with its checker beside it
    builds=()
    for v in 1.0 1.1; do
        stage "$v" "$scratch/stage-$v"
        mkdir "$scratch/debs-$v"
        "$src/scripts/package" --stage "$scratch/stage-$v" --home / --name ledger --version "$v" \
            --description "accounts kept in plain files" --own /usr/share/ledger --checker \
            --postinst "$scratch/postinst" --postrm "$scratch/postrm" \
            "$scratch/debs-$v/ledger_${v}_all.deb" >"$scratch/package-$v.log" 2>&1 &
        builds+=($!)
    done
    for v in 1.0 1.1; do
        wait "${builds[0]}" || { echo "scripts/package --checker of ledger $v failed:" >&2; cat "$scratch/package-$v.log" >&2; exit 1; }
        builds=("${builds[@]:1}")
    done
    arch=$(dpkg --print-architecture)
    failed=0
    # the plan of the tree as packaged: the files that Debian's tools added, the own directories and
    # the conffile marked, the owners, modes, links and hard links of the stage
    same "the plan beside ledger_1.0_all.deb" "# The plan of ledger 1.0 as packaged in ledger_1.0_all.deb, home /; its sources are the package's files
# (dpkg-deb -x ledger_1.0_all.deb DIR): cmake -DPLAN_B=ledger_1.0_all.plan -DHOMEDIR=/ -DPLAN_SOURCES=DIR builds its homecheck.
makehome                        0 0 0755
makesubdir etc                  0 0 0755
makesubdir lib                  0 0 0755
makesubdir lib/systemd          0 0 0755
makesubdir lib/systemd/system   0 0 0755
makesubdir usr                  0 0 0755
makesubdir usr/bin              0 0 0755
makesubdir usr/share            0 0 0755
makesubdir usr/share/doc        0 0 0755
makesubdir usr/share/doc/ledger 0 0 0755
ownsubdir  usr/share/doc/ledger
makesubdir usr/share/ledger     0 0 0755
ownsubdir  usr/share/ledger
makesubdir usr/share/man        0 0 0755
makesubdir usr/share/man/man3   0 0 0755
makesubdir var                  0 0 0755
makesubdir var/lib              0 0 0755
makesubdir var/lib/ledger       0 0 0755
copyinto     etc                  ledger.conf         0 0 0644 < etc/ledger.conf config
copyinto     lib/systemd/system   ledger.service      0 0 0644 < lib/systemd/system/ledger.service
linkinto     usr/bin              books               ledger
copyinto     usr/bin              ledger              0 0 0755 < usr/bin/ledger
copyinto     usr/share/doc/ledger changelog.gz        0 0 0644 < usr/share/doc/ledger/changelog.gz
copyinto     usr/share/doc/ledger copyright           0 0 0644 < usr/share/doc/ledger/copyright
copyinto     usr/share/ledger     accounts            0 0 0644 < usr/share/ledger/accounts
hardlinkinto usr/share/ledger     assets              usr/share/ledger accounts
copyinto     usr/share/ledger     audit               0 4 0640 < usr/share/ledger/audit
copyinto     usr/share/ledger     rates               0 0 0644 < usr/share/ledger/rates
copyinto     usr/share/man/man3   Ledger::Book.3pm.gz 0 0 0644 < usr/share/man/man3/Ledger::Book.3pm.gz" \
        "$(cat "$scratch/debs-1.0/ledger_1.0_all.plan")"
    if ! lintian --pedantic --display-info --display-experimental --fail-on error,warning,info,pedantic,experimental \
        "$scratch/debs-1.0/ledger-check_1.0_$arch.deb" >"$scratch/lintian" 2>&1 || grep -v '^running with root' "$scratch/lintian" | grep -q .; then
        echo "lintian on the checker package:" >&2
        cat "$scratch/lintian" >&2
        failed=1
    fi
    # the sandbox leaves the machine's units, metrics and record of the packages as they were
    state() {
        dpkg-query -s ledger ledger-check 2>&1 || true
        find /etc/systemd /lib/systemd/system /var/lib/prometheus /usr/libexec -printf '%M %U:%G %p\n' 2>&1 | sort || true
    }
    before=$(state)
    status=0
    # a process namespace too: when the run ends, the kernel ends the node_exporter it started
    CHECKER_SCRATCH=$scratch timeout -k 10 280 unshare -m -p -f --kill-child --mount-proc --propagation private \
        "$0" "$@" || status=$?
    after=$(state)
    if [ "$before" != "$after" ]; then
        echo "the machine's units, metrics or record of the packages changed:" >&2
        diff <(echo "$before") <(echo "$after") >&2
        exit 1
    fi
    [ "$status" -ne 0 ] || status=$failed
    exit "$status"
fi

scratch=$CHECKER_SCRATCH
mkdir "$scratch/repo"
sandbox "$scratch" "$scratch/repo"
failed=0
textdir=/var/lib/prometheus/node-exporter
# the metrics in the checker's own directory, root's; the collector's directory holds the package's link
statedir=/var/lib/ledger-check
prom=$statedir/ledger-check.prom
unit=/lib/systemd/system/ledger-check.service
mkdir -p "$textdir"
files() { find "$textdir" -mindepth 1 -printf '%P\n' | sort; }
listed=$(files)

# publish VERSION: the repository holds ledger and its checker at VERSION too
publish() {
    cp "$scratch/debs-$1"/*.deb "$scratch/repo"
    (cd "$scratch/repo" && dpkg-scanpackages . 2>/dev/null >Packages)
}

# service: the service's command as its unit gives it, run as systemd runs it (its output in out and err)
service() {
    local cmd
    read -r -a cmd < <(sed -n 's/^ExecStart=//p' "$unit")
    started=$(date +%s)
    status=0
    "${cmd[@]}" >"$scratch/out" 2>"$scratch/err" || status=$?
    ended=$(date +%s)
}

# metrics DIFFERENCES UNEXAMINED STATUS VERSION: the .prom file of a run, its time written T
metrics() {
    local labels="package=\"ledger\",version=\"$4\""
    cat <<EOF
# HELP homecheck_differences Paths that differ from the package's plan, extra entries included, at the last run.
# TYPE homecheck_differences gauge
homecheck_differences{$labels} $1
# HELP homecheck_unexamined_paths Paths that could not be examined at the last run.
# TYPE homecheck_unexamined_paths gauge
homecheck_unexamined_paths{$labels} $2
# HELP homecheck_exit_status Exit status of the last run: 0 as planned, 1 differences, 2 paths not examined.
# TYPE homecheck_exit_status gauge
homecheck_exit_status{$labels} $3
# HELP homecheck_last_run_timestamp_seconds Time the last run ended, in seconds since the epoch.
# TYPE homecheck_last_run_timestamp_seconds gauge
homecheck_last_run_timestamp_seconds{$labels} T
EOF
}

# ran WHAT STATUS STDOUT METRICS: the run's status, output and .prom file, and the time in it that of the run
ran() {
    local time
    same "$1: status, stdout and stderr" "$(printf '%s\n%s' "$2" "$3")" "$(cat <(echo "$status") "$scratch/out" "$scratch/err")"
    same "$1: the metrics" "$4" "$(sed -E 's/^(homecheck_last_run_timestamp_seconds\{[^}]*\}) [0-9]+$/\1 T/' "$prom")"
    time=$(sed -n -E 's/^homecheck_last_run_timestamp_seconds\{[^}]*\} ([0-9]+)$/\1/p' "$prom")
    if ! [[ $time =~ ^[0-9]+$ ]] || [ "$time" -lt "$started" ] || [ "$time" -gt "$ended" ]; then
        echo "$1: the time of the run is \"$time\", not within $started to $ended" >&2
        failed=1
    fi
    same "$1: the files of $textdir" "$(printf '%s\n' "$listed" ledger-check.prom | grep . | sort)" "$(files)"
    same "$1: the files of $statedir" "ledger-check.prom" "$(ls -A "$statedir")"
    same "$1: the mode and owner of the metrics" "-rw-r--r-- 0:0" "$(stat -c '%A %u:%g' "$prom")"
    same "$1: the collector's link to the metrics" "../../ledger-check/ledger-check.prom" \
        "$(readlink "$textdir/ledger-check.prom")"
}

publish 1.0
apt update
apt install --no-install-recommends ledger-check
same "the packages installed" "ledger 1.0
ledger-check 1.0" "$(dpkg-query -W -f '${Package} ${Version}\n' ledger ledger-check)"
# systemd's own reading of the units: their commands and pages are there, their keys known
systemd-analyze verify "$unit" "${unit%.service}.timer" /lib/systemd/system/ledger.service >"$scratch/verify" 2>&1 ||
    { echo "systemd-analyze verify on the units:" >&2; cat "$scratch/verify" >&2; failed=1; }
# the postinst's override is in place: the directory is nobody's, and the check holds it against that
same "the directory given to nobody by dpkg-statoverride" "nobody:nogroup 750" "$(stat -c '%U:%G %a' /var/lib/ledger)"
same "the timer's schedule" "OnCalendar=daily
RandomizedDelaySec=1h" "$(grep -E '^(OnCalendar|RandomizedDelaySec)=' "${unit%.service}.timer")"

# The service's command refuses what it cannot use as a path or a label: status, stderr, arguments.
report=/usr/libexec/ledger-check/report
calls=(
    2 "report: report takes a package's name and version" ""
    2 "report: report takes a package's name and version" "ledger"
    2 "report: the name must be a Debian package name, got \"../ledger\"" "../ledger 1.0"
    2 "report: the version must be a Debian version, got \"1.0\"}\"" '"ledger" "1.0\"}"'
    2 "report: --help takes no other argument" "--help ledger"
)
for ((i = 0; i < ${#calls[@]}; i += 3)); do
    argv=()
    eval "argv=(${calls[i + 2]})"
    status=0
    "$report" "${argv[@]}" >"$scratch/out" 2>"$scratch/err" || status=$?
    same "report ${calls[i + 2]}: status, stdout and stderr" "${calls[i]}
${calls[i + 1]}
Try 'report --help'." "$(cat <(echo "$status") "$scratch/out" "$scratch/err")"
done
same "report --help" "Usage: report NAME VERSION" "$("$report" --help)"
same "the metrics after the refused calls" "" "$(ls -A "$statedir")"

service
ran "the check of the installed tree" 0 "" "$(metrics 0 0 0 1.0)"
first=$(cat "$prom")

# A changed byte, an extra file in an own directory and a mode changed away from its override differ;
# an edited conffile does not.
printf '#!/bin/sh\necho "ledger 1.O"\n' >/usr/bin/ledger
: >/usr/share/ledger/extra
echo "columns = 4" >>/etc/ledger.conf
chmod 0755 /var/lib/ledger
# the file of the first run, held open: a file written in place would show the new run's bytes
exec 3<"$prom"
service
ran "the check with a changed byte, an extra file, an overridden mode changed and an edited conffile" 1 \
    "/var/lib/ledger: mode (plan 0750, found 0755)
/usr/bin/ledger: digest (plan $(printf '#!/bin/sh\necho "ledger 1.0"\n' | sha256sum | cut -c1-64), found $(sha256sum </usr/bin/ledger | cut -c1-64))
/usr/share/ledger/extra: extra (plan none, found file 0644 0:0)" "$(metrics 3 0 1 1.0)"
same "the first run's metrics, read through a descriptor opened before the second run" "$first" "$(cat <&3)"
exec 3<&-

# node_exporter on a free port of 127.0.0.1, its textfile collector alone, serves the metrics
sandbox_exporter "$textdir"
curl -sf "http://127.0.0.1:$port/metrics" >"$scratch/scraped"
# in its order, the time in its own notation
same "what node_exporter serves of the check" "$({ grep '^homecheck_' "$prom" | sed -E 's/ [0-9]{5,}$/ T/'
    echo node_textfile_scrape_error 0; } | sort)" \
    "$(grep -E '^(homecheck_|node_textfile_scrape_error)' "$scratch/scraped" | sed -E 's/ [0-9.]+e\+[0-9]+$/ T/' | sort)"
same "the time node_exporter serves" "$(sed -n -E 's/^homecheck_last_run_timestamp_seconds\{.*\} //p' "$prom")" \
    "$(awk '/^homecheck_last_run_timestamp_seconds/ { printf "%d", $2 }' "$scratch/scraped")"
kill "$exporter"
wait "$exporter" 2>/dev/null || true

# 1.1 drops rates and adds ledgers; apt upgrades both packages together, and keeps the edited conffile
rm /usr/share/ledger/extra
chmod 0750 /var/lib/ledger
publish 1.1
apt update
apt install --no-install-recommends ledger-check
same "the packages upgraded" "ledger 1.1
ledger-check 1.1" "$(dpkg-query -W -f '${Package} ${Version}\n' ledger ledger-check)"
same "the files of 1.1 in ledger's own directory" "accounts
assets
audit
ledgers" "$(ls /usr/share/ledger)"
service
ran "the check of the upgraded tree with its own checker" 0 "" "$(metrics 0 0 0 1.1)"

# Where the metrics go is not root's directory alone: the service says so and writes nothing there, and
# fails, unless the site took the directory away. How the path is made, the status, what it says.
hostile=(
    absent  0 "report: no directory $statedir: no metrics written"
    link    2 "placeat: $statedir: another user could move or replace $statedir"
    foreign 2 "report: $statedir may be written by others than root"
    open    2 "report: $statedir may be written by others than root"
    movable 2 "/var/lib: owner (plan 0, found $(id -u prometheus))
placeat: $statedir: another user could move or replace $statedir"
)
mv "$statedir" "$scratch/statedir"
mkdir "$scratch/elsewhere"
for ((i = 0; i < ${#hostile[@]}; i += 3)); do
    kind=${hostile[i]}
    case $kind in
    link) ln -s "$scratch/elsewhere" "$statedir" && chown -h 4242:4242 "$statedir" ;;
    foreign) mkdir "$statedir" && chown 4242:4242 "$statedir" ;;
    open) mkdir -m 0777 "$statedir" ;;
    # the prometheus user's /var/lib: she could move the directory away and put hers in its place
    movable) mkdir "$statedir" && chown prometheus /var/lib ;;
    esac
    service
    same "the check, its metrics' directory $kind: status, stdout and stderr" "${hostile[i + 1]}
${hostile[i + 2]}" "$(cat <(echo "$status") "$scratch/out" "$scratch/err")"
    same "the check, its metrics' directory $kind: what is written" "" \
        "$(find "$scratch/elsewhere" "$statedir/" -mindepth 1 2>/dev/null)"
    chown root /var/lib
    rm -rf "$statedir"
done
mv "$scratch/statedir" "$statedir"

# The prometheus user, who owns /var/lib/prometheus, exchanges the collector's directory with her link
# to /etc as fast as she can while the service runs 100 times: nothing is written in /etc, and each run
# writes its metrics in the checker's directory.
# (on a tmpfs of the sandbox's, where a directory can be exchanged, as on the machine's disk)
etc=$(ls -A /etc)
mount -t tmpfs -o mode=0755 attack /var/lib/prometheus
mkdir "$textdir"
ln -s ../../ledger-check/ledger-check.prom "$textdir/ledger-check.prom"
chown prometheus:prometheus /var/lib/prometheus
ln -s /etc /var/lib/prometheus/swap
chown -h prometheus:prometheus /var/lib/prometheus/swap
(cd /var/lib/prometheus && exec setpriv --reuid=prometheus --regid=prometheus --clear-groups "$exchange" node-exporter swap stop) &
swapper=$!
statuses=
for _ in $(seq 100); do
    service
    statuses+="$status"
done
: >/var/lib/prometheus/stop
wait "$swapper"
umount /var/lib/prometheus
same "the service's statuses while the collector's directory is exchanged with a link to /etc" \
    "$(printf '0%.0s' $(seq 100))" "$statuses"
same "what is in /etc after the exchanges" "$etc" "$(ls -A /etc)"
same "the files of $statedir after the exchanges" "ledger-check.prom" "$(ls -A "$statedir")"

apt purge ledger-check ledger
same "what is left of the metrics" "$listed" "$(files)"
same "what is left of the checker's directory" "" "$(ls -d "$statedir" 2>/dev/null)"
same "dpkg's status of the packages" "" \
    "$(dpkg-query -W -f '${db:Status-Status}\n' ledger ledger-check 2>/dev/null | grep -vx not-installed)"

[ "$failed" -eq 0 ] && echo "the checker package reports three differences of four changes to the journal and to node_exporter," \
    "and its next version is clean after the upgrade"
exit "$failed"
