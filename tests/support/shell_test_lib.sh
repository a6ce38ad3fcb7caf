# shellcheck shell=bash
# Shared by the shell tests: a work directory that goes away on exit, and failures that are
# counted, so that one run reports every check that failed. Sourced, never run.

# make_work_dir PARENT NAME: $work, a new directory in PARENT, removed on exit.
make_work_dir() {
    work=$(mktemp -d "$1/$2.XXXXXX")
    trap cleanup EXIT
}

cleanup() {
    rm -rf "$work"
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# fail_now TEXT: a failure after which nothing else can be checked.
fail_now() {
    fail "$@"
    exit 1
}

# finish: the verdict on all failures counted.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures failure(s)" >&2
        exit 1
    fi
}
