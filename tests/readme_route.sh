#!/usr/bin/env bash
# Runs the README's blocks of commands as printed, line by line, from a fresh clone on a package of
# the test's own, in a sandbox; checks that every other block is marked. Usage: readme_route.sh SOURCE_DIR
set -euo pipefail
src=$1

# shellcheck source=tests/common.sh
. "$src/tests/common.sh"

# The README's blocks that this test runs, in their order: the own package built, tried, installed
# and checked; packaged; published with a key of its own; the web server's site checked.
tested="own-package live-install home-root package publish web-server"

# marks README: each block, fenced or indented, follows a line that says what runs it: this test
# (tested: NAME), another test or script (run by FILE) or nothing (illustration).
marks() {
    awk -v tested=" $tested " -v src="$src" '
        function mark(what) {
            if (last ~ /^<!-- tested: [a-z-]+ -->$/) {
                split(last, w, " ")
                if (index(tested, " " w[3] " ") == 0) print FILENAME ":" NR ": no test runs the block " w[3]
                else seen[w[3]]++
            } else if (last ~ /^<!-- run by [^ ]+ -->$/) {
                split(last, w, " ")
                if (system("test -f \"" src "/" w[4] "\"") != 0) print FILENAME ":" NR ": no " w[4] " runs this block"
            } else if (last !~ /^<!-- illustration(: [^>]*)? -->$/)
                print FILENAME ":" NR ": " what " that is neither run nor marked as an illustration"
        }
        fence { if (/^```/) fence = 0; next }
        /^```/ { mark("a fenced block"); fence = 1; next }
        /^    / { if (!indented && prev == "") mark("an indented block"); indented = 1; prev = $0; next }
        { indented = 0; prev = $0; if ($0 != "") last = $0 }
        END {
            n = split(tested, names, " ")
            for (i = 1; i <= n; i++)
                if (seen[names[i]] != 1) print FILENAME ": the block " names[i] " is there " seen[names[i]] + 0 " times, not once"
        }' "$1"
}

# links FILE: each relative link of the page whose target is not in the tree.
links() {
    local target
    grep -o '](\([^)]*\))' "$1" | sed 's/^](//; s/)$//; s/#.*//' | sort -u | while read -r target; do
        case $target in http://* | https://* | '') continue ;; esac
        [ -e "$(dirname "$1")/$target" ] || echo "$1: a link to $target, which is not there"
    done
}

# lines README NAME: the block NAME's lines, each as LINE<tab>TEXT.
lines() {
    awk -v name="$2" '
        open && /^```/ { exit }
        open { print NR "\t" $0 }
        $0 == "<!-- tested: " name " -->" { mark = NR }
        mark && NR == mark + 1 && /^```/ { open = 1 }' "$1"
}

# runner README: a script that runs each command of the tested blocks in order and stops at the
# first that fails, naming its line; a command is a line, its continuations and its here-document.
runner() {
    local name line text first end command heredoc="<<-?'?([A-Za-z_]+)'?"
    cat <<'EOF'
failed() { printf 'README.md:%s: status %s: %s\n' "$1" "$2" "$3" >&2; exit 1; }
EOF
    for name in $tested; do
        command="" end=""
        while IFS=$'\t' read -r line text; do
            if [ -z "$command" ]; then
                first=$line
                [ -n "$text" ] || continue
            fi
            command+=$text$'\n'
            if [ -n "$end" ]; then
                [ "$text" = "$end" ] || continue
                end=""
            elif [[ $text =~ $heredoc ]]; then
                end=${BASH_REMATCH[1]}
                continue
            elif [[ $text == *\\ ]]; then
                continue
            fi
            printf 'echo %q\n{\n%s} || failed %s $? %q\n' "+ ${command%%$'\n'*}" "$command" "$first" \
                "${command%%$'\n'*}"
            command=""
        done < <(lines "$1" "$name")
    done
}

for tool in git cmake make cc gpg dpkg-deb fakeroot dh /usr/sbin/nginx unshare findmnt; do
    command -v "$tool" >/dev/null || cannot "$tool is not installed"
done
[ "$(id -u)" -eq 0 ] || cannot "needs root (the README's live install, in a mount namespace)"
for dir in /srv /etc/nginx/sites-enabled; do
    [ -d "$dir" ] || cannot "no $dir"
done
why=$(unshare -m --propagation private true 2>&1) || cannot "no private mount namespace: $why"

scratch=$(mktemp -d /tmp/readme_route.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"

# the blocks are marked and the links lead somewhere, in the README and the guides as they stand
failed=0
found=$(marks "$src/README.md"; for page in "$src/README.md" "$src"/docs/*.md; do links "$page"; done)
[ -z "$found" ] || { echo "$found" >&2; failed=1; }

# a fresh clone, with what is changed but not committed in the tracked files
git clone -q --no-local "$src" "$scratch/clone"
git -C "$src" diff HEAD --binary >"$scratch/changes"
[ ! -s "$scratch/changes" ] || git -C "$scratch/clone" apply --whitespace=nowarn "$scratch/changes"

# the reader's package beside the clone: a C program, its page and a data file, prefix /usr/local
mkdir "$scratch/mine"
cat >"$scratch/mine/hello.c" <<'EOF'
#include <stdio.h>

int main(void)
{
    FILE *f = fopen("/usr/local/share/hello/greeting", "r");
    char line[64];
    if (f == NULL || fgets(line, sizeof line, f) == NULL)
        return 1;
    fputs(line, stdout);
    return 0;
}
EOF
printf '.TH HELLO 1\n.SH NAME\nhello \\- greets\n' >"$scratch/mine/hello.1"
echo "hello from mine" >"$scratch/mine/greeting"
echo "greeting = hello" >"$scratch/mine/hello.conf"
cat >"$scratch/mine/Makefile" <<'EOF'
PREFIX = /usr/local
hello: hello.c
	$(CC) -O2 -g -o $@ hello.c
install: hello
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/man/man1 $(DESTDIR)$(PREFIX)/share/hello
	install -m 0755 hello $(DESTDIR)$(PREFIX)/bin/hello
	install -m 0644 hello.1 $(DESTDIR)$(PREFIX)/share/man/man1/hello.1
	install -m 0644 greeting $(DESTDIR)$(PREFIX)/share/hello/greeting
	install -d $(DESTDIR)/etc
	install -m 0644 hello.conf $(DESTDIR)/etc/hello.conf
EOF

runner "$scratch/clone/README.md" >"$scratch/route"
mkdir -m 0700 "$scratch/home"
# The sandbox: a fresh tmpfs on /usr/local for the live install and on /srv for the repository,
# overlays on /etc/nginx and /var/log/nginx on a tmpfs, a home of its own for the key; the route
# runs only when every one of them is in place.
cat >"$scratch/sandbox" <<EOF
set -e
mount -t tmpfs -o mode=0755 route /usr/local
mount -t tmpfs -o mode=0755 route /srv
mount -t tmpfs -o mode=0755 route "$scratch/layers"
for dir in /etc/nginx /var/log/nginx; do
    mkdir -p "$scratch/layers\$dir/upper" "$scratch/layers\$dir/work"
    [ -d "\$dir" ] || continue
    mount -t overlay -o "lowerdir=\$dir,upperdir=$scratch/layers\$dir/upper,workdir=$scratch/layers\$dir/work" \
        route "\$dir"
done
for dir in /usr/local /srv /etc/nginx /var/log/nginx; do
    [ -d "\$dir" ] || continue
    case \$(findmnt -n -o FSTYPE,SOURCE --mountpoint "\$dir" | tail -n 1) in
    "tmpfs "*route | "overlay "*route) ;;
    *) echo "\$dir is not the sandbox's" >&2; exit 1 ;;
    esac
done
set +e
cd "$scratch/clone"
# gpg's agent, started by the route, goes with it
trap 'gpgconf --kill all' EXIT
export HOME="$scratch/home"
. "$scratch/route"
EOF
mkdir "$scratch/layers"
status=0
# a process namespace too: what the route leaves running ends with it
unshare -m --propagation private -p -f --kill-child --mount-proc bash "$scratch/sandbox" >"$scratch/log" 2>&1 \
    </dev/null || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 40 "$scratch/log" >&2
    echo "the README's route stopped (its log's end above)" >&2
    exit 1
fi

# what the route's own lines say it did: try's verdict on the tried install, the live install
# checked, the program in the package
for want in "scripts/try: homecheck: the tree is as its plan put it" \
    "scripts/try: the sandbox is gone; nothing of it was kept" "as the plan put it"; do
    grep -qxF "$want" "$scratch/log" || { echo "the route's log has no line '$want'" >&2; failed=1; }
done
for want in "^new     f 0755 0:0 [0-9]* /usr/local/bin/hello$" "^-rwxr-xr-x root/root .* \./usr/local/bin/hello$"; do
    grep -q "$want" "$scratch/log" || { echo "the route's log has no line like '$want'" >&2; failed=1; }
done
# the home of /: homecheck's lines in try's run, between the command and its verdict, are the added
# file's alone
got=$(sed -n '/^+ scripts\/try --home \/ /,/^scripts\/try: homecheck: /p' "$scratch/log" | sed '1d; /^scripts\/try: /d')
want="/usr/share/hello/more: extra (plan none, found file 0644 0:0)"
[ "$got" = "$want" ] || { printf 'homecheck of the home / reported, not only %s:\n%s\n' "$want" "$got" >&2; failed=1; }
grep -qxF "scripts/try: homecheck: the tree differs from its plan (a line each above)" "$scratch/log" ||
    { echo "the route's log has no verdict of homecheck for the home /" >&2; failed=1; }
grep -qxF "status 1" "$scratch/log" || { echo "try of the home / did not end with status 1" >&2; failed=1; }

[ "$failed" -eq 0 ] && echo "the README's blocks ran as printed: $(grep -c '^+ ' "$scratch/log") commands"
exit "$failed"
