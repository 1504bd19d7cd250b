#!/usr/bin/env bash
# A staged tree of odd names, links and hard links scanned into both plans: plangen builds them,
# the listings show the stage, and install and installer put it in place exactly, one file for
# the names of one file, replacing the links and files they find in the way. Usage: planscan_roundtrip.sh SOURCE_DIR PLANSCAN
set -euo pipefail
src=$1
planscan=$2
scratch=$(mktemp -d /tmp/planscan-roundtrip.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0
# shellcheck source=tests/stagecheck.sh
. "$src/tests/stagecheck.sh"

# Names with blanks, a tab, a CSI, quotes, backslashes, "??", a "#", bytes above 0x7f and the plan's
# marks; links relative, absolute and dangling; one file under three names; owners, set-id bits.
stage=$scratch/stage
mkdir "$stage"
(
    cd "$stage"
    umask 022
    mkdir bin empty "odd dir" "odd dir/sub" sbin =
    for name in "a b" '"lead' '#hash' 'back\ slash' $'gr\xc3\xbc\xc3\x9f' $'\xffname' $'tab\there' \
        $'csi\xc2\x9b2J' 'we"ird\name' 'what??=' tool; do
        printf '%s\n' "$name" >"bin/$name"
    done
    printf '.TH PAGE 1\n' >"odd dir/sub/page.1"
    ln -s /usr/bin/env bin/abs
    ln -s "no such file" bin/dangling
    ln -s "a b" bin/rel
    ln -s "<" =/-
    ln bin/tool sbin/tool
    ln bin/tool "odd dir/tool"
    chown 1234:5678 'bin/we"ird\name'
    chgrp 50 "odd dir/sub"
    chmod 0700 empty
    chmod 0750 "odd dir"
    chmod 02755 "odd dir/sub"
    chmod 0755 "bin/a b" bin/tool
    chmod 0600 $'bin/\xffname'
    chmod 04750 'bin/we"ird\name'
)
"$planscan" --owners --allow-control-bytes "$stage" >"$scratch/b.plan"
"$planscan" --owners --allow-control-bytes --plan-a /usr/local "$stage" >"$scratch/a.plan"
buildtools "$scratch/a.plan" "$scratch/b.plan" planview homeview installer install_tool
bin=$scratch/build/bin

# The sizes and digests that the plans carry are the stage's: the checkers' table from a plan alone
# is the one read from the stage for the plan scanned without them.
plangen=$scratch/build/plangen/plangen
for kind in a b; do
    scan=(--owners --allow-control-bytes --no-digests)
    [ "$kind" = b ] || scan+=(--plan-a /usr/local)
    "$planscan" "${scan[@]}" "$stage" >"$scratch/bare.$kind"
    "$plangen" sums "$kind" "$scratch/$kind.plan" - "$scratch/plan.$kind.cc"
    "$plangen" sums "$kind" "$scratch/bare.$kind" "$stage" "$scratch/stage.$kind.cc"
    grep -q 'sumcount = [1-9]' "$scratch/plan.$kind.cc" || { echo "plan $kind records no sums" >&2; failed=1; }
    same "plan $kind's sums" "$(sed 1d "$scratch/stage.$kind.cc")" "$(sed 1d "$scratch/plan.$kind.cc")"
done

# A name as the listings show it: each byte of a C0 or C1 control, DEL or what is not UTF-8 as a
# backslash and three octal digits, a backslash as two.
shown() {
    # shellcheck disable=SC2016  # perl's variables
    perl -e '$_ = shift; s{(\\)|([\x20-\x7e]|\xc2[\xa0-\xbf]|[\xc3-\xdf][\x80-\xbf]|
        \xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf]{2}|\xed[\x80-\x9f][\x80-\xbf]|
        \xf0[\x90-\xbf][\x80-\xbf]{2}|[\xf1-\xf3][\x80-\xbf]{3}|\xf4[\x80-\x8f][\x80-\xbf]{2})|(.)}
        {defined $1 ? "\\\\" : defined $2 ? $2 : sprintf("\\%03o", ord $3)}gsex; print' -- "$1"
}

# The listing of the stage below /usr/local in the plans' order: directories, then files and
# links, each in the byte order of their paths; a copy shows its source, a link its target, a
# further name of a file the first.
listing() {
    local path mode uid gid inode
    local -A first
    echo " type/mode    owner    group path"
    while IFS= read -r -d '' path; do
        read -r mode uid gid < <(stat -c '%A %u %g' "$stage/$path")
        printf '%s %8s %8s %s\n' "$mode" "$uid" "$gid" "$(shown "/usr/local${path:+/$path}")"
    done < <(cd "$stage" && find . -mindepth "$1" -type d -printf '%P\0' | LC_ALL=C sort -z)
    while IFS= read -r -d '' path; do
        if [ -L "$stage/$path" ]; then
            printf 'lrwxrwxrwx      N/A      N/A /usr/local/%s -> %s\n' "$(shown "$path")" \
                "$(shown "$(readlink "$stage/$path")")"
        else
            read -r mode uid gid inode < <(stat -c '%A %u %g %i' "$stage/$path")
            if [ -n "${first[$inode]:-}" ]; then
                printf '%s %8s %8s /usr/local/%s = /usr/local/%s\n' "$mode" "$uid" "$gid" \
                    "$(shown "$path")" "$(shown "${first[$inode]}")"
            else
                first[$inode]=$path
                printf '%s %8s %8s /usr/local/%s < %s\n' "$mode" "$uid" "$gid" \
                    "$(shown "$path")" "$(shown "$path")"
            fi
        fi
    done < <(cd "$stage" && find . ! -type d -printf '%P\0' | LC_ALL=C sort -z)
}
same "homeview's listing" "$(listing 0)" "$("$bin/homeview")"
same "planview's listing" "$(listing 1)" "$("$bin/planview")"

# Between the runs a link of the plan is made a link to a directory, and a file a link to another
# file: the second run replaces both and writes through neither.
for tool in install installer; do
    work=$scratch/$tool
    mkdir "$work"
    cat >"$work/between" <<'EOF'
mkdir /usr/local/elsewhere && ln -sfn /usr/local/elsewhere /usr/local/bin/rel &&
    echo victim >/usr/local/victim && ln -sf /usr/local/victim /usr/local/bin/tool
EOF
    installin "$work" "$tool" "$stage"
    depth=1
    [ "$tool" = install ] && depth=0
    same "the tree $tool left" "$( (tree "$stage" "$depth"
        echo "d 0755 0:0 ./elsewhere"
        echo "f 0644 0:0 7 ./victim") | LC_ALL=C sort)" "$(tree "$work/root" "$depth")"
    samebytes "$stage" "$work/root"
    same "the names of one file that $tool left" "$(hardlinks "$stage")" \
        "$(hardlinks "$work/root")"
    same "the file behind the link that $tool replaced" victim "$(cat "$work/root/victim")"
done

[ "$failed" -eq 0 ] && echo "the scanned plans list and install the stage as it is"
exit "$failed"
