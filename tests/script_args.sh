#!/usr/bin/env bash
# The tools and scripts that take options, as GNU tools answer: --help writes the usage to standard
# output with status 0; an argument error is one line and "Try 'NAME --help'." on stderr, status 2.
# Usage: script_args.sh SOURCE_DIR PLANSCAN PLANGEN PLACEAT
set -uo pipefail
src=$1
planscan=$2
plangen=$3
placeat=$4
scratch=$(mktemp -d /tmp/script_args.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0

# Each row: the name in the messages, the command, its arguments (a word list, "" for none), and
# the line of the argument error, or "help" for --help. No row gets far enough to build or mount.
rows=(
    planscan "$planscan" "--help" help
    planscan "$planscan" "--bogus x" "unrecognized option '--bogus'"
    planscan "$planscan" "" "missing STAGE"
    plangen "$plangen" "--help" help
    placeat "$placeat" "--help" help
    placeat "$placeat" "write /x y --bogus" "unrecognized option '--bogus'"
    placeat "$placeat" "" "missing OPERATION"
    plangen "$plangen" "c x y" "wanted a|b PLANFILE OUTPUT, or sums a|b PLANFILE SOURCES|- OUTPUT"
    scripts/gates "$src/scripts/gates" "--help" help
    scripts/gates "$src/scripts/gates" "format lint"
    "unknown gate 'lint' (gates: release asan clang tidy cppcheck format shellcheck fuzz)"
    scripts/gates "$src/scripts/gates" "--fast" "unrecognized option '--fast'"
    bench/run "$src/bench/run" "--help" help
    bench/run "$src/bench/run" "install" "unknown section 'install' (sections: checkers, publish)"
    bench/run "$src/bench/run" "checkers again" "unexpected argument 'again'"
    bench/run "$src/bench/run" "-n" "unrecognized option '-n'"
    scripts/try "$src/scripts/try" "--help" help
    scripts/try "$src/scripts/try" "--bogus true" "unrecognized option '--bogus'"
    scripts/try "$src/scripts/try" "--home" "option '--home' requires an argument"
)
for script in coverage fresh-machine demo test check-format; do
    rows+=("scripts/$script" "$src/scripts/$script" "--help" help
        "scripts/$script" "$src/scripts/$script" "now" "unexpected argument 'now'"
        "scripts/$script" "$src/scripts/$script" "--quiet" "unrecognized option '--quiet'")
done

for ((i = 0; i < ${#rows[@]}; i += 4)); do
    name=${rows[i]} command=${rows[i + 1]} line=${rows[i + 3]}
    read -ra args <<<"${rows[i + 2]}"
    # CI unset: fresh-machine and the tests' skips must not matter before the arguments are read
    (cd "$scratch" && env -u CI "$command" "${args[@]}" >"$scratch/out" 2>"$scratch/err")
    status=$?
    if [ "$line" = help ]; then
        wantstatus=0 wanterr=''
        first=$(head -n 1 "$scratch/out")
        [[ $first == "Usage: $name"* ]] || { echo "$name --help: its first line is '$first'" >&2; failed=1; }
    else
        wantstatus=2 wanterr="$name: $line"$'\n'"Try '$name --help'."
        [ ! -s "$scratch/out" ] || { echo "$name ${args[*]}: wrote to standard output" >&2; failed=1; }
    fi
    if [ "$status" -ne "$wantstatus" ] || [ "$(cat "$scratch/err")" != "$wanterr" ]; then
        echo "$name ${args[*]}: status $status (wanted $wantstatus), stderr:" >&2
        diff <(printf '%s\n' "$wanterr") "$scratch/err" >&2
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "every tool and script answers --help and its argument errors"
exit "$failed"
