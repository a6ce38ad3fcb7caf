#!/bin/bash
# What the forwarding service delivers over TCP and TLS when things go wrong, with numbered
# messages at 1,000 a second into its log socket. Runs in the test sandbox with its own loopback.
#   outage   20,000 messages, the server stopped for 5 s in the middle
#   kill     10,000 messages, the forwarder SIGKILLed in the middle and started again
#   change   10,000 messages, a settings change (a filter) in the middle
# For each: what the socket took and refused, how many distinct messages arrived, duplicates,
# and the seconds from the server's return (or the end of sending) until the last one arrived.
#   bench/forwarder_delivery_bench.sh BUILD_DIR
set -eu -o pipefail

if [ -z "${VORN_BENCH_INSIDE:-}" ]; then
    top=$(cd "$(dirname "$0")/.." && pwd)
    export VORN_BENCH_INSIDE=1
    exec "$1/tests/support/vorn-sandbox" unshare -n "$0" "$top" "$(cd "$1" && pwd)"
fi
top=$1
build=$2
receiver=$top/tests/e2e/receiver.sh
sender=$build/tests/support/numbered_sender
work=$(mktemp -d /tmp/forwarder-bench.XXXXXX)
scripts=$work/scripts
script=$scripts/runscript.sh
port=5141
export VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults
export VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET=$work/script-log

cleanup() {
    "$script" stop >/dev/null 2>&1 || :
    "$receiver" stop "$work" r >/dev/null 2>&1 || :
}
trap cleanup EXIT

# shellcheck source-path=SCRIPTDIR source=forwarder_bench_env.sh
. "$top/bench/forwarder_bench_env.sh"
forwarder_bench_setup "$build" "$work" "$work/dev-log"
"$receiver" certs "$work"

# settings TLS SEVERITIES
settings() {
    printf 'server_enable="yes"\nserver_addr="127.0.0.1"\nserver_port="%s"\nserver_trans="tcp"\n' "$port"
    printf 'server_ssl="%s"\nserver_ca_path="%s"\nserver_facfilter=""\nserver_sevfilter="%s"\n' \
        "$1" "$work/ca.pem" "$2"
}

start_receiver() {
    if [ "$1" = 1 ]; then
        "$receiver" start "$work" r tls 127.0.0.1 "$port" server
    else
        "$receiver" start "$work" r tcp 127.0.0.1 "$port"
    fi
}

# arrived: distinct numbers and duplicates in the receiver's file
arrived() {
    grep -o 'n=[0-9]*' "$work/r.log" 2>/dev/null | sort | uniq -c |
        awk '{ distinct++; if ($1 > 1) dup += $1 - 1 } END { printf "%d %d\n", distinct, dup }'
}

# wait_for COUNT: seconds until COUNT distinct have arrived, at most 30
wait_for() {
    local from=$EPOCHREALTIME i distinct
    for ((i = 0; i < 300; i++)); do
        read -r distinct _ < <(arrived)
        [ "$distinct" -ge "$1" ] && break
        sleep 0.1
    done
    awk -v a="$from" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'
}

# run NAME TLS COUNT: one measurement
run() {
    local name=$1 tls=$2 count=$3 half sent taken refused distinct dup caught_up="" sender_pid began
    half=$((count / 2000))
    "$script" stop >/dev/null 2>&1 || :
    "$receiver" stop "$work" r >/dev/null 2>&1 || :
    rm -rf /run/vorn-bench-queue "$work/r.log"
    settings "$tls" "" >"$work/syslogclient.conf"
    start_receiver "$tls"
    "$script" start
    began=$EPOCHREALTIME
    "$sender" "$work/dev-log" 0 "$count" 1000 >"$work/sent" &
    sender_pid=$!
    case "$name" in
    outage)
        sleep $((half - 2))
        "$receiver" stop "$work" r >/dev/null
        sleep 5
        start_receiver "$tls"
        # Everything sent until the server's return, in the order sent.
        caught_up=$(wait_for "$(awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 - 50 }')")
        ;;
    kill)
        sleep "$half"
        kill -KILL "$(cat /run/vorn-syslogclient/forward.pid)"
        "$script" start
        ;;
    change)
        sleep "$half"
        settings "$tls" "info,err" >"$work/syslogclient.conf"
        "$script" start
        ;;
    esac
    wait "$sender_pid"
    read -r sent <"$work/sent"
    taken=${sent#taken=}
    taken=${taken%% *}
    refused=${sent#*refused=}
    refused=${refused%% *}
    wait_for "$taken" >/dev/null
    read -r distinct dup < <(arrived)
    printf '%-7s %-4s sent=%-6s taken=%-6s refused=%-4s arrived=%-6s lost=%-4s duplicates=%-4s%s\n' \
        "$name" "$([ "$tls" = 1 ] && echo tls || echo tcp)" "$count" "$taken" "$refused" "$distinct" \
        "$((taken - distinct))" "$dup" "${caught_up:+ caught_up=${caught_up}s}"
}

for tls in 0 1; do
    run outage "$tls" 20000
    run kill "$tls" 10000
    run change "$tls" 10000
done
