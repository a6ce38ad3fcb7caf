#!/bin/bash
# How fast the forwarding service takes messages from its log socket, beside a minimal syslog-ng
# configuration and rsyslog (unpacked from its Debian package into the build tree, run only
# inside the sandbox: the host's logger is never touched). One sender writes numbered messages
# as fast as the socket takes them (a datagram sender blocks while the reader falls behind), all
# to one TCP receiver on loopback. Rounds run the three interleaved; the tables show medians, for
# a socket queue of 10 datagrams (the kernel's default) and of 512 (systemd's).
#   bench/forwarder_intake_bench.sh BUILD_DIR [ROUNDS] [MESSAGES]
set -eu -o pipefail

if [ -z "${VORN_BENCH_INSIDE:-}" ]; then
    top=$(cd "$(dirname "$0")/.." && pwd)
    build=$(cd "$1" && pwd)
    debs=$build/rsyslog-deb
    # Fetched before the sandbox's own network namespace shuts the network out.
    if [ ! -x "$debs/root/usr/sbin/rsyslogd" ]; then
        rm -rf "$debs"
        mkdir -p "$debs/root"
        (cd "$debs" && apt-get download rsyslog libestr0 libfastjson4 liblognorm5 >/dev/null 2>&1) ||
            echo "rsyslog could not be downloaded; measuring without it" >&2
        for deb in "$debs"/*.deb; do
            [ -f "$deb" ] && dpkg -x "$deb" "$debs/root"
        done
    fi
    export VORN_BENCH_INSIDE=1
    exec "$build/tests/support/vorn-sandbox" unshare -n "$0" "$top" "$build" "${2:-5}" "${3:-200000}"
fi
top=$1
build=$2
rounds=$3
messages=$4
receiver=$top/tests/e2e/receiver.sh
sender=$build/bench/numbered_sender
rsyslog_root=$build/rsyslog-deb/root
work=$(mktemp -d /tmp/intake-bench.XXXXXX)
scripts=$work/scripts
port=5141
socket=$work/dev-log
export VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults
export VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET=$work/script-log

cleanup() {
    stop_all
}
trap cleanup EXIT

# shellcheck source-path=SCRIPTDIR source=forwarder_bench_env.sh
. "$top/bench/forwarder_bench_env.sh"
forwarder_bench_setup "$build" "$work" "$socket"
printf 'server_enable="yes"\nserver_addr="127.0.0.1"\nserver_port="%s"\nserver_trans="tcp"\nserver_ssl="0"\nserver_ca_path=""\nserver_facfilter=""\nserver_sevfilter=""\n' \
    "$port" >"$work/syslogclient.conf"

cat >"$work/minimal.conf" <<EOF
@version: 3.38
source s { unix-dgram("$socket"); };
destination d { network("127.0.0.1" port($port) transport("tcp")); };
log { source(s); destination(d); };
EOF
cat >"$work/rsyslog.conf" <<EOF
global(workDirectory="$work/rsyslog-work")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$socket")
*.* action(type="omfwd" target="127.0.0.1" port="$port" protocol="tcp")
EOF
mkdir -p "$work/rsyslog-work"

contenders=(ours minimal)
if [ -x "$rsyslog_root/usr/sbin/rsyslogd" ]; then
    contenders+=(rsyslog)
fi

start_one() {
    case "$1" in
    ours) "$scripts/runscript.sh" start ;;
    minimal)
        syslog-ng --process-mode=background -f "$work/minimal.conf" --control="$work/minimal.ctl" \
            --pidfile="$work/minimal.pid" --persist-file="$work/minimal.persist"
        ;;
    rsyslog)
        # In the foreground under our own pid: as a daemon, its pidfile did not name the process
        # that stayed, which then outlived the benchmark.
        LD_LIBRARY_PATH=$rsyslog_root/usr/lib/x86_64-linux-gnu "$rsyslog_root/usr/sbin/rsyslogd" \
            -n -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid" \
            -M "$rsyslog_root/usr/lib/x86_64-linux-gnu/rsyslog" </dev/null >/dev/null 2>&1 &
        echo "$!" >"$work/rsyslog.pid"
        ;;
    esac
    # up to 2 s for the socket to be there
    for _ in $(seq 100); do
        [ -S "$socket" ] && return 0
        sleep 0.02
    done
    echo "$1 did not make its socket" >&2
    return 1
}

# end_pidfile FILE: SIGTERM, then up to 5 s for it to go
end_pidfile() {
    local pid
    [ -f "$1" ] || return 0
    read -r pid <"$1" || return 0
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || :
}

stop_all() {
    "$scripts/runscript.sh" stop >/dev/null 2>&1 || :
    end_pidfile "$work/minimal.pid"
    end_pidfile "$work/rsyslog.pid"
    rm -f "$socket" "$work/minimal.pid" "$work/rsyslog.pid" "$work/rsyslogd.pid"
    "$receiver" stop "$work" r >/dev/null 2>&1 || :
}

# delivered: lines in the receiver's file once it stops growing (up to 60 s)
delivered() {
    local last=-1 now
    for _ in $(seq 120); do
        now=$(wc -l <"$work/r.log" 2>/dev/null || echo 0)
        [ "$now" -eq "$last" ] && break
        last=$now
        sleep 0.5
    done
    echo "$last"
}

median() {
    tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# measure QLEN: the rounds with the log socket's queue at QLEN datagrams, and their medians
measure() {
    local qlen=$1 round name sent taken seconds got rate reference m order
    local -A rates=() ratios=()
    sysctl -q -w net.unix.max_dgram_qlen="$qlen"
    for ((round = 1; round <= rounds; round++)); do
        mapfile -t order < <(printf '%s\n' "${contenders[@]}" | shuf)
        for name in "${order[@]}"; do
            stop_all
            rm -rf "$work/queue" "$work/r.log"
            "$receiver" start "$work" r tcp 127.0.0.1 "$port"
            start_one "$name"
            read -r sent < <("$sender" "$socket" 0 "$messages" 0)
            taken=${sent#taken=}
            taken=${taken%% *}
            seconds=${sent##*seconds=}
            got=$(delivered)
            rate=$(awk -v n="$taken" -v s="$seconds" 'BEGIN { printf "%d", n / s }')
            rates[$name]+="$rate "
            ratios[$name]+="$got/$messages "
            printf 'qlen %d round %d %-8s %8d msg/s  delivered %d/%d\n' "$qlen" "$round" "$name" \
                "$rate" "$got" "$messages"
        done
    done
    stop_all
    echo "== intake with a socket queue of $qlen, median of $rounds rounds of $messages messages ($(nproc) cores)"
    reference=""
    if [ -n "${rates[rsyslog]+set}" ]; then
        reference=$(median <<<"${rates[rsyslog]}")
    fi
    for name in "${contenders[@]}"; do
        m=$(median <<<"${rates[$name]}")
        printf '%-8s %8d msg/s%s  delivered: %s\n' "$name" "$m" \
            "${reference:+ $(awk -v a="$m" -v b="$reference" 'BEGIN { printf "(%.2fx rsyslog)", a / b }')}" \
            "${ratios[$name]}"
    done
}

# The kernel's default queue of a new namespace, and the one systemd sets on its hosts.
measure 10
measure 512
