# shellcheck shell=bash
# Sourced by the scripts in scripts/ and bench/: their --help and argument errors, as GNU tools have
# them. The script defines usage (its text on standard output) and calls helponly or wrong.

# The script as it is named in its messages: scripts/NAME or bench/NAME.
script=$(basename "$(dirname "$0")")/$(basename "$0")

# wrong WHAT: an argument error, in one line and where the usage is; ends the script with 2.
wrong() {
    printf "%s: %s\nTry '%s --help'.\n" "$script" "$1" "$script" >&2
    exit 2
}

# helponly ARG...: for a script of no arguments, --help writes its usage and ends it with 0; any
# other argument is wrong.
helponly() {
    [ $# -eq 0 ] && return 0
    case $1 in
    --help) usage && exit 0 ;;
    -*) wrong "unrecognized option '$1'" ;;
    *) wrong "unexpected argument '$1'" ;;
    esac
}
