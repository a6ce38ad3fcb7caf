#!/bin/bash
# How long "testscript.sh start" takes when the server answers, per transport: the user waits for
# it before the connection test's first check. Runs in the test sandbox with its own loopback.
#   bench/testscript_start_bench.sh BUILD_DIR [ROUNDS]
set -eu -o pipefail

if [ -z "${VORN_BENCH_INSIDE:-}" ]; then
    top=$(cd "$(dirname "$0")/.." && pwd)
    export VORN_BENCH_INSIDE=1
    exec "$1/tests/support/vorn-sandbox" unshare -n "$0" "$top" "${2:-20}" "$(cd "$1" && pwd)"
fi
top=$1
rounds=$2
build=$3
receiver=$top/tests/e2e/receiver.sh
script=/usr/vorn/syslogclient/scripts/testscript.sh
work=$(mktemp -d /tmp/bench.XXXXXX)

cleanup() {
    "$script" stop >/dev/null 2>&1 || :
    for name in udp tcp tls; do "$receiver" stop "$work" "$name" || :; done
}
trap cleanup EXIT

ip link set lo up
cp "$build"/scripts/*.sh "$build/scripts/vornsyslogclient-helper" /usr/vorn/syslogclient/scripts/
"$receiver" certs "$work"
"$receiver" start "$work" udp udp 127.0.0.1 5140
"$receiver" start "$work" tcp tcp 127.0.0.1 5141
"$receiver" start "$work" tls tls 127.0.0.1 5142 server

# bench NAME SERVER PORT TRANSPORT TLS: median and slowest start in ms
bench() {
    local name=$1 times=() start end i
    export SYSLOGNG_CLIENT_IP=$2 SYSLOGNG_CLIENT_PORT=$3 SYSLOGNG_CLIENT_TRANS_MODE=$4 \
        SYSLOGNG_CLIENT_SSL=$5 SYSLOGNG_CLIENT_CA_FILE_PATH=$work/ca.pem
    for ((i = 0; i < rounds; i++)); do
        start=$EPOCHREALTIME
        "$script" start
        end=$EPOCHREALTIME
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
        "$script" stop
    done
    printf '%s\n' "${times[@]}" | sort -n |
        awk -v name="$name" '{ t[NR] = $1 } END { printf "%-4s start: median %s ms, max %s ms (%d rounds)\n", name, t[int((NR + 1) / 2)], t[NR], NR }'
}

bench udp localhost 5140 udp 0
bench tcp 127.0.0.1 5141 tcp 0
bench tls localhost 5142 tcp 1
