# shellcheck shell=bash
# Sourced by the tests that need what a machine may lack: cannot WHY skips the test, saying why,
# with status 77; under CI, where everything must run, it fails the test instead.
cannot() {
    if [ "${CI:-}" = true ]; then
        echo "cannot run under CI: $1" >&2
        exit 1
    fi
    echo "skipped: $1"
    exit 77
}
