#!/usr/bin/env bash
# Lints each manual page with mandoc and groff, which must report nothing, and checks that no line
# is wider than an 80-column terminal. Usage: man_lint.sh PAGE...
set -u
failed=0
for page in "$@"; do
    report=$({ mandoc -Tlint "$page" || echo "mandoc -Tlint: exit status $?"; } 2>&1
        { groff -man -ww -z "$page" || echo "groff: exit status $?"; } 2>&1
        mandoc -Tascii -Owidth=80 "$page" | col -bx | awk -v page="$page" 'length > 80 {
            print page ": wider than 80 columns: " $0 }')
    if [ -n "$report" ]; then
        printf '%s\n' "$report"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "$# pages lint clean"
exit "$failed"
