#!/usr/bin/env bash
# Checks that the manual pages say what the code does: DIAGNOSTICS lists exactly the messages in
# the sources, install's error texts are the library's, FILES lists the plans. Usage: man_drift.sh SOURCE_DIR PLANVIEW HOMEVIEW HOMEDIR PLACEAT
set -euo pipefail
src=$1
planview=$2
homeview=$3
homedir=$4
placeat=$5
failed=0

# The page as a terminal shows it, a paragraph to a line, without overstrikes or tabs.
render() { mandoc -Tascii -Owidth=400 "$1" | col -bx; }

# The lines of one section of a page, subsections included.
section() { render "$1" | awk -v name="$2" '/^[^ ]/ { on = ($0 == name); next } on'; }

# The messages of a page: tags of DIAGNOSTICS that start like a report of TOOL.
pagemessages() {
    section "$src/man/$1" DIAGNOSTICS | sed -n -E "s/^ {7}($2(:| [a-z]+:) )/\1/p" | sort -u
}

# The source files of a tool, as one line, so that a call spread over lines is read whole.
flat() { cat "$@" | tr '\n' ' ' | tr -s ' '; }

# compare WHAT FROM-CODE FROM-PAGE, each a sorted list with one item to a line.
compare() {
    if [ "$2" != "$3" ]; then
        echo "$1 differ (< only in the code, > only in the page):"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | grep '^[<>]' || true
        failed=1
    fi
}

# Every call of NAME in TEXT must have been read by PATTERN; DEFINITIONS more are definitions.
allread() {
    local name=$1 text=$2 pattern=$3 definitions=$4 all read
    all=$(grep -oE "\\b$name\\(" <<<"$text" | wc -l)
    read=$(grep -oE "$pattern" <<<"$text" | wc -l)
    if [ "$all" -ne $((read + definitions)) ]; then
        echo "$name: $((all - definitions)) calls in the code, $read of a form this test reads"
        failed=1
    fi
}

string='"([^"\\]|\\.)*"'

# planview: fail("TEXT\n")
code=$(flat "$src"/planview/planview.cc "$src"/planview/main.cc)
allread fail "$code" "\\bfail\\($string\\)" 1
# planview and homeview: endlisting's report, its cause written "error" in the pages
listingform() {
    grep -oE "fprintf\\(stderr, \"%s: error: [^\"]*%s\\\\n\", tool," <<<"$code" |
        sed -E "s/^[^\"]*\"%s(.*)%s.*$/$1\\1error/"
}
compare "planview's messages" \
    "$({ grep -oE "\\bfail\\($string\\)" <<<"$code" | sed -E 's/^fail\("(.*)\\n"\)$/\1/'
        listingform planview; } | sort -u)" \
    "$(pagemessages planview.1 planview)"
compare "homeview's messages" "$(listingform homeview)" "$(pagemessages homeview.1 homeview)"

# installer: bail("TEXT") and bailpath("TEXT", path), printed through their formats' first lines,
# the path in quotes; the page names the path in its own words.
code=$(flat "$src"/installer/*.cc)
allread bail "$code" "\\bbail\\($string\\)" 1
# (and a second definition: the report of a directory's fsync in the words kept for the step that
# changed it last, which repeat a call's below)
allread bailpath "$code" "\\bbailpath\\($string, [a-z]+\\)" 2
format() { grep -oE "fprintf\\(stderr, $string, $1\\)" <<<"$code" | sed -E 's/^[^"]*"//; s/\\n.*//'; }
bailform=$(format "message, text")
pathform=$(format "message, path, text")
want=$(
    grep -oE "\\bbail\\($string\\)" <<<"$code" | sed -E 's/^bail\("(.*)"\)$/\1/' |
        while IFS= read -r m; do printf '%s\n' "${bailform/\%s/"$m"}"; done
    grep -oE "\\bbailpath\\($string," <<<"$code" | sed -E 's/^bailpath\("(.*)",$/\1/' |
        while IFS= read -r m; do printf '%s\n' "${pathform/\%s/"$m"}"; done
)
compare "installer's messages" "$(sort -u <<<"$want")" \
    "$(pagemessages installer.8 installer | sed -E "s/'[^']*':\$/'%s':/" | sort -u)"

# install: fail(PIECES) after the prefix, failtarget(VERB, subdir, file) as fail's call in its
# body (a call that passes name for file names it so), and errexit(CODE, PIECES, &syslink); each
# line ends in the error text, "error" in the page.
code=$(flat "$src"/install/*.cc)
prefix=$(grep -oE "const char \\*fatal = $string" <<<"$code" | sed -E 's/^[^"]*"(.*)"$/\1/')
arg="($string|[a-z_&0-9]+)"
args="$arg(, $arg)*"
allread fail "$code" "\\bfail\\($args\\)" 2
allread failtarget "$code" "\\bfailtarget\\($string, subdir, (file|name)\\)" 1
allread errexit "$code" "\\berrexit\\(111, ($string|fatal), $args\\)" 0
[ "$(grep -oE "\\berrexit\\(111, fatal, s2, s3, s4, s5, s6, &syslink\\)" <<<"$code" | wc -l)" -eq 1 ] ||
    { echo "fail no longer reports through errexit with the prefix first"; failed=1; }
# the pieces of a call, joined; home, subdir, file and source stand for themselves, joint for "/"
pieces() {
    grep -oE "$string|[a-z_&0-9]+" | while IFS= read -r t; do
        case $t in
        \"*) t=${t#\"} && printf '%s' "${t%\"}" ;;
        home | subdir | file | name | source) printf '%s' "$t" ;;
        joint) printf '/' ;;  # the "/" between home and subdir, none after a home of "/"
        verb) printf '%s' '@verb@' ;;
        nullptr) ;;
        *) echo "install: cannot read the piece $t" >&2 && return 1 ;;
        esac
    done
}
targetform=""
want=""
while IFS= read -r call; do
    line=$(sed -E 's/^fail\((.*)\)$/\1/' <<<"$call" | pieces)
    case $line in
    *@verb@*) targetform=$line ;;
    *) want+="$prefix${line}error"$'\n' ;;
    esac
done < <(grep -oE "\\bfail\\($args\\)" <<<"$code")
[[ $targetform == *"/file: " ]] ||
    { echo "failtarget no longer names its target .../subdir/file"; failed=1; }
while IFS= read -r call; do
    verb=$(sed -E 's/^failtarget\((.*), subdir, [a-z]+\)$/\1/' <<<"$call" | pieces)
    last=$(sed -E 's/^.*, subdir, ([a-z]+)\)$/\1/' <<<"$call")
    form=${targetform/@verb@/"$verb"}
    want+="$prefix${form%file: }$last: error"$'\n'
done < <(grep -oE "\\bfailtarget\\($string, subdir, (file|name)\\)" <<<"$code")
while IFS= read -r call; do
    want+="$(sed -E 's/^errexit\(111, (.*), &syslink\)$/\1/' <<<"$call" | pieces)error"$'\n'
done < <(grep -oE "\\berrexit\\(111, $string, $args\\)" <<<"$code")
compare "install's messages" "$(printf '%s' "$want" | sort -u)" "$(pagemessages install.8 install)"

# install's error texts: the tags of the subsection, each a text of the library's table.
texts=$(grep -v '^#' "$src/support/errtext.cc" | grep -oE "$string" | sed -E 's/^"(.*)"$/\1/' | sort -u)
pagetexts=$(section "$src/man/install.8" DIAGNOSTICS |
    awk '/^   [^ ]/ { on = ($0 == "   Error texts"); next }
         on && tag != "" && /^              [^ ]/ { print tag }
         { tag = "" }
         on && /^       [^ ]/ { tag = substr($0, 8) }' | sort -u)
[ -n "$pagetexts" ] || { echo "install.8 lists no error texts"; failed=1; }
unknown=$(comm -13 <(printf '%s\n' "$texts") <(printf '%s\n' "$pagetexts"))
[ -z "$unknown" ] || { echo "install.8 lists error texts that install does not have:"; echo "$unknown"; failed=1; }

# homeremove and planremove: fail(VERB, p, COUNT) and the words of a failed fsync, each after the
# tool's prefix and before the path, which the page names "path" or "directory"; the report that
# cannot be written is the checkers' own.
code=$(flat "$src"/remove/remove.cc)
allread fail "$code" "\\bfail\\($string, p, p\\.count( - 1)?\\)" 1
verbs=$({ grep -oE "\\bfail\\($string" <<<"$code" | sed -E 's/^fail\("(.*)"$/\1/'
    grep -oE '\{\{"unable to sync "' <<<"$code" | sed -E 's/^\{\{"(.*)"$/\1/'; } | sort -u)
for tool in homeremove planremove; do
    compare "$tool's messages" \
        "$({ sed "s/^/$tool: fatal: /; s/\$/(path): error/" <<<"$verbs"; echo "$tool: cannot write the report: error"; } | sort)" \
        "$(pagemessages "$tool.8" "$tool" | sed -E 's/^(.*: fatal: unable to [a-z ]+ )(path|directory): error$/\1(path): error/' | sort)"
done

# FILES: plan A as planview lists it, with octal modes; plan B from its table.
octal() { awk '{ m = 0; for (i = 2; i <= 10; i++) m = m * 2 + (substr($1, i, 1) != "-")
                 printf "%s%s %04o\n", $4, substr($1, 1, 1) == "d" ? "/" : "", m }'; }
listing=$(cd / && "$planview")
compare "planview's output and its EXAMPLES" "$listing" \
    "$(section "$src/man/planview.1" EXAMPLES | sed -n -E 's/^ {11}( type\/mode|[-d][-rwxsStT]{9} )/\1/p')"
planA=$(tail -n +2 <<<"$listing" | octal)
for page in planview.1 installer.8; do
    compare "plan A and FILES of $page" "$planA" \
        "$(section "$src/man/$page" FILES | sed -n -E 's|^ +(/usr/local/[^ ]*) +([0-7]{4}).*|\1 \2|p')"
done
# plan B as homeview lists it, its paths below the home directory written "home"
planB=$(cd / && "$homeview" | tail -n +2 | awk -v home="$homedir" '
    { m = 0; for (i = 2; i <= 10; i++) m = m * 2 + (substr($1, i, 1) ~ /[rwxst]/)
      if (substr($1, 4, 1) ~ /[sS]/) m += 2048
      if (substr($1, 7, 1) ~ /[sS]/) m += 1024
      if (substr($1, 10, 1) ~ /[tT]/) m += 512
      path = "home" substr($4, length(home) + 1) (substr($1, 1, 1) == "d" ? "/" : "")
      printf "%s %0" (m >= 512 ? 5 : 4) "o\n", path, m }')
compare "plan B and FILES of install.8" "$planB" \
    "$(section "$src/man/install.8" FILES | sed -n -E 's|^ +(home/[^ ]*) +([0-7]{4,5})$|\1 \2|p')"

# scripts/try: the options of its help are the page's, and every message of its fail calls is a
# tag of DIAGNOSTICS but those that carry what a tool said (a colon before the end)
compare "try's options and OPTIONS of try.1" \
    "$("$src/scripts/try" --help | grep -oE '^ {2,6}(-[a-zA-Z], )?--?[a-z-]+' | grep -oE -- '--?[a-z-]+' | sort -u)" \
    "$(section "$src/man/try.1" OPTIONS | grep -E '^       -' | grep -oE -- '(^| )--?[a-z-]+' | tr -d ' ' | sort -u)"
code=$(flat "$src/scripts/try")
compare "try's own messages and DIAGNOSTICS of try.1" \
    "$(grep -oE '\bfail "[^"$]*"' <<<"$code" | sed -E 's/^fail "(.*)"$/scripts\/try: \1; nothing was run/' |
        grep -v ': $' | sort -u)" \
    "$(section "$src/man/try.1" DIAGNOSTICS | sed -n -E 's|^ {7}(scripts/try: .*nothing was run)$|\1|p' | sort -u)"

# placeat: each fixed text of its lines is in a tag of DIAGNOSTICS and each tag holds one; the
# operations of --help are those of the SYNOPSIS.
code=$(flat "$src"/placeat/*.cc)
texts=$(grep -oE '"(: |placeat: )[a-z][^"]*"|" is on [^"]*"' <<<"$code" | sed -E 's/^"(.*)"$/\1/; s/ $//' | sort -u)
tags=$(section "$src/man/placeat.8" DIAGNOSTICS | sed -n -E 's/^ {7}(placeat: .*)$/\1/p')
unlisted=$(while IFS= read -r t; do grep -qF -- "$t" <<<"$tags" || echo "$t"; done <<<"$texts")
compare "placeat's texts and the tags of its DIAGNOSTICS" "" "$unlisted"
unknown=$(while IFS= read -r t; do
    while IFS= read -r x; do [[ $t != *"$x"* ]] || continue 2; done <<<"$texts"
    echo "$t"
done <<<"$tags")
compare "placeat's DIAGNOSTICS and the texts of its code" "" "$unknown"
compare "placeat's operations in --help and its SYNOPSIS" \
    "$("$placeat" --help | sed -n -E 's/^  ([a-z]+) .*/\1/p' | sort)" \
    "$(section "$src/man/placeat.8" SYNOPSIS | sed -n -E 's/^ *placeat ([a-z]+).*/\1/p' | sort)"

[ "$failed" -eq 0 ] && echo "manual pages match the code"
exit "$failed"
