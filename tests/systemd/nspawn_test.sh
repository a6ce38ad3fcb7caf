#!/bin/bash
# The service under a real systemd as PID 1: a debootstrap'd Debian 12 root (cached under
# $VORN_NSPAWN_CACHE, /var/cache/vorn-nspawn by default, keyed by the stamp below) booted with
# systemd-nspawn on an overlay that ends with the test, our packages installed there with dpkg and
# a syslog-ng receiver inside on loopback. Rows: each journal source at the receiver exactly once
# with its program, facility and severity, the kernel's among them; the journal keeps its
# attribution; nothing lost across a kill of syslog-ng, of the unit's main process, a restart, an
# upgrade, a reboot and an outage of the server at 1,000 and at 10,000 a second; a fresh install
# and a boot with forwarding off leave no failed unit; remove and purge leave nothing. Then a second
# container sends across a link made in the kernel (50 ms each way, 1 % of the frames lost) to a
# receiver on the far side: nothing lost across a kill of syslog-ng, of the unit's main process
# and 5 s without the server's network.
# Where the host cannot make or boot the container this skips (exit 77) with the reason; under
# CI=true a skip fails.
# Usage: nspawn_test.sh CPACK BUILD_DIR
set -eu -o pipefail
export LC_ALL=C

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

cache=${VORN_NSPAWN_CACHE:-/var/cache/vorn-nspawn}
unit=vorn-syslogclient.service
receivers=0

# check WHAT COMMAND...: one row's verdict, counted.
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        fail "$what"
    fi
}

skip() {
    echo "SKIP: $*"
    if [ "${CI:-}" = true ]; then
        echo "under CI a skipped systemd tier is a failure" >&2
        exit 1
    fi
    exit 77
}

# shellcheck source-path=SCRIPTDIR source=container.sh
. "$(dirname "$(readlink -f "$0")")/container.sh"

receiver_start() {
    # A new unit each time: a stopped transient unit may stay loaded for a while.
    receivers=$((receivers + 1))
    inside systemd-run --quiet --collect --unit="receiver-$receivers" --property=Restart=no \
        /usr/sbin/syslog-ng -F --no-caps -f /etc/receiver/receiver.conf \
        --persist-file=/var/tmp/receiver.persist --pidfile=/run/receiver.pid \
        --control=/run/receiver.ctl
    await_listener inside
}

receiver_stop() {
    inside systemctl stop "receiver-$receivers.service" >/dev/null 2>&1 || true
}

# received PATTERN: the receiver's lines that hold PATTERN (the far receiver's across the link).
received() {
    if [ -n "${far:-}" ]; then
        grep -F -- "$1" "$work/far-received.log" 2>/dev/null || true
    else
        inside grep -F -- "$1" /var/tmp/received.log 2>/dev/null || true
    fi
}

# await_count PATTERN N: until the receiver has N lines with PATTERN (at most 30 s).
await_count() {
    local waited=0
    while [ "$(received "$1" | wc -l)" -lt "$2" ] && [ "$waited" -lt 120 ]; do
        sleep 0.25
        waited=$((waited + 1))
    done
}

unit_state() {
    inside systemctl show -p ActiveState --value "$unit"
}

no_failed_unit() {
    local failed state
    failed=$(inside systemctl list-units --failed --no-legend --plain 2>/dev/null | awk '{print $1}' |
        tr '\n' ' ')
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    check "$1: no failed unit (${failed:-none}), system $state" \
        test -z "$failed" -a "$state" = running
}

# load ROW N: N numbered lines from syslog(3) at once, as a program that logs.
load() {
    inside sh -c "seq 1 $2 | sed 's/^/$1 seq /' | logger -t $1 -p user.info" >/dev/null
}

# resent: the forwarder's count of entries that may have reached the server twice.
resent() {
    { inside vornsyslogctl status 2>/dev/null || true; } | sed -n 's/^resent: *//p'
}

# resent_check ROW BEFORE AFTER TWICE: a kill may grow the count, by no less than the server got
# twice; a clean end does not grow it.
resent_check() {
    local row=$1 before=$2 after=$3 twice=$4
    echo "    $row: resent count $before -> $after"
    if ! [[ "$before" =~ ^[0-9]+$ && "$after" =~ ^[0-9]+$ ]]; then
        fail "$row: the resent count is not known ($before -> $after)"
        return
    fi
    case "$row" in
    loss-kill | loss-main | loss-kill-fast | wan-kill-1k | wan-main-1k)
        check "$row: sent twice ($twice) no more than the resent count grew ($((after - before)))" \
            test "$twice" -le $((after - before))
        ;;
    loss-kill-held-*)
        check "$row: the resent count grew ($((after - before))), by no less than sent twice ($twice)" \
            test "$after" -gt "$before" -a "$twice" -le $((after - before))
        ;;
    loss-restart | loss-tool-restart | loss-upgrade | loss-reboot)
        check "$row: a clean end leaves the resent count ($before -> $after)" \
            test "$after" -eq "$before"
        ;;
    loss-outage | loss-outage-10k | loss-hang-fast | wan-down-1k)
        check "$row: an outage of the server leaves the resent count ($before -> $after)" \
            test "$after" -eq "$before"
        ;;
    esac
}

# loss_row ROW N ACTION...: N lines as user.info, the action 1 s into them; counts from both
# ends. A row named *-fast writes from one logger as fast as journald takes it, *-1k and *-10k
# 1,000 and 10,000 a second into /dev/log, the others one logger a line (about 1,000 a second
# here).
loss_row() {
    local row=$1 n=$2 journal unique total writer started before
    shift 2
    before=$(resent)
    writer="seq 1 $n | sed 's/^/$row seq /' |
        while read -r line; do logger -t $row -p user.info \"\$line\"; done"
    case "$row" in
    *-fast) writer="seq 1 $n | sed 's/^/$row seq /' | logger -t $row -p user.info" ;;
    *-1k) writer="exec numbered_sender -t $row /dev/log 1 $n 1000 >/run/$row.sent" ;;
    *-10k) writer="exec numbered_sender -t $row /dev/log 1 $n 10000 >/run/$row.sent" ;;
    esac
    started=$(date +%s.%N)
    # The writer is a unit of the container's: a reboot ends it as it ends any program.
    inside systemd-run --quiet --unit="writer-$row" sh -c "$writer"
    sleep 1
    "$@"
    local waited=0
    while [ "$(inside systemctl is-active "writer-$row" || true)" = active ] &&
        [ "$waited" -lt 120 ]; do
        sleep 0.5
        waited=$((waited + 1))
    done
    journal=$(inside journalctl -q -t "$row" -o cat | wc -l)
    echo "    $row: written in about $(awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN { printf "%.1f", a - b }') s"
    await_count "$row|user|info|" "$journal"
    sleep 1
    total=$(received "$row|user|info|" | wc -l)
    unique=$(received "$row|user|info|" | sed 's/.*|//' | sort -u | wc -l)
    echo "    $row: journal $journal of $n, server $unique (sent twice $((total - unique)))"
    check "$row: every journal entry at the server ($unique of $journal)" \
        test "$unique" -eq "$journal" -a "$journal" -gt 0
    resent_check "$row" "$before" "$(resent)" "$((total - unique))"
}

kill_syslog_ng() {
    local pid
    pid=$(inside sh -c "pgrep -x syslog-ng | while read -r p; do
        ! grep -qs vorn /proc/\$p/cmdline || echo \$p; done" | head -n 1)
    [ -n "$pid" ] || fail_now "no syslog-ng of the forwarder's to kill"
    inside kill -KILL "$pid"
}

kill_main() { inside systemctl kill -s KILL --kill-who=main "$unit"; }
restart_unit() { inside systemctl restart "$unit"; }
outage() {
    receiver_stop
    sleep 5
    receiver_start
}
# A server that takes no more for 5 s and then goes on: what it had taken it still reads. (A
# server that stops while we send at full rate discards what its kernel took and it had not
# read, which plain syslog over TCP cannot know; docs/forwarding-service.md gives the figures.)
hang() {
    inside systemctl kill -s STOP "receiver-$receivers.service"
    sleep 5
    inside systemctl kill -s CONT "receiver-$receivers.service"
}
# A SIGKILL of syslog-ng while the server takes nothing: its disk buffer holds entries then.
hang_kill() {
    inside systemctl kill -s STOP "receiver-$receivers.service"
    sleep 2
    kill_syslog_ng
    sleep 1
    inside systemctl kill -s CONT "receiver-$receivers.service"
}
# The tool's restart, which the unit runs as its reload: reading the journal, a new syslog-ng.
tool_restart() {
    inside vornsyslogctl service restart >/dev/null
    check "after the tool's restart the unit is active" test "$(unit_state)" = active
    check "after the tool's restart the unit's main process is the new holder" \
        test "$(inside systemctl show -p MainPID --value "$unit")" = \
        "$(inside cat /run/vorn-syslogclient/service.pid)"
}
upgrade() {
    inside sh -c "dpkg -i /root/v2/libvornsyslogclient0_*.deb /root/v2/vornsyslogclient_*.deb" >/dev/null
}
reboot_row() {
    reboot_container
    receiver_start
}

# ---- the rows ----

# overlay_with_packages: a fresh overlay with both builds' packages and the sender.
overlay_with_packages() {
    mount_overlay "$stamp" || return 1
    mkdir -p "$merged/root/v1" "$merged/root/v2"
    cp "$work"/v1/*.deb "$merged/root/v1/"
    cp "$work"/v2/*.deb "$merged/root/v2/"
    cp "$build/tests/support/numbered_sender" "$merged/usr/local/bin/"
}

install_v1() {
    inside sh -c "dpkg -i /root/v1/libvornsyslogclient0_*.deb /root/v1/vornsyslogclient_*.deb" \
        >"$work/dpkg.log" 2>&1 || fail_now "dpkg -i: $(tail -n 20 "$work/dpkg.log")"
}

rows() {
    install_v1
    check "fresh install: the unit is inactive" test "$(unit_state)" = inactive
    no_failed_unit "fresh install"
    receiver_start

    # Logged in this boot before the first start: forwarded by it.
    inside logger -t src-early "before the first start"
    inside vornsyslogctl set --enable --server 127.0.0.1 --port "$port" --transport tcp >/dev/null
    inside vornsyslogctl service start >/dev/null || fail_now "vornsyslogctl service start failed"
    check "set and started: the unit is active" test "$(unit_state)" = active
    check "reading the journal, /dev/log is journald's" \
        test "$(inside readlink -f /dev/log)" = /run/systemd/journal/dev-log
    check "no holder takes a log socket" \
        test -z "$(inside sh -c 'ls /run/vorn* 2>/dev/null | grep log-socket' || true)"

    # Each source once, with its program, facility and severity.
    inside logger -t src-syslog -p local3.warning "from syslog"
    inside sh -c 'echo "from cat" | systemd-cat -t src-cat -p err'
    inside systemd-run --quiet --unit=src-stdout --wait sh -c 'echo from stdout' >/dev/null
    inside logger --journald <<<$'MESSAGE=from journal api\nSYSLOG_IDENTIFIER=src-api\nPRIORITY=5'
    inside systemd-run --quiet --unit=t5 --wait logger -t t5 "t5 via syslog" >/dev/null
    # The kernel's own line: a link of the container's network goes promiscuous.
    local link=vornk$$
    inside ip link add "$link" type veth peer name "${link}p"
    inside ip link set "$link" promisc on
    inside setpriv --reuid=nobody --regid=nogroup --clear-groups logger -t src-user "user line"
    await_count "src-user|" 1
    sleep 1
    check_line() {
        local what=$1 pattern=$2 count
        count=$(received "$pattern" | wc -l)
        check "$what at the server exactly once ($count: $(received "$pattern" | head -n 1))" \
            test "$count" -eq 1
    }
    check_line "syslog(3)" "src-syslog|local3|warning|"
    check_line "systemd-cat" "src-cat|user|err|"
    check_line "a service's stdout" "|from stdout"
    check_line "logger --journald" "src-api|user|notice|"
    check_line "systemd's own" "Started src-stdout.service"
    check_line "a local user's line" "src-user|user|notice|"
    check_line "a line of this boot from before the first start" "src-early|user|notice|"
    local kernel
    kernel=$(received promiscuous | grep -w -- "$link" || true)
    check "the kernel's line at the server exactly once, as kernel.info ($kernel)" \
        test "$(printf '%s' "$kernel" | grep -c '^kernel|kern|info|')" -eq 1 \
        -a "$(printf '%s\n' "$kernel" | wc -l)" -eq 1
    check "journalctl -u t5 still shows its syslog(3) line" \
        sh -c "nsenter -t $leader -a journalctl -q -u t5 -o cat | grep -q 't5 via syslog'"
    check "a local user's line keeps its _UID" \
        test "$(inside journalctl -q -t src-user -o export | sed -n 's/^_UID=//p' | head -n 1)" \
        = "$(inside id -u nobody)"

    loss_row loss-kill 3000 kill_syslog_ng
    loss_row loss-main 3000 kill_main
    loss_row loss-restart 3000 restart_unit
    loss_row loss-outage 3000 outage
    loss_row loss-outage-10k 100000 outage
    loss_row loss-hang-fast 100000 hang
    loss_row loss-kill-fast 100000 kill_syslog_ng
    loss_row loss-kill-held-fast 100000 hang_kill
    loss_row loss-tool-restart 3000 tool_restart
    loss_row loss-upgrade 3000 upgrade
    loss_row loss-reboot 3000 reboot_row
    check "after the reboot the unit is active" test "$(unit_state)" = active

    # Past the start limit, a start from the tool still starts it.
    local tries=0
    while [ "$tries" -lt 8 ]; do
        inside systemctl restart "$unit" >/dev/null 2>&1 || true
        tries=$((tries + 1))
    done
    check "after the start limit: systemctl says start-limit-hit" \
        test "$(inside systemctl show -p Result --value "$unit")" = start-limit-hit
    check "after the start limit: vornsyslogctl service start starts it" \
        inside vornsyslogctl service start
    check "after the start limit: the unit is active" test "$(unit_state)" = active

    # A file the sandboxed service cannot read is refused up front, naming the option.
    inside touch /root/ca.pem
    local said
    said=$(inside vornsyslogctl set --tls on --ca /root/ca.pem 2>&1 || true)
    check "set --ca /root/ca.pem is refused with the reason ($said)" \
        sh -c "printf '%s' \"\$1\" | grep -q 'ProtectHome'" sh "$said"
    said=$(inside vornsyslogctl test --server 127.0.0.1 --port "$port" --transport tcp --tls on \
        --ca /root/ca.pem 2>&1 || true)
    check "test --ca /root/ca.pem is refused with the reason ($said)" \
        sh -c "printf '%s' \"\$1\" | grep -q 'ProtectHome'" sh "$said"

    # Removed and installed again with forwarding still on: it forwards again.
    inside dpkg -r vornsyslogclient >/dev/null
    check "removed: the forwarder is stopped" test "$(unit_state)" != active
    inside sh -c "dpkg -i /root/v2/vornsyslogclient_*.deb" >/dev/null
    check "installed again with forwarding on: the unit is active" test "$(unit_state)" = active
    inside logger -t src-again "after the reinstall"
    await_count "src-again|" 1
    check "installed again with forwarding on: it forwards" \
        test "$(received "src-again|" | wc -l)" -eq 1

    inside vornsyslogctl set --disable >/dev/null
    inside vornsyslogctl service stop >/dev/null || true
    reboot_container
    check "a boot with forwarding off: the unit is inactive" test "$(unit_state)" = inactive
    no_failed_unit "a boot with forwarding off"

    inside dpkg -r vornsyslogclient libvornsyslogclient0 >/dev/null
    check "removed: the unit is inactive, not failed" test "$(unit_state)" = inactive
    no_failed_unit "removed"
    inside dpkg -P vornsyslogclient libvornsyslogclient0 >/dev/null
    check "purged: no unit of ours is left" \
        sh -c "! nsenter -t $leader -a systemctl cat $unit >/dev/null 2>&1"
    local left
    left=$(inside sh -c 'ls -d /etc/vorn* /var/lib/vorn* /run/vorn* /etc/init.d/vorn* \
        /usr/vorn 2>/dev/null' || true)
    check "purged: nothing left (${left:-nothing})" test -z "$left"
}

# ---- across a link made in the kernel: 50 ms each way, 1 % of the frames lost ----

# The server's network goes away for 5 s; its syslog-ng and its connections stay.
link_down() {
    ip -n "$far" link set eth0 down
    sleep 5
    ip -n "$far" link set eth0 up
}

link_rows() {
    halt
    unmount_overlay
    link_up "$build" wan 50 1 || fail_now "no link made in the kernel: $(cat "$work/link.err")"
    overlay_with_packages || fail_now "cannot mount an overlay on the image"
    container_network=--network-namespace-path=/run/netns/$near
    boot || fail_now "the container does not boot on the link: $(tail -n 5 "$work/nspawn.log")"
    install_v1

    receiver_conf "$far_address" "$work/far-received.log" >"$work/far.conf"
    ip netns exec "$far" syslog-ng -F --no-caps -f "$work/far.conf" \
        --persist-file="$work/far.persist" --pidfile="$work/far.pid" --control="$work/far.ctl" \
        >"$work/far-receiver.log" 2>&1 7>&- &
    far_receiver=$!
    await_listener ip netns exec "$far"
    inside vornsyslogctl set --enable --server "$far_address" --port "$port" --transport tcp \
        >/dev/null
    inside vornsyslogctl service start >/dev/null ||
        fail_now "vornsyslogctl service start failed on the link"

    loss_row wan-kill-1k 10000 kill_syslog_ng
    loss_row wan-main-1k 10000 kill_main
    loss_row wan-down-1k 10000 link_down
}

# ---- the host side ----

cpack=$1
build=$2
[ "$(id -u)" = 0 ] || skip "needs root to make and boot a container"
# The overlay and every mount under it stay in a mount namespace of the test's own.
if [ -z "${VORN_NSPAWN_PRIVATE:-}" ]; then
    VORN_NSPAWN_PRIVATE=1 exec unshare --mount --propagation private "$0" "$@"
fi
for tool in debootstrap systemd-nspawn nsenter unshare; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (dev/install-deps.sh installs it)"
done
mkdir -p "$cache/$stamp"
exec 9>"$cache/lock"
flock 9
make_image "$stamp" "$image_packages" image_setup ||
    skip "debootstrap of bookworm failed: $(tail -n 3 "$cache/$stamp/debootstrap.log")"

work=$(mktemp -d)
nspawn_pid=
far_receiver=
link_pid=
cleanup() {
    halt
    [ -z "$far_receiver" ] || kill "$far_receiver" 2>/dev/null || true
    [ -z "$far_receiver" ] || wait "$far_receiver" 2>/dev/null || true
    link_end
    unmount_overlay
    rm -rf "$work"
}
trap cleanup EXIT
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/v1" >"$work/cpack.log" 2>&1 ||
    fail_now "cpack: $(tail -n 20 "$work/cpack.log")"
version1=$(dpkg-deb -f "$(ls "$work/v1"/vornsyslogclient_*.deb)" Version)
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/v2" \
    -D CPACK_PACKAGE_VERSION="$version1+1" >"$work/cpack.log" 2>&1 ||
    fail_now "cpack: $(tail -n 20 "$work/cpack.log")"

overlay_with_packages || skip "cannot mount an overlay on the image"
# A host's journald reads the kernel's log; the container's is given it.
[ -c /dev/kmsg ] && container_kmsg=yes
boot || skip "the container does not boot: $(tail -n 5 "$work/nspawn.log")"
rows
link_rows
finish
