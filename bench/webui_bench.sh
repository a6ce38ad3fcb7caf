#!/bin/bash
# The settings page's replies, side by side for two builds of vornsyslog-webui: a full page load
# and 5 requests on one kept-alive connection, 50 clients asking for the status at once (with the
# SYNs dropped), and, with wrk, 50 kept-alive clients for 5 s. Runs in the test sandbox with a
# loopback of its own, so that the kernel's counters are this benchmark's alone.
#   bench/webui_bench.sh BUILD_DIR [OTHER_WEBUI [ROUNDS]]
# OTHER_WEBUI: a vornsyslog-webui to compare with, e.g. one built from an older commit (not under
# /tmp, which the sandbox replaces).
set -eu -o pipefail

if [ -z "${VORN_BENCH_INSIDE:-}" ]; then
    build=$(cd "$1" && pwd)
    other=${2:-}
    [ -z "$other" ] || other=$(realpath "$other")
    export VORN_BENCH_INSIDE=1
    exec "$build/tests/support/vorn-sandbox" unshare -n "$0" "$build" "$other" "${3:-20}"
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$1
other=$2
rounds=$3
work=$(mktemp -d /tmp/webui-bench.XXXXXX)
port=8470
webui_pid=

stop_webui() {
    if [ -n "$webui_pid" ]; then
        kill -TERM "$webui_pid" 2>/dev/null || :
        wait "$webui_pid" 2>/dev/null || :
        webui_pid=
    fi
}
trap stop_webui EXIT

ip link set lo up

# run NAME WEBUI: one build's figures.
run() {
    local name=$1 program=$2 tries
    echo "== $name: $program"
    "$program" --listen "127.0.0.1:$port" --settings "$work/syslogclient.conf" 2>"$work/log" &
    webui_pid=$!
    for ((tries = 0; tries < 250; tries++)); do
        grep -q listening "$work/log" && break
        sleep 0.02
    done
    if ! grep -q listening "$work/log"; then
        cat "$work/log" >&2
        return 1
    fi
    python3 "$here/webui_load.py" "$port" "$rounds"
    if command -v wrk >/dev/null; then
        echo "wrk -t 4 -c 50 -d 5s --latency /api/status:"
        wrk -t 4 -c 50 -d 5s --latency "http://127.0.0.1:$port/api/status" |
            grep -E 'Latency|99%|Requests/sec|Socket errors|requests in|Non-2xx'
    fi
    stop_webui
    # The next build listens on a port of its own, whatever the last left behind.
    port=$((port + 1))
}

[ -z "$other" ] || run other "$other"
run this "$build/webui/vornsyslog-webui"
