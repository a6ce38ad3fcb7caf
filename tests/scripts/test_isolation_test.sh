#!/bin/bash
# Connection tests that run at once, and an ordinary local user beside them, inside the sandbox
# and a network namespace of its own:
#   test_isolation_test.sh GROUP SANDBOX TOOL SCRIPTS_DIR RECEIVER_SCRIPT
#   together    a closed port beside a live server, and UDP beside TCP, each pair at once
#   busy        a start or stop while another caller holds the test's lock is refused; once that
#               caller has gone, the next start takes over at once
#   other_user  another user at the control socket's path (a directory, a link or a socket of that
#               user's fake daemon, once and in loops), and the sockets' modes under umask 000
set -eu -o pipefail

if [ -z "${VORN_ISOLATION_TEST_INSIDE:-}" ]; then
    export VORN_ISOLATION_TEST_INSIDE=1
    exec "$2" unshare -n "$0" "$@"
fi
group=$1
tool=$3
scripts=$4
receiver=$5

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

script=/usr/vorn/syslogclient/scripts/testscript.sh
state=/run/vorn-syslogclient-test
control=/tmp/syslog-ng-test.ctl
live_port=5140
udp_port=5141
closed_port=5199
make_work_dir /tmp isolation-test
helpers=()

stop_all() {
    local pid
    for pid in "${helpers[@]}"; do
        kill -KILL "$pid" 2>/dev/null || :
    done
    "$script" stop >/dev/null 2>&1 || :
    "$receiver" stop "$work" tcp || :
    "$receiver" stop "$work" udp || :
}
trap 'stop_all; cleanup' EXIT

ip link set lo up
cp "$scripts/testscript.sh" "$scripts/vornsyslogclient-helper" \
    /usr/vorn/syslogclient/scripts/
export VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET="$work/no-listener"
"$receiver" start "$work" tcp tcp 127.0.0.1 "$live_port"
"$receiver" start "$work" udp udp 127.0.0.1 "$udp_port"

# connection_test NAME PORT [TRANSPORT]: a connection test through the library, in the background;
# its exit status lands in $work/NAME.status.
connection_test() {
    rm -f "$work/$1.status"
    {
        local status=0
        "$tool" test --server 127.0.0.1 --port "$2" --transport "${3:-tcp}" >"$work/$1.out" 2>&1 ||
            status=$?
        echo "$status" >"$work/$1.status"
    } &
}

# verdict NAME: the exit status of connection_test NAME, once it has ended (up to 60 s).
verdict() {
    local tries
    for ((tries = 0; tries < 600; tries++)); do
        if [ -s "$work/$1.status" ]; then
            cat "$work/$1.status"
            return 0
        fi
        sleep 0.1
    done
    echo "none"
}

expect_nothing_left() {
    local left
    left=$(test_daemon_pids | tr '\n' ' ')
    [ -z "$left" ] || fail "$1: test daemons left: $left"
    if [ -e "$control" ] || [ -L "$control" ]; then fail "$1: something left at $control"; fi
    [ ! -e /var/run/test ] || fail "$1: /var/run/test left"
}

received() { grep -c 'Test message from' "$work/$1.log" 2>/dev/null || :; }

test_together() {
    local round first second
    # Either one may take the daemon first.
    for round in 1 2 3; do
        if [ "$round" = 2 ]; then
            connection_test closed "$closed_port"
            connection_test live "$live_port"
        else
            connection_test live "$live_port"
            connection_test closed "$closed_port"
        fi
        first=$(verdict live)
        second=$(verdict closed)
        [ "$first" = 0 ] || fail "round $round: the live server's test answered $first: $(cat "$work/live.out")"
        [ "$second" = 1 ] || fail "round $round: the closed port's test answered $second: $(cat "$work/closed.out")"
        expect_nothing_left "round $round"
    done

    : >"$work/udp.log"
    : >"$work/tcp.log"
    connection_test udp "$udp_port" udp
    connection_test tcp "$live_port"
    [ "$(verdict udp)" = 0 ] || fail "UDP beside TCP: the UDP test failed: $(cat "$work/udp.out")"
    [ "$(verdict tcp)" = 0 ] || fail "UDP beside TCP: the TCP test failed: $(cat "$work/tcp.out")"
    for first in udp tcp; do
        for ((round = 0; round < 50; round++)); do
            [ "$(received "$first")" -ge 1 ] && break
            sleep 0.02
        done
        [ "$(received "$first")" -ge 1 ] || fail "UDP beside TCP: nothing reached the $first receiver"
    done
    expect_nothing_left "UDP beside TCP"
}

daemon_pid() { cat "$state/syslog-ng.pid" 2>/dev/null || :; }
alive() { [ -n "$1" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

# other_callers_test WHAT: a test of another caller's, which holds the lock from its start on and
# hands it to the script as its callers do, in the background (up to 5 s for its control socket);
# that caller in owner, its daemon in daemon.
other_callers_test() {
    local tries
    mkdir -m 0700 "$state" 2>/dev/null || :
    # shellcheck disable=SC2016 # expanded by the inner shell
    bash -c 'exec 3>"$1" && flock 3 && VORN_TEST_LOCK_FD=3 "$2" start && exec sleep 60' _ \
        "$state/lock" "$script" &
    owner=$!
    helpers+=("$owner")
    for ((tries = 0; tries < 100; tries++)); do
        [ -S "$control" ] && break
        sleep 0.05
    done
    daemon=$(daemon_pid)
    alive "$daemon" || fail_now "$1 has no daemon"
}

test_busy() {
    local owner daemon status err busy
    busy=$(
        # shellcheck source-path=SCRIPTDIR/../../cmake source=syslogclient-facts.sh.in
        . "$scripts/syslogclient-facts.sh"
        echo "$vorn_test_busy_status"
    )
    # The wait shortened for the test; the refusal is the same after 30 s.
    sed -i 's/^test_wait_seconds=30$/test_wait_seconds=2/' "$script"
    grep -qx 'test_wait_seconds=2' "$script" || fail_now "the installed script has no test_wait_seconds=30"
    export SYSLOGNG_CLIENT_IP=127.0.0.1 SYSLOGNG_CLIENT_PORT=$live_port SYSLOGNG_CLIENT_TRANS_MODE=tcp \
        SYSLOGNG_CLIENT_SSL=0 SYSLOGNG_CLIENT_CA_FILE_PATH=""

    # Another caller's test, between its start and its stop.
    other_callers_test "the other caller's test"

    status=0
    "$script" start 2>"$work/err" || status=$?
    [ "$status" = "$busy" ] || fail "a start beside a running test: exit $status, wanted $busy"
    err=$(cat "$work/err")
    if [ "$(wc -l <"$work/err")" != 1 ] || [[ $err != *"another connection test is running"* ]]; then
        fail "a refused start should say why in one line: $err"
    fi
    if [ "$(daemon_pid)" != "$daemon" ] || ! alive "$daemon"; then
        fail "a refused start touched the running test"
    fi

    status=0
    "$script" stop 2>"$work/err" || status=$?
    [ "$status" = "$busy" ] || fail "a stop beside another caller's test: exit $status, wanted $busy"
    if ! alive "$daemon" || [ ! -S "$control" ]; then fail "a stop ended another caller's test"; fi

    # Its caller is gone, and the kernel let its lock go: its daemon goes with it, and the next
    # start takes the test over at once.
    kill -KILL "$owner"
    wait "$owner" 2>/dev/null || :
    "$script" start || fail "a start after the other caller went"
    alive "$daemon" && fail "the abandoned test's daemon survived"
    alive "$(daemon_pid)" || fail "no daemon after taking over"
    "$script" stop || fail "stop of the test taken over"
    expect_nothing_left "after the takeover"
}

test_other_user() {
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
        echo "skipped: cannot run as another user here" >&2
        exit 77
    fi
    local attacker=/tmp/attacker round verdict_live verdict_closed mode
    local as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
    as_other() { "${as_other[@]}" "$@"; }
    mkdir -m 0755 "$attacker"
    chown 65534:65534 "$attacker"
    # A fake daemon of that user's: its statistics say the message was processed.
    # Debian's python3: a user's own interpreter may lie where that user cannot read.
    "${as_other[@]}" /usr/bin/python3 -c '
import os, socket, sys
path = sys.argv[1]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o777)
server.listen(16)
server.settimeout(120)
for _ in range(1000):
    client, _ = server.accept()
    client.settimeout(2)
    try:
        client.recv(4096)
        client.sendall(b"destination;d_vorn_internet;;a;processed;7\n")
    except OSError:
        pass
    client.close()
' "$attacker/fake.ctl" &
    helpers+=("$!")
    for ((round = 0; round < 100; round++)); do
        [ -S "$attacker/fake.ctl" ] && break
        sleep 0.02
    done
    [ -S "$attacker/fake.ctl" ] || fail_now "the fake control socket did not come up"

    # One at a time: a directory (with something in it), a link to the fake daemon.
    as_other mkdir "$control"
    as_other touch "$control/inside"
    connection_test live "$live_port"
    [ "$(verdict live)" = 0 ] || fail "a directory at $control: the live server's test failed: $(cat "$work/live.out")"
    as_other ln -s "$attacker/fake.ctl" "$control"
    connection_test closed "$closed_port"
    [ "$(verdict closed)" = 1 ] || fail "a link to a fake control socket: the closed port's test passed"
    # The fake daemon's own socket, at the path itself.
    as_other rm -rf "$control" || :
    as_other ln "$attacker/fake.ctl" "$control"
    connection_test closed "$closed_port"
    [ "$(verdict closed)" = 1 ] || fail "another user's socket at the path: the closed port's test passed"
    as_other ln -sf "$attacker/fake.ctl" "$control"
    connection_test live "$live_port"
    [ "$(verdict live)" = 0 ] || fail "a link to a fake control socket: the live server's test failed"

    # All the time: the path re-made as a link or a directory, as fast as that user can.
    # shellcheck disable=SC2016 # expanded by the other user's shell
    "${as_other[@]}" bash -c '
for ((i = 0; i < 20000; i++)); do
    [ -e "$1/stop" ] && exit 0
    rm -rf "$2" 2>/dev/null
    if ((i % 2)); then ln -s "$1/fake.ctl" "$2" 2>/dev/null; else mkdir "$2" 2>/dev/null; fi
done' _ "$attacker" "$control" &
    helpers+=("$!")
    for round in 1 2; do
        connection_test live "$live_port"
        verdict_live=$(verdict live)
        connection_test closed "$closed_port"
        verdict_closed=$(verdict closed)
        [ "$verdict_live" = 0 ] || fail "round $round under attack: the live server's test answered $verdict_live: $(cat "$work/live.out")"
        [ "$verdict_closed" = 1 ] || fail "round $round under attack: the closed port's test answered $verdict_closed"
    done
    touch "$attacker/stop"

    # A tight loop that makes a directory at the path whenever it is free, as fast as it can.
    rm -f "$attacker/stop"
    # shellcheck disable=SC2016 # Python
    "${as_other[@]}" /usr/bin/python3 -c '
import os, sys
for _ in range(50000000):
    if os.path.exists(sys.argv[1] + "/stop"):
        break
    try:
        os.mkdir(sys.argv[2])
    except OSError:
        pass
' "$attacker" "$control" &
    helpers+=("$!")
    for round in 1 2 3; do
        connection_test live "$live_port"
        verdict_live=$(verdict live)
        [ "$verdict_live" = 0 ] || fail "round $round of the mkdir loop: the live server's test answered $verdict_live: $(cat "$work/live.out")"
    done
    touch "$attacker/stop"

    # The daemon's sockets under the loosest umask: root's, 0600, and closed to that user.
    export SYSLOGNG_CLIENT_IP=127.0.0.1 SYSLOGNG_CLIENT_PORT=$live_port SYSLOGNG_CLIENT_TRANS_MODE=tcp \
        SYSLOGNG_CLIENT_SSL=0 SYSLOGNG_CLIENT_CA_FILE_PATH=""
    (umask 000 && "$script" start) || fail "start under umask 000"
    for path in "$control" /var/run/test; do
        mode=$(stat -c '%F %a %U' "$path" 2>/dev/null || :)
        [ "$mode" = "socket 600 root" ] || fail "$path under umask 000: $mode"
    done
    as_other syslog-ng-ctl stats --control="$control" >/dev/null 2>&1 &&
        fail "another user read the test daemon's statistics"
    as_other syslog-ng-ctl stop --control="$control" >/dev/null 2>&1 &&
        fail "another user could stop the test daemon"
    as_other /usr/bin/python3 -c '
import socket, sys
socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).connect(sys.argv[1])' /var/run/test 2>/dev/null &&
        fail "another user could connect to the test daemon's source"
    as_other logger -u /var/run/test -t intruder "from another user" 2>/dev/null || :
    as_other rm -f "$control" 2>/dev/null || :
    [ -S "$control" ] || fail "another user removed the control socket"
    "$script" stop || fail "stop after umask 000"
    grep -q 'from another user' "$work/tcp.log" && fail "another user's line reached the server"
    expect_nothing_left "after umask 000"
}

"test_$group"
finish
