#!/bin/bash
# How fast the forwarding service delivers, beside syslog-ng's unreliable disk buffer and rsyslog
# set up to lose nothing (disk queue, checkpoint every message) and set up fast (in-memory queue
# saved at shutdown), counted at the receiver: distinct messages delivered per second from the
# first send to the last arrival. rsyslog is unpacked from its Debian package into the build tree
# and run only inside the sandbox (the host's logger is never touched). One sender writes
# numbered messages as fast as the socket takes them, all to one TCP receiver on loopback; the
# queues are on /var/lib's disk, in a private directory of root's (the service refuses a queue
# under a directory others may write, such as a build tree under /var/tmp). Kill rows: with the
# server down, KILLED messages are offered, the forwarder is killed with SIGKILL (and started
# again), the server comes up; lost is what was taken and never arrives. The offering ends after
# 20 s: rsyslog's disk queue, syncing every message, takes a few hundred a second while the
# server is down, and its row did not end.
#   bench/forwarder_intake_bench.sh BUILD_DIR [ROUNDS] [MESSAGES] [KILLED]
# VORN_BENCH_ONLY="ours rsyslog-fast" measures only those (rsyslog-safe takes minutes).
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
    exec "$build/tests/support/vorn-sandbox" unshare -n "$0" "$top" "$build" "${2:-3}" \
        "${3:-200000}" "${4:-20000}"
fi
top=$1
build=$2
rounds=$3
messages=$4
killed=$5
receiver=$top/tests/e2e/receiver.sh
sender=$build/tests/support/numbered_sender
rsyslog_root=$build/rsyslog-deb/root
work=$(mktemp -d /tmp/intake-bench.XXXXXX)
scripts=$work/scripts
port=5141
socket=$work/dev-log
# Root's all the way up, as the service wants its queue, whatever the build tree's directory.
disk=$(mktemp -d /var/lib/vorn-intake-bench.XXXXXX)
queue=$disk/ours
export VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults
export VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET=$work/script-log

cleanup() {
    stop_all
    rm -rf "$disk"
}
trap cleanup EXIT

# shellcheck source-path=SCRIPTDIR source=forwarder_bench_env.sh
. "$top/bench/forwarder_bench_env.sh"
chmod 700 "$disk"
forwarder_bench_setup "$build" "$work" "$socket" "$queue"
printf 'server_enable="yes"\nserver_addr="127.0.0.1"\nserver_port="%s"\nserver_trans="tcp"\nserver_ssl="0"\nserver_ca_path=""\nserver_facfilter=""\nserver_sevfilter=""\n' \
    "$port" >"$work/syslogclient.conf"

cat >"$work/unreliable.conf" <<CONF
@version: 3.38
source s { unix-dgram("$socket" log-fetch-limit(1000) log-iw-size(10000)); };
options { keep-hostname(yes); chain-hostnames(no); use-dns(no); pass-unix-credentials(no);
    time-reopen(2); threaded(no); };
destination d { network("127.0.0.1" port($port) transport("tcp")
    disk-buffer(reliable(no) disk-buf-size(1073741824) dir("$disk/unreliable"))); };
log { source(s); destination(d); };
CONF
rsyslog_conf() {
    local queue
    case "$1" in
    safe) queue='queue.type="Disk" queue.checkpointInterval="1" queue.syncQueueFiles="on"' ;;
    fast) queue='queue.type="LinkedList" queue.size="1000000" queue.saveOnShutdown="on"' ;;
    esac
    cat <<CONF
global(workDirectory="$disk/rsyslog-$1")
main_queue(queue.type="Direct")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$socket")
*.* action(type="omfwd" target="127.0.0.1" port="$port" protocol="tcp"
    action.resumeRetryCount="-1" action.resumeInterval="1" queue.filename="q" $queue)
CONF
}
for kind in safe fast; do
    rsyslog_conf "$kind" >"$work/rsyslog-$kind.conf"
done

contenders=(ours unreliable)
if [ -x "$rsyslog_root/usr/sbin/rsyslogd" ]; then
    contenders+=(rsyslog-safe rsyslog-fast)
fi
if [ -n "${VORN_BENCH_ONLY:-}" ]; then
    read -ra contenders <<<"$VORN_BENCH_ONLY"
fi

start_one() {
    mkdir -p "$disk/unreliable" "$disk/rsyslog-safe" "$disk/rsyslog-fast"
    case "$1" in
    ours) "$scripts/runscript.sh" start ;;
    unreliable)
        syslog-ng --process-mode=background -f "$work/unreliable.conf" --control="$work/un.ctl" \
            --pidfile="$work/unreliable.pid" --persist-file="$disk/unreliable/persist"
        ;;
    rsyslog-*)
        # In the foreground under our own pid: as a daemon, its pidfile did not name the process
        # that stayed, which then outlived the benchmark.
        LD_LIBRARY_PATH=$rsyslog_root/usr/lib/x86_64-linux-gnu "$rsyslog_root/usr/sbin/rsyslogd" \
            -n -f "$work/$1.conf" -i "$work/rsyslogd.pid" \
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

# end_pidfile FILE [SIGNAL]: SIGTERM (or SIGNAL), then up to 5 s for it to go
end_pidfile() {
    local pid
    [ -f "$1" ] || return 0
    read -r pid <"$1" || return 0
    kill "-${2:-TERM}" "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || :
}

# kill_one NAME: SIGKILL of what forwards (ours: syslog-ng, which its holder runs again), then
# started again
kill_one() {
    case "$1" in
    ours) end_pidfile /run/vorn-syslogclient/forward.pid KILL ;;
    unreliable) end_pidfile "$work/unreliable.pid" KILL ;;
    rsyslog-*) end_pidfile "$work/rsyslog.pid" KILL ;;
    esac
    sleep 0.2
    case "$1" in
    ours) "$scripts/runscript.sh" start ;;
    *) rm -f "$socket" && start_one "$1" ;;
    esac
}

stop_all() {
    "$scripts/runscript.sh" stop >/dev/null 2>&1 || :
    end_pidfile "$work/unreliable.pid"
    end_pidfile "$work/rsyslog.pid"
    rm -f "$socket" "$work/unreliable.pid" "$work/rsyslog.pid" "$work/rsyslogd.pid"
    "$receiver" stop "$work" r >/dev/null 2>&1 || :
}

now() {
    date +%s.%N
}

# delivered WANT [QUIET]: distinct messages at the receiver and when the last came, once it holds
# WANT or has not grown for QUIET tenths of a second (2 s; up to 120 s in all)
delivered() {
    local want=$1 quiet=${2:-20} last=-1 count stamp same=0
    stamp=$(now)
    for _ in $(seq 1200); do
        count=$( (wc -l <"$work/r.log") 2>/dev/null || echo 0)
        if [ "$count" -ne "$last" ]; then
            last=$count
            stamp=$(now)
            same=0
        else
            same=$((same + 1))
        fi
        if [ "$count" -ge "$want" ] || [ "$same" -ge "$quiet" ]; then
            break
        fi
        sleep 0.1
    done
    echo "$(sort -u "$work/r.log" 2>/dev/null | wc -l) $stamp"
}

median() {
    tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

fresh() {
    stop_all
    rm -rf "$queue" "$disk/unreliable" "$disk/rsyslog-safe" "$disk/rsyslog-fast" "$work/r.log"
}

# systemd's socket queue, as on most hosts.
sysctl -q -w net.unix.max_dgram_qlen=512
declare -A rates=() lost=()
for ((round = 1; round <= rounds; round++)); do
    mapfile -t order < <(printf '%s\n' "${contenders[@]}" | shuf)
    for name in "${order[@]}"; do
        fresh
        "$receiver" start "$work" r tcp 127.0.0.1 "$port"
        start_one "$name"
        began=$(now)
        read -r sent < <("$sender" "$socket" 0 "$messages" 0)
        taken=${sent#taken=}
        taken=${taken%% *}
        read -r got ended < <(delivered "$taken")
        rate=$(awk -v n="$got" -v a="$began" -v b="$ended" 'BEGIN { printf "%d", n / (b - a) }')
        rates[$name]+="$rate "
        printf 'round %d %-13s %8d msg/s delivered %d of %d taken\n' "$round" "$name" "$rate" \
            "$got" "$taken"

        fresh
        start_one "$name"
        read -r sent < <("$sender" "$socket" 0 "$killed" 0 20)
        taken=${sent#taken=}
        taken=${taken%% *}
        sleep 1
        kill_one "$name"
        "$receiver" start "$work" r tcp 127.0.0.1 "$port"
        # Reconnecting takes a while: 15 s without a message is the end.
        read -r got _ < <(delivered "$taken" 150)
        lost[$name]+="$((taken - got)) "
        printf 'round %d %-13s killed: %d of %d lost\n' "$round" "$name" "$((taken - got))" \
            "$taken"
    done
done
fresh
echo "== delivered per second, median of $rounds rounds of $messages messages ($(nproc) cores);" \
    "lost of what was taken (of $killed offered) while the server was down, on SIGKILL"
for name in "${contenders[@]}"; do
    printf '%-13s %8d msg/s  lost when killed: %s\n' "$name" "$(median <<<"${rates[$name]}")" \
        "${lost[$name]}"
done
