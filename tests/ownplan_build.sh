#!/usr/bin/env bash
# Builds the tools with another package's PLAN_A, PLAN_B and HOMEDIR; checks both listings, the trees
# left in the sandbox, and that bad plans stop the build. Usage: ownplan_build.sh SOURCE_DIR
set -euo pipefail
src=$1
scratch=$(mktemp -d /tmp/ownplan.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0

# knot 2.1: two programs (one set-user-id, one named with a quote and a backslash), a page
# copied through a subdir, owner ids, a sticky directory and a zero-filled ledger; its directory
# the plan's own, and the page marked configuration, which both tools install as any other.
cat >"$scratch/plan.a" <<'EOF'
local = opendir /usr/local
makedir    local knot                       -1   -1   0755
knot  = opensubdir local knot
owndir     knot  -
makedir    knot  bin                        0    0    0755
makedir    knot  share                      -1   -1   0755
makedir    knot  spool                      -1   -1   01777
bin   = opensubdir knot bin
copyfile   bin   -        knot              0    0    04755
copyfile   bin   -        we"ird\name       1234 5678 0750
share = opensubdir knot share
makedir    share man1                       -1   -1   02755
copyfile   share man1     knot.1            -1   -1   0644 config
EOF
cat >"$scratch/plan.b" <<'EOF'
makehome                                    -1   -1   0755
ownhome
makesubdir bin                              0    0    0755
makesubdir share                            -1   -1   0755
makesubdir share/man1                       -1   -1   02755
makesubdir spool                            -1   -1   01777
copyinto   bin        knot                  0    0    04755
copyinto   bin        we"ird\name           1234 5678 0750
copyinto   share/man1 knot.1                -1   -1   0644 config
zerofill   spool      ledger  100           42   43   0600
EOF
home=/usr/local/stow/knot-2.1
cmake -S "$src" -B "$scratch/build" -DPLAN_A="$scratch/plan.a" -DPLAN_B="$scratch/plan.b" \
    -DHOMEDIR="$home" >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; exit 1; }
cmake --build "$scratch/build" --target planview homeview installer install_tool -j 4 \
    >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; exit 1; }
bin=$scratch/build/bin

# same WHAT WANT GOT
same() {
    if [ "$2" != "$3" ]; then
        echo "$1 differs (< wanted, > got):" >&2
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | grep '^[<>]' >&2 || true
        failed=1
    fi
}

same "planview's listing" "$(cat <<'EOF'
 type/mode    owner    group path
drwxr-xr-x      N/A      N/A /usr/local/knot
drwxr-xr-x        0        0 /usr/local/knot/bin
drwxr-xr-x      N/A      N/A /usr/local/knot/share
drwxrwxrwt      N/A      N/A /usr/local/knot/spool
-rwsr-xr-x        0        0 /usr/local/knot/bin/knot
-rwxr-x---     1234     5678 /usr/local/knot/bin/we"ird\\name
drwxr-sr-x      N/A      N/A /usr/local/knot/share/man1
-rw-r--r--      N/A      N/A /usr/local/knot/share/man1/knot.1
own                          /usr/local/knot
own                          /usr/local/knot/bin
own                          /usr/local/knot/share
own                          /usr/local/knot/share/man1
own                          /usr/local/knot/spool
EOF
)" "$("$bin/planview")"
same "homeview's listing" "$(cat <<'EOF'
 type/mode    owner    group path
drwxr-xr-x      N/A      N/A /usr/local/stow/knot-2.1
drwxr-xr-x        0        0 /usr/local/stow/knot-2.1/bin
drwxr-xr-x      N/A      N/A /usr/local/stow/knot-2.1/share
drwxr-sr-x      N/A      N/A /usr/local/stow/knot-2.1/share/man1
drwxrwxrwt      N/A      N/A /usr/local/stow/knot-2.1/spool
-rwsr-xr-x        0        0 /usr/local/stow/knot-2.1/bin/knot
-rwxr-x---     1234     5678 /usr/local/stow/knot-2.1/bin/we"ird\\name
-rw-r--r--      N/A      N/A /usr/local/stow/knot-2.1/share/man1/knot.1
-rw-------       42       43 /usr/local/stow/knot-2.1/spool/ledger
own                          /usr/local/stow/knot-2.1
own                          /usr/local/stow/knot-2.1/bin
own                          /usr/local/stow/knot-2.1/share
own                          /usr/local/stow/knot-2.1/share/man1
own                          /usr/local/stow/knot-2.1/spool
EOF
)" "$("$bin/homeview")"

# the package's files, in a start directory of the sandbox runner
for tool in installer install; do
    work=$scratch/$tool
    mkdir -p "$work/src"
    printf '#!/bin/sh\necho knot\n' >"$work/src/knot"
    printf '#!/bin/sh\necho weird\n' >"$work/src/we\"ird\\name"
    printf '.TH KNOT 1\n.SH NAME\nknot \\- ties\n' >"$work/src/knot.1"
done
echo "mkdir /usr/local/stow" >"$scratch/install/setup"
for tool in installer install; do
    work=$scratch/$tool
    "$src/tests/sandbox.sh" "$work" "$bin/$tool"
    same "$tool's status, stdout and stderr" "0" "$(cat "$work/1.rc" "$work/1.out" "$work/1.err")"
done

# what is left under /usr/local: type, mode, owner, size of a file and path
left() {
    (cd "$scratch/$1/root" && find . -mindepth 1 \( -type d -printf '%y %#m %U:%G - %P\n' \) -o \
        -printf '%y %#m %U:%G %s %P\n' | sort -k5)
}
size() { stat -c %s "$scratch/installer/src/$1"; }
same "installer's tree" "$(sort -k5 <<EOF
d 0755 0:0 - knot
d 0755 0:0 - knot/bin
f 04755 0:0 $(size knot) knot/bin/knot
f 0750 1234:5678 $(size 'we"ird\name') knot/bin/we"ird\\name
d 0755 0:0 - knot/share
d 02755 0:0 - knot/share/man1
f 0644 0:0 $(size knot.1) knot/share/man1/knot.1
d 01777 0:0 - knot/spool
EOF
)" "$(left installer)"
same "install's tree" "$(sort -k5 <<EOF
d 0755 0:0 - stow
d 0755 0:0 - stow/knot-2.1
d 0755 0:0 - stow/knot-2.1/bin
f 04755 0:0 $(size knot) stow/knot-2.1/bin/knot
f 0750 1234:5678 $(size 'we"ird\name') stow/knot-2.1/bin/we"ird\\name
d 0755 0:0 - stow/knot-2.1/share
d 02755 0:0 - stow/knot-2.1/share/man1
f 0644 0:0 $(size knot.1) stow/knot-2.1/share/man1/knot.1
d 01777 0:0 - stow/knot-2.1/spool
f 0600 42:43 100 stow/knot-2.1/spool/ledger
EOF
)" "$(left install)"
for f in knot 'we"ird\name'; do
    cmp "$scratch/installer/src/$f" "$scratch/installer/root/knot/bin/$f" || failed=1
    cmp "$scratch/install/src/$f" "$scratch/install/root/stow/knot-2.1/bin/$f" || failed=1
done
cmp "$scratch/installer/src/knot.1" "$scratch/installer/root/knot/share/man1/knot.1" || failed=1
cmp "$scratch/install/src/knot.1" "$scratch/install/root/stow/knot-2.1/share/man1/knot.1" || failed=1
cmp <(head -c 100 /dev/zero) "$scratch/install/root/stow/knot-2.1/spool/ledger" || failed=1

# a bad plan stops the build with its report, and a missing one the configuration
printf 'makehome -1 -1 02755\ncopyinto bin knot -1 -1 755\n' >"$scratch/bad.b"
cmake -S "$src" -B "$scratch/build" -DPLAN_B="$scratch/bad.b" >/dev/null 2>&1
if cmake --build "$scratch/build" --target install_tool >"$scratch/log" 2>&1; then
    echo "a bad plan B was built" >&2
    failed=1
fi
grep -qxF "$scratch/bad.b:2: mode '755' is not an octal number with a leading 0" "$scratch/log" ||
    { echo "no report of the bad plan's fault:" >&2; cat "$scratch/log" >&2; failed=1; }
if cmake -S "$src" -B "$scratch/build" -DPLAN_A="$scratch/none.a" >"$scratch/log" 2>&1; then
    echo "a missing plan A was accepted" >&2
    failed=1
fi
grep -qF "$scratch/none.a:1: cannot read the plan file (PLAN_A)" "$scratch/log" ||
    { echo "no report of the missing plan:" >&2; cat "$scratch/log" >&2; failed=1; }

[ "$failed" -eq 0 ] && echo "knot's plans listed and installed as written; bad plans refused"
exit "$failed"
