#!/bin/bash
# Journal to server under a real systemd: each reader in a container of its own, booted from the
# systemd tier's cached Debian 12 root (tests/systemd/container.sh), sending over TCP to one
# syslog-ng receiver on the host in a network namespace of the bench's own, which the containers
# join (their 127.0.0.1 is the receiver's). The readers:
#   ours       our packages, in journal mode (the reliable disk buffer, flow control)
#   rsyslog    rsyslog's imjournal with its state file (a second cached root: rsyslog instead of
#              syslog-ng), the default queues
#   syslog-ng  Debian's syslog-ng, the same systemd-journal() source, no disk buffer, no flow
#              control
# Rows, with numbered entries sent to journald's /dev/log by tests/support/numbered_sender:
#   rate     RATE a second (10,000) for SECONDS (10): delivered a second (distinct entries over
#            the time from the first offer to the last arrival) and the lag of each entry (its
#            arrival at the server minus the moment it was due to be offered, so journald's own
#            step is in it): median, 99th percentile, max, and the medians of the first and
#            the last second offered (growing when the reader falls behind)
#   burst    200,000 as fast as journald takes them, the reader running: journald's pace, what
#            arrives a second, and how long after journald took the last one it arrives
#   backlog  200,000 written while the reader is stopped, then it starts: its drain rate
#   kill     10 s at RATE, the reader SIGKILLed after half of it and started again: the
#            journal's count of them and the server's, lost and sent twice
#   restart  10 s at RATE, the server stopped after half of it and started 5 s later: the same
# With LINK ("MS/PERCENT") the server is across a link made in the kernel (tests/e2e/kernel_link:
# MS each way, PERCENT of the frames lost) and only the kill and restart rows run.
# Needs root and a build with the tests (dev/bench.sh makes build-bench);
# prints a table. Not a test.
#   bench/journal_bench.sh BUILD_DIR [RATE [SECONDS [LINK]]]
set -eu -o pipefail
export LC_ALL=C

top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=$(cd "$1" && pwd)
rate=${2:-10000}
seconds=${3:-10}
link=${4:-}
many=200000
killed=$((rate * 10))
cache=${VORN_NSPAWN_CACHE:-/var/cache/vorn-nspawn}
rsyslog_stamp=bookworm-rsyslog-2
rsyslog_packages=systemd,systemd-sysv,dbus,rsyslog,procps,iproute2,util-linux,bsdutils

[ -x "$build/tests/support/numbered_sender" ] || {
    echo "no $build/tests/support/numbered_sender: build with the tests" >&2
    exit 2
}
[ "$(id -u)" = 0 ] || {
    echo "needs root to make and boot a container" >&2
    exit 2
}
# The overlays stay in a mount namespace of the bench's own.
if [ -z "${VORN_NSPAWN_PRIVATE:-}" ]; then
    VORN_NSPAWN_PRIVATE=1 exec unshare --mount --propagation private "$0" "$@"
fi

# shellcheck source-path=SCRIPTDIR source=../tests/systemd/container.sh
. "$top/tests/systemd/container.sh"

# The image's own rsyslog does not start: the bench runs its own.
rsyslog_image_setup() {
    chroot "$1" systemctl disable rsyslog.service >/dev/null 2>&1
}

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
make_image "$stamp" "$image_packages" image_setup || {
    echo "debootstrap failed: $(tail -n 3 "$cache/$stamp/debootstrap.log")" >&2
    exit 1
}
make_image "$rsyslog_stamp" "$rsyslog_packages" rsyslog_image_setup || {
    echo "debootstrap failed: $(tail -n 3 "$cache/$rsyslog_stamp/debootstrap.log")" >&2
    exit 1
}

work=$(mktemp -d /tmp/journal-bench.XXXXXX)
nspawn_pid=
holder=
receiver_pid=
cleanup() {
    halt
    unmount_overlay
    [ -z "$receiver_pid" ] || kill "$receiver_pid" 2>/dev/null || true
    link_end
    [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 || {
    echo "cpack: $(tail -n 20 "$work/cpack.log")" >&2
    exit 1
}

# The network namespace the receiver and every container share (their 127.0.0.1 is the
# receiver's), or with LINK the two ends of the link; ends at most an hour later. Children
# started in the background close the lock (fd 9): one left behind must not hold it.
if [ -z "$link" ]; then
    unshare -n sh -c 'ip link set lo up && exec sleep 3600' 9>&- &
    holder=$!
    container_network=--network-namespace-path=/proc/$holder/ns/net
    for ((i = 0; i < 40; i++)); do
        nsenter -t "$holder" -n ip -o link show lo 2>/dev/null | grep -q 'state UNKNOWN\|UP' && break
        sleep 0.1
    done
    server=127.0.0.1
    at_server=(nsenter -t "$holder" -n)
else
    link_up "$build" bench "${link%/*}" "${link#*/}" || {
        echo "no link: $(cat "$work/link.err")" >&2
        exit 1
    }
    server=$far_address
    container_network=--network-namespace-path=/run/netns/$near
    at_server=(ip netns exec "$far")
fi

# receiver_start FILE: the server, writing "arrival time|message" lines to FILE.
receiver_start() {
    cat >"$work/receiver.conf" <<EOF
@version: 3.38
options { frac-digits(3); };
source s { network(ip("$server") port($port) transport("tcp") max-connections(10)
    log-iw-size(100000)); };
destination d { file("$1" template("\${R_UNIXTIME}|\${MSG}\n")); };
log { source(s); destination(d); flags(flow-control); };
EOF
    # Both exec the program: its pid is the receiver's.
    "${at_server[@]}" /usr/sbin/syslog-ng -F --no-caps -f "$work/receiver.conf" \
        --persist-file="$work/receiver.persist" --pidfile="$work/receiver.pid" \
        --control="$work/receiver.ctl" </dev/null >>"$work/receiver.out" 2>&1 7>&- 9>&- &
    receiver_pid=$!
    await_listener "${at_server[@]}"
}

receiver_stop() {
    [ -n "$receiver_pid" ] || return 0
    kill "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
    receiver_pid=
    rm -f "$work/receiver.persist"
}

# ---- one reader per container ----

# The reader's unit and its process's name.
reader_unit() {
    case $reader in
    ours) echo vorn-syslogclient.service ;;
    rsyslog) echo bench-rsyslog.service ;;
    syslog-ng) echo bench-syslog-ng.service ;;
    esac
}
reader_comm() {
    case $reader in
    rsyslog) echo rsyslogd ;;
    *) echo syslog-ng ;;
    esac
}

# prepare: what the reader needs in the overlay, before the boot.
prepare() {
    mkdir -p "$merged/usr/local/bin"
    cp "$build/tests/support/numbered_sender" "$merged/usr/local/bin/"
    case $reader in
    ours)
        mkdir -p "$merged/root/debs"
        cp "$work"/debs/*.deb "$merged/root/debs/"
        ;;
    rsyslog)
        # imjournal with its state file, over TCP to the receiver; its rate limit off.
        mkdir -p "$merged/etc/bench" "$merged/var/lib/bench"
        cat >"$merged/etc/bench/rsyslog.conf" <<EOF
global(workDirectory="/var/lib/bench")
module(load="imjournal" StateFile="imjournal.state" Ratelimit.Interval="0")
action(type="omfwd" target="$server" port="$port" protocol="tcp")
EOF
        cat >"$merged/etc/systemd/system/bench-rsyslog.service" <<'EOF'
[Service]
ExecStart=/usr/sbin/rsyslogd -n -iNONE -f /etc/bench/rsyslog.conf
EOF
        ;;
    syslog-ng)
        mkdir -p "$merged/etc/bench" "$merged/var/lib/bench"
        cat >"$merged/etc/bench/syslog-ng.conf" <<EOF
@version: 3.38
source s { systemd-journal(); };
destination d { network("$server" port($port) transport("tcp")); };
log { source(s); destination(d); };
EOF
        cat >"$merged/etc/systemd/system/bench-syslog-ng.service" <<'EOF'
[Service]
ExecStart=/usr/sbin/syslog-ng -F --no-caps -f /etc/bench/syslog-ng.conf \
    --persist-file=/var/lib/bench/syslog-ng.persist --pidfile=/run/bench-syslog-ng.pid \
    --control=/run/bench-syslog-ng.ctl
EOF
        ;;
    esac
}

reader_start() {
    case $reader in
    ours)
        inside sh -c "dpkg -i /root/debs/libvornsyslogclient0_*.deb \
            /root/debs/vornsyslogclient_*.deb" >"$work/dpkg.log" 2>&1 || {
            echo "dpkg -i: $(tail -n 20 "$work/dpkg.log")" >&2
            exit 1
        }
        inside vornsyslogctl set --enable --server "$server" --port "$port" --transport tcp \
            >/dev/null
        inside vornsyslogctl service start >/dev/null
        ;;
    *) inside systemctl start "$(reader_unit)" ;;
    esac
}

reader_kill() {
    local pid
    pid=$(inside pgrep -x "$(reader_comm)" | head -n 1)
    inside kill -KILL "$pid"
}

# Entries "n=FIRST" .. of the receiver's file: "distinct total" of COUNT.
arrived() {
    # Nothing has arrived before the receiver's first line makes its file.
    [ -e "$received" ] || {
        echo "0 0"
        return
    }
    awk -F'|' -v a="$1" -v b=$(($1 + $2)) '
        $2 ~ /^n=/ { n = substr($2, 3) + 0
            if (n >= a && n < b) { total++; if (!(n in seen)) { seen[n]; distinct++ } } }
        END { printf "%d %d\n", distinct, total }' "$received"
}

# journal_count FIRST COUNT: how many of them journald stored.
journal_count() {
    inside journalctl -q -t bench -o cat |
        awk -v a="$1" -v b=$(($1 + $2)) '/^n=/ { n = substr($0, 3) + 0; if (n >= a && n < b) c++ }
            END { print c + 0 }'
}

# settle FIRST COUNT: until the server has what the journal holds of them (at most 120 s, and
# at most 10 s without progress); prints the journal's count.
settle() {
    local want distinct last=-1 still=0 i
    want=$(journal_count "$1" "$2")
    for ((i = 0; i < 240; i++)); do
        read -r distinct _ < <(arrived "$1" "$2")
        [ "$distinct" -ge "$want" ] && break
        if [ "$distinct" = "$last" ]; then
            still=$((still + 1))
            [ "$still" -lt 20 ] || break
        else
            still=0
        fi
        last=$distinct
        sleep 0.5
    done
    echo "$want"
}

# send FIRST COUNT RATE: numbered entries into journald's /dev/log; the start is in /run/bench.start.
send() {
    inside sh -c "date +%s.%N >/run/bench.start; exec /usr/local/bin/numbered_sender /dev/log $1 $2 $3 >/run/bench.sent"
}

# timing FIRST COUNT RATE START: "delivered/s lag-median lag-p99 lag-max lag-first-s lag-last-s"
# from the first arrival of each entry; with RATE 0 "delivered/s last-arrival".
timing() {
    awk -F'|' -v a="$1" -v b=$(($1 + $2)) -v rate="$3" -v start="$4" '
        $2 ~ /^n=/ { n = substr($2, 3) + 0
            if (n >= a && n < b && !(n in seen)) { seen[n]; t = $1 + 0; if (t > last) last = t
                if (rate > 0) printf "%.3f %d\n", t - (start + (n - a) / rate), n - a } }
        END { printf "END %.3f\n", last }' "$received" >"$work/lags"
    local last count
    last=$(sed -n 's/^END //p' "$work/lags")
    count=$(grep -vc '^END' "$work/lags" || true)
    printf '%.0f' "$(awk -v d="$(arrived "$1" "$2" | cut -d' ' -f1)" -v s="$4" -v l="$last" \
        'BEGIN { print (l > s ? d / (l - s) : 0) }')"
    [ "$3" -gt 0 ] || {
        echo " $last"
        return
    }
    grep -v '^END' "$work/lags" | sort -n -k1,1 | awk -v c="$count" '
        { v[NR] = $1 } END { printf " %.2f %.2f %.2f", v[int(c / 2) + 1], v[int(c * 0.99) + 1], v[c] }'
    for part in first last; do
        grep -v '^END' "$work/lags" | awk -v r="$3" -v c="$2" -v p=$part '
            (p == "first" && $2 < r) || (p == "last" && $2 >= c - r) { print $1 }' |
            sort -n | awk '{ v[NR] = $1 } END { printf " %.2f", v[int(NR / 2) + 1] }'
    done
    echo
}

declare -A figure

measure() {
    reader=$1
    received=$work/received-$reader.log
    receiver_start "$received"
    if [ "$reader" = rsyslog ]; then
        mount_overlay "$rsyslog_stamp"
    else
        mount_overlay "$stamp"
    fi
    prepare
    boot || {
        echo "the container does not boot: $(tail -n 5 "$work/nspawn.log")" >&2
        exit 1
    }
    reader_start
    # Caught up with the boot's entries before the first row.
    send 1 1 0
    settle 1 1 >/dev/null
    [ -n "$link" ] || measure_speed
    measure_endings

    halt
    unmount_overlay
    receiver_stop
}

measure_speed() {
    local first start took last
    first=1000000
    send "$first" $((rate * seconds)) "$rate"
    settle "$first" $((rate * seconds)) >/dev/null
    read -r "figure[$reader.rate]" "figure[$reader.lag50]" "figure[$reader.lag99]" "figure[$reader.lagmax]" \
        "figure[$reader.lagfirst]" "figure[$reader.laglast]" < <(timing "$first" $((rate * seconds)) \
        "$rate" "$(inside cat /run/bench.start)")

    first=2000000
    send "$first" "$many" 0
    took=$(inside cat /run/bench.sent)
    figure[$reader.journald]=$(awk -v s="${took##*seconds=}" -v n="$many" 'BEGIN { printf "%.0f", n / s }')
    settle "$first" "$many" >/dev/null
    start=$(inside cat /run/bench.start)
    read -r "figure[$reader.burst]" last < <(timing "$first" "$many" 0 "$start")
    figure[$reader.tail]=$(awk -v l="$last" -v s="$start" -v t="${took##*seconds=}" \
        'BEGIN { printf "%.2f", l - s - t }')

    first=3000000
    inside systemctl stop "$(reader_unit)"
    send "$first" "$many" 0
    start=$(date +%s.%N)
    inside systemctl start "$(reader_unit)"
    settle "$first" "$many" >/dev/null
    read -r "figure[$reader.backlog]" _ < <(timing "$first" "$many" 0 "$start")
}

# lost_and_twice KEY FIRST: the journal's count of the row's entries, the server's, what was lost
# and what was sent twice, as KEY.journal, .distinct, .lost and .twice.
lost_and_twice() {
    local journal distinct total
    journal=$(settle "$2" "$killed")
    read -r distinct total < <(arrived "$2" "$killed")
    figure[$reader.$1.journal]=$journal
    figure[$reader.$1.distinct]=$distinct
    figure[$reader.$1.lost]=$((journal - distinct))
    figure[$reader.$1.twice]=$((total - distinct))
}

measure_endings() {
    local first=4000000
    send "$first" "$killed" "$rate" &
    local sender=$!
    sleep $((killed / rate / 2))
    reader_kill
    sleep 0.5
    inside systemctl start "$(reader_unit)"
    wait "$sender"
    lost_and_twice kill "$first"

    first=5000000
    send "$first" "$killed" "$rate" &
    sender=$!
    sleep $((killed / rate / 2))
    receiver_stop
    sleep 5
    receiver_start "$received"
    wait "$sender"
    lost_and_twice restart "$first"
}

for reader in ours rsyslog syslog-ng; do
    measure "$reader"
done

row() {
    printf '%-44s %12s %12s %12s\n' "$1" "${figure[ours.$2]:--}" "${figure[rsyslog.$2]:--}" \
        "${figure[syslog-ng.$2]:--}"
}
printf '%-44s %12s %12s %12s\n' "journal to server over TCP${link:+, link $link}" ours rsyslog \
    syslog-ng
row "$rate/s for $seconds s: delivered msg/s" rate
row "  lag median (s)" lag50
row "  lag 99th percentile (s)" lag99
row "  lag max (s)" lagmax
row "  lag median, first second offered (s)" lagfirst
row "  lag median, last second offered (s)" laglast
row "burst of $many: journald took msg/s" journald
row "  delivered msg/s" burst
row "  last arrival after journald took the last (s)" tail
row "backlog of $many: drained msg/s" backlog
row "SIGKILL in $killed at $rate/s: journal" kill.journal
row "  at the server, distinct" kill.distinct
row "  lost" kill.lost
row "  sent twice" kill.twice
row "server stopped 5 s in $killed at $rate/s: journal" restart.journal
row "  at the server, distinct" restart.distinct
row "  lost" restart.lost
row "  sent twice" restart.twice
