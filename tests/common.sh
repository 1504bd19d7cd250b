# shellcheck shell=bash
# Sourced by the tests that drive the scripts and tools: what they all do the same way.

# cannot WHY: the test needs what this machine lacks; it is skipped, saying why, with status 77,
# but under CI, where everything must run, it fails instead.
cannot() {
    if [ "${CI:-}" = true ]; then
        echo "cannot run under CI: $1" >&2
        exit 1
    fi
    echo "skipped: $1"
    exit 77
}

# same WHAT WANTED GOT: WANTED and GOT are the same bytes, or the difference is shown and the test
# fails when it ends (failed=1).
same() {
    if [ "$2" != "$3" ]; then
        echo "$1 (< wanted, > got):" >&2
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | grep '^[<>]' >&2 || true
        # shellcheck disable=SC2034 # the test that sources this reads it
        failed=1
    fi
}
