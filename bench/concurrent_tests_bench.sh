#!/bin/bash
# Two connection tests at once, round after round: a closed TCP port beside a live server, through
# vornsyslogctl (the library), in the tests' sandbox with a loopback of its own. Counts the wrong
# verdicts and the test daemons left over, and how long a pair takes.
#   bench/concurrent_tests_bench.sh BUILD_DIR [ROUNDS]
set -eu -o pipefail

if [ -z "${VORN_BENCH_INSIDE:-}" ]; then
    top=$(cd "$(dirname "$0")/.." && pwd)
    build=$(cd "$1" && pwd)
    export VORN_BENCH_INSIDE=1
    exec "$build/tests/support/vorn-sandbox" unshare -n "$0" "$top" "$build" "${2:-50}"
fi
top=$1
build=$2
rounds=$3
receiver=$top/tests/e2e/receiver.sh
tool=$build/tools/vornsyslogctl
script=/usr/vorn/syslogclient/scripts/testscript.sh
pidfile=/run/vorn-syslogclient-test/syslog-ng.pid
work=$(mktemp -d /tmp/bench.XXXXXX)

cleanup() {
    "$script" stop >/dev/null 2>&1 || :
    "$receiver" stop "$work" tcp || :
}
trap cleanup EXIT

ip link set lo up
cp "$build"/scripts/*.sh "$build/scripts/vornsyslogclient-helper" /usr/vorn/syslogclient/scripts/
export VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET="$work/no-listener"
"$receiver" start "$work" tcp tcp 127.0.0.1 5140

daemons_left() {
    local count=0 cmdline pid
    while IFS= read -r cmdline; do
        pid=${cmdline#/proc/}
        pid=${pid%/cmdline}
        [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$(readlink /proc/self/ns/mnt)" ] &&
            count=$((count + 1))
    done < <(grep -lzF -- "--pidfile=$pidfile" /proc/[0-9]*/cmdline 2>/dev/null)
    echo "$count"
}

closed_passed=0 live_failed=0 left=0 times=()
for ((round = 0; round < rounds; round++)); do
    start=$EPOCHREALTIME
    live=0 closed=0
    # Alternate which one is started first.
    if ((round % 2)); then
        "$tool" test --server 127.0.0.1 --port 5199 --transport tcp >/dev/null 2>&1 &
        closed_pid=$!
        "$tool" test --server 127.0.0.1 --port 5140 --transport tcp >/dev/null 2>&1 &
        live_pid=$!
    else
        "$tool" test --server 127.0.0.1 --port 5140 --transport tcp >/dev/null 2>&1 &
        live_pid=$!
        "$tool" test --server 127.0.0.1 --port 5199 --transport tcp >/dev/null 2>&1 &
        closed_pid=$!
    fi
    wait "$live_pid" || live=$?
    wait "$closed_pid" || closed=$?
    end=$EPOCHREALTIME
    [ "$closed" != 0 ] || closed_passed=$((closed_passed + 1))
    [ "$live" = 0 ] || live_failed=$((live_failed + 1))
    left=$((left + $(daemons_left)))
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')")
done

printf '%s\n' "${times[@]}" | sort -n | awk -v rounds="$rounds" -v closed="$closed_passed" \
    -v live="$live_failed" -v left="$left" '
    { t[NR] = $1 }
    END {
        printf "%d rounds: closed port answered 0 in %d, live server failed in %d, daemons left %d\n",
            rounds, closed, live, left
        printf "a pair took median %s s, max %s s\n", t[int((NR + 1) / 2)], t[NR]
    }'
