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

# homerule HOME: what is wrong with HOME as a home, the words after "home 'HOME'", or nothing: the
# rule of HOMEDIR and of planscan --home (planformat's homepath), "/" or plain names after "/".
homerule() {
    case $1 in
    /) ;;
    /*) [[ $1/ != *//* && $1/ != */./* && $1/ != */../* ]] ||
        echo "is not a plain absolute path (no '.', '..', '//' or trailing '/')" ;;
    *) echo "is not an absolute path" ;;
    esac
}

# ownrule HOME DIR: DIR as planscan --own takes it, relative to HOME or absolute below it, written as
# its absolute path; otherwise what is wrong with it, after "--own 'DIR'", and status 1.
ownrule() {
    local at=${1%/}/ parts
    case $2 in
    /*)
        if [ "$2" != "$1" ] && [[ $2 != "$at"* ]]; then
            echo "is not below the home '$1': name a directory below it, absolute or relative to it"
            return 1
        fi
        [ "$2" = / ] || [[ $2/ != *//* && $2/ != */./* && $2/ != */../* && $2 != *$'\n'* ]] ||
            { echo "is not an absolute path of plain names"; return 1; }
        echo "$2" ;;
    *)
        parts=/$2/
        [[ -n $2 && $parts != *//* && $parts != */./* && $parts != */../* && $2 != *$'\n'* ]] ||
            { echo "is not a relative path of plain names"; return 1; }
        echo "$at$2" ;;
    esac
}
