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

# test_daemon_pids: the connection test's daemons still running in this sandbox, by the pidfile
# they were started with (other sandboxes on the host use the same path). Each command line is
# read by the shell itself: a grep handed that text would find its own.
test_daemon_pids() {
    local cmdline argument own pid
    local -a argv
    own=$(readlink /proc/self/ns/mnt)
    for cmdline in /proc/[0-9]*/cmdline; do
        mapfile -d '' -t argv 2>/dev/null <"$cmdline" || continue
        for argument in "${argv[@]:1}"; do
            if [ "$argument" = "--pidfile=/run/vorn-syslogclient-test/syslog-ng.pid" ]; then
                pid=${cmdline#/proc/}
                pid=${pid%/cmdline}
                [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" != "$own" ] || echo "$pid"
                break
            fi
        done
    done
    return 0
}
