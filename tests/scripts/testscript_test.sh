#!/bin/bash
# The test script's start and stop on their own, with a real syslog-ng, inside the sandbox and a
# network namespace of its own:  testscript_test.sh SANDBOX SCRIPTS_DIR RECEIVER_SCRIPT
# What the daemon leaves, what a second start or a refused one clears, that stop is quiet, and
# that neither the caller's process state nor a stuck daemon changes a verdict.
set -eu -o pipefail

if [ -z "${VORN_TESTSCRIPT_TEST_INSIDE:-}" ]; then
    export VORN_TESTSCRIPT_TEST_INSIDE=1
    exec "$1" unshare -n "$0" "$@"
fi
scripts=$2
receiver=$3

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

script=/usr/vorn/syslogclient/scripts/testscript.sh
state=/run/vorn-syslogclient-test
control=/tmp/syslog-ng-test.ctl
foreign=""
make_work_dir /tmp testscript-test

stop_all() {
    "$script" stop >/dev/null 2>&1 || :
    "$receiver" stop "$work" tcp || :
    "$receiver" stop "$work" tcp6 || :
    "$receiver" stop "$work" tls || :
    "$receiver" stop "$work" udp6 || :
    "$receiver" stop "$work" udp || :
    [ -z "$foreign" ] || kill "$foreign" 2>/dev/null || :
}
trap 'stop_all; cleanup' EXIT

daemon_pid() { cat "$state/syslog-ng.pid" 2>/dev/null; }
alive() { [ -n "$1" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

ip link set lo up
cp "$scripts/testscript.sh" "$scripts/vornsyslogclient-helper" /usr/vorn/syslogclient/scripts/
export VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET="$work/no-listener"
export SYSLOGNG_CLIENT_IP=127.0.0.1 SYSLOGNG_CLIENT_PORT=5140 SYSLOGNG_CLIENT_TRANS_MODE=tcp \
    SYSLOGNG_CLIENT_SSL=0 SYSLOGNG_CLIENT_CA_FILE_PATH=""
"$receiver" start "$work" tcp tcp 127.0.0.1 5140
"$receiver" start "$work" tcp6 tcp ::1 5141

# stop with nothing running: quiet success
if ! out=$("$script" stop 2>&1) || [ -n "$out" ]; then fail "stop without a daemon: $out"; fi

"$script" start || fail "start against a listening server"
first=$(daemon_pid)
alive "$first" || fail "no daemon after start"
{ [ -S "$control" ] && [ -S /var/run/test ]; } || fail "sockets missing after start"
[ "$(stat -c %a "$state")" = 700 ] || fail "state directory is not private"
[ "$(stat -c %a "$state/syslog-ng.conf")" = 600 ] || fail "config is readable by others"
grep -qxF 'destination d_vorn_internet { network("127.0.0.1" port(5140) transport("tcp")); };' \
    "$state/syslog-ng.conf" || fail "unexpected destination: $(cat "$state/syslog-ng.conf")"

# a second start replaces the first daemon
"$script" start || fail "second start"
second=$(daemon_pid)
alive "$first" && fail "the first daemon survived a second start"
alive "$second" || fail "no daemon after the second start"

# a daemon that died leaves its sockets; a refused start clears them and launches nothing
kill -KILL "$second"
for _ in $(seq 100); do alive "$second" || break; sleep 0.02; done
[ -S "$control" ] || fail "the killed daemon took its control socket along (test premise)"
if SYSLOGNG_CLIENT_PORT=0 "$script" start 2>/dev/null; then fail "port 0 accepted"; fi
[ -e "$control" ] || [ -e /var/run/test ] && fail "stale sockets kept after a refused start"
[ -e "$state/syslog-ng.pid" ] && fail "pidfile kept after a refused start"

# a refused start also ends a daemon that still runs with older settings
"$script" start || fail "start after the refusal"
third=$(daemon_pid)
if SYSLOGNG_CLIENT_IP='a"b' "$script" start 2>/dev/null; then fail "a quote accepted"; fi
alive "$third" && fail "the earlier daemon survived a refused start"

# a start that cannot record its daemon ends it: no later start or stop could
mkdir "$state/daemon"
if "$script" start 2>/dev/null; then fail "a start without its record succeeded"; fi
[ -z "$(test_daemon_pids)" ] || fail "a start without its record left its daemon: $(test_daemon_pids)"
[ -e "$control" ] && fail "a start without its record left $control"
rmdir "$state/daemon"

# a daemon whose pid now names another process (same pid, other start time and program) is
# left alone; the daemon it stood for is gone with whatever it took: not delivered
"$script" start || fail "start before the pid is reused"
sleep 30 &
foreign=$!
sed -i "s/^daemon_pid=.*/daemon_pid=$foreign/" "$state/daemon"
kill -KILL "$(daemon_pid)" 2>/dev/null || :
status=0
"$script" stop 2>"$work/stop.out" || status=$?
[ "$status" = 3 ] || fail "stop with a reused pid: exit $status, not 3"
grep -qF 'not delivered: the test daemon ended before its message was confirmed' "$work/stop.out" ||
    fail "stop with a reused pid says: $(cat "$work/stop.out")"
alive "$foreign" || fail "stop ended a process that is not its daemon"
"$script" start || fail "start after a reused pid"
alive "$foreign" || fail "start ended a process that is not the old daemon"
"$script" stop || fail "stop after a reused pid"

# a daemon whose program file was replaced while it runs (a package upgrade) is still the test's
"$script" start || fail "start before syslog-ng is upgraded"
upgraded=$(daemon_pid)
cp -p /usr/sbin/syslog-ng /usr/sbin/syslog-ng.upgrade
mv /usr/sbin/syslog-ng.upgrade /usr/sbin/syslog-ng
"$script" stop 2>"$work/stop.out" || fail "stop after an upgrade: $(cat "$work/stop.out")"
alive "$upgraded" && fail "the daemon of the replaced program still runs after stop"

# IPv6 literals need the protocol said
SYSLOGNG_CLIENT_IP=::1 SYSLOGNG_CLIENT_PORT=5141 "$script" start || fail "start over IPv6"
grep -qF 'network("::1" port(5141) transport("tcp") ip-protocol(6))' "$state/syslog-ng.conf" 2>/dev/null ||
    fail "IPv6 destination without ip-protocol(6)"

# stop ends the daemon and removes what it left
"$script" start || fail "start before stop"
last=$(daemon_pid)
"$script" stop || fail "stop"
alive "$last" && fail "daemon still running after stop"
[ -e "$control" ] || [ -e /var/run/test ] || [ -e "$state/syslog-ng.pid" ] &&
    fail "stop left sockets or the pidfile"

# stop right after a burst: every message the daemon took reaches the server
: >"$work/tcp.log"
"$script" start || fail "start before the burst"
seq 50000 | sed 's/^/burst /' | logger -u /var/run/test -t vorn-burst || fail "logger failed"
"$script" stop || fail "stop after the burst"
for _ in $(seq 250); do
    [ "$(grep -c '^burst ' "$work/tcp.log")" -lt 50000 ] || break
    sleep 0.02
done
got=$(grep -c '^burst ' "$work/tcp.log") || :
[ "$got" = 50000 ] || fail "$got of 50000 messages reached the server after stop"

# a server that is paused while the stop runs: its kernel acknowledges, but its FIN comes only
# once it runs again; within the stop's 3 s that is delivered, and every message arrives; a server
# that stays paused is not delivered, and the stop says so
for resume_after in 1 never; do
    : >"$work/tcp.log"
    "$script" start || fail "start before the paused server"
    receiver_pid=$(cat "$work/tcp.pid")
    kill -STOP "$receiver_pid"
    seq 200 | sed 's/^/paused /' | logger -u /var/run/test -t vorn-paused || fail "logger failed"
    for _ in $(seq 100); do
        syslog-ng-ctl stats --control="$control" 2>/dev/null |
            grep -q '^dst\.network;d_vorn_internet#0;.*;written;200$' && break
        sleep 0.02
    done
    resumer=""
    if [ "$resume_after" != never ]; then
        { sleep "$resume_after" && kill -CONT "$receiver_pid"; } &
        resumer=$!
    fi
    status=0
    # Not in a command substitution: the test belongs to the process that started it.
    "$script" stop >"$work/stop.out" 2>&1 || status=$?
    out=$(cat "$work/stop.out")
    [ -z "$resumer" ] || wait "$resumer"
    kill -CONT "$receiver_pid"
    if [ "$resume_after" = never ]; then
        [ "$status" = 3 ] || fail "stop with a server that stays paused: exit $status, not 3"
        case "$out" in
        *"not delivered: the server did not close the connection within"*) ;;
        *) fail "stop with a server that stays paused says: $out" ;;
        esac
    else
        [ "$status" = 0 ] || fail "stop while the server is paused for ${resume_after}s: exit $status ($out)"
        for _ in $(seq 250); do
            [ "$(grep -c '^paused ' "$work/tcp.log")" -lt 200 ] || break
            sleep 0.02
        done
        got=$(grep -c '^paused ' "$work/tcp.log") || :
        [ "$got" = 200 ] || fail "$got of 200 written messages reached the server after stop"
    fi
    alive "$(daemon_pid)" && fail "daemon still running after stop"
done

# over TLS the stop goes by the verdict of the script's own certificate check: without one it
# fails the test, and it leaves no verdict behind for the next test
"$receiver" certs "$work"
"$receiver" start "$work" tls tls 127.0.0.1 5142 server
export SYSLOGNG_CLIENT_IP=localhost SYSLOGNG_CLIENT_PORT=5142 SYSLOGNG_CLIENT_SSL=1 \
    SYSLOGNG_CLIENT_CA_FILE_PATH="$work/ca.pem"
for verdict in kept removed; do
    "$script" start || fail "start over TLS"
    logger -u /var/run/test -t vorn-tls "over tls" || fail "logger failed"
    [ "$verdict" = kept ] || rm -f "$state/tls-check"
    status=0
    "$script" stop >"$work/stop.out" 2>&1 || status=$?
    out=$(cat "$work/stop.out")
    if [ "$verdict" = kept ]; then
        { [ "$status" = 0 ] && [ -z "$out" ]; } || fail "stop over TLS: exit $status ($out)"
    else
        [ "$status" = 3 ] || fail "stop over TLS without the check's verdict: exit $status, not 3"
        case "$out" in
        *"not delivered: the server's certificate was not checked"*) ;;
        *) fail "stop over TLS without the check's verdict says: $out" ;;
        esac
    fi
    [ -e "$state/tls-check" ] && fail "stop over TLS left the check's verdict"
done

# the caller's process state changes nothing: with stdin closed, cron's PATH, an extra inherited
# descriptor, SIGPIPE and SIGCHLD ignored with signals blocked, or the lock handed over by its
# caller (held from the start to the stop), a test passes, its message arrives, and the daemon
# holds none of the caller's descriptors (the lock least of all)
export SYSLOGNG_CLIENT_IP=127.0.0.1 SYSLOGNG_CLIENT_PORT=5140 SYSLOGNG_CLIENT_TRANS_MODE=tcp \
    SYSLOGNG_CLIENT_SSL=0 SYSLOGNG_CLIENT_CA_FILE_PATH=""
# shellcheck disable=SC2016 # Python
signals_changed='import os, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_IGN)
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD, signal.SIGTERM, signal.SIGINT,
                                          signal.SIGALRM, signal.SIGPIPE, signal.SIGUSR1})
os.execv(sys.argv[1], sys.argv[1:])'
# in_state HOW COMMAND...: COMMAND as a caller in that state runs it
in_state() {
    local how=$1
    shift
    case "$how" in
    closed_stdin) "$@" <&- ;;
    cron_path) PATH=/usr/bin:/bin "$@" ;;
    extra_fd) "$@" 5>"$work/extra-fd" ;;
    signals) python3 -c "$signals_changed" "$@" ;;
    handed_lock) VORN_TEST_LOCK_FD=9 "$@" ;;
    esac
}
for caller in closed_stdin cron_path extra_fd signals handed_lock; do
    : >"$work/tcp.log"
    if [ "$caller" = handed_lock ]; then
        exec 9>>"$state/lock"
        flock -n 9 || fail "handed_lock: the lock is not free"
    fi
    in_state "$caller" "$script" start >/dev/null 2>&1 || fail "$caller: start"
    daemon=$(daemon_pid)
    alive "$daemon" || fail "$caller: no daemon"
    held=$(find "/proc/$daemon/fd" -mindepth 1 -maxdepth 1 -lname "$work/extra-fd" -o \
        -mindepth 1 -maxdepth 1 -lname "$state/lock" 2>/dev/null) || :
    [ -z "$held" ] || fail "$caller: the daemon holds the caller's descriptors: $held"
    logger -u /var/run/test -t vorn-caller "caller $caller" || fail "logger failed"
    status=0
    in_state "$caller" "$script" stop >"$work/stop.out" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "$caller: stop exit $status ($(cat "$work/stop.out"))"
    for _ in $(seq 100); do
        grep -qx "caller $caller" "$work/tcp.log" && break
        sleep 0.02
    done
    grep -qx "caller $caller" "$work/tcp.log" || fail "$caller: the message did not arrive"
    [ "$caller" != handed_lock ] || exec 9>&-
done

# a caller that handed its lock owns the test until it lets the lock go: one that ends before its
# stop takes the daemon and its files along
# shellcheck disable=SC2016 # expanded by the inner shell
bash -c 'exec 3>>"$1" && flock -n 3 && VORN_TEST_LOCK_FD=3 "$2" start' _ "$state/lock" "$script" ||
    fail "start by a caller that hands its lock"
for _ in $(seq 250); do
    [ -z "$(test_daemon_pids)" ] && [ ! -e "$control" ] && break
    sleep 0.02
done
[ -z "$(test_daemon_pids)" ] || fail "the daemon outlived the caller that owned it: $(test_daemon_pids)"
{ [ -e "$control" ] || [ -e /var/run/test ] || [ -e "$state/daemon" ]; } &&
    fail "the files of a test whose caller ended are left"

# a daemon that hangs (SIGSTOP) cannot tell its counters: not delivered, within the stop's
# bound, and it is gone afterwards
"$script" start || fail "start before the daemon hangs"
hung=$(daemon_pid)
logger -u /var/run/test -t vorn-hung "to a hung daemon" || fail "logger failed"
kill -STOP "$hung"
status=0
timeout -k 1 20 "$script" stop >"$work/stop.out" 2>&1 || status=$?
[ "$status" = 3 ] || fail "stop of a hung daemon: exit $status, not 3 ($(cat "$work/stop.out"))"
grep -q 'not delivered: ' "$work/stop.out" || fail "stop of a hung daemon says: $(cat "$work/stop.out")"
alive "$hung" && fail "the hung daemon still runs after stop"

# UDP to an address without a route: the daemon cannot write the message, and the test fails
SYSLOGNG_CLIENT_IP=192.0.2.1 SYSLOGNG_CLIENT_TRANS_MODE=udp "$script" start ||
    fail "start over UDP to an unreachable address"
logger -u /var/run/test -t vorn-unreachable "nowhere" || fail "logger failed"
status=0
SYSLOGNG_CLIENT_IP=192.0.2.1 SYSLOGNG_CLIENT_TRANS_MODE=udp "$script" stop >"$work/stop.out" 2>&1 ||
    status=$?
[ "$status" = 3 ] || fail "stop over UDP to an unreachable address: exit $status, not 3"
grep -q 'not delivered: syslog-ng did not send the message' "$work/stop.out" ||
    fail "stop over UDP to an unreachable address says: $(cat "$work/stop.out")"

# a name that resolves to IPv6 only is tested over IPv6, over TCP and UDP alike
cp /etc/hosts "$work/hosts"
echo '::1 v6only.vorn.test' >>"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
"$receiver" start "$work" udp6 udp ::1 5143
for row in "tcp 5141 tcp6" "udp 5143 udp6"; do
    read -r transport port name <<<"$row"
    : >"$work/$name.log"
    SYSLOGNG_CLIENT_IP=v6only.vorn.test SYSLOGNG_CLIENT_PORT=$port SYSLOGNG_CLIENT_TRANS_MODE=$transport \
        "$script" start 2>"$work/start.out" || fail "IPv6-only name over $transport: start ($(cat "$work/start.out"))"
    grep -qF "network(\"v6only.vorn.test\" port($port) transport(\"$transport\") ip-protocol(6))" \
        "$state/syslog-ng.conf" 2>/dev/null || fail "IPv6-only name over $transport: not over IPv6"
    logger -u /var/run/test -t vorn-v6 "v6only $transport" || fail "logger failed"
    "$script" stop >"$work/stop.out" 2>&1 || fail "IPv6-only name over $transport: stop ($(cat "$work/stop.out"))"
    for _ in $(seq 100); do
        grep -qx "v6only $transport" "$work/$name.log" && break
        sleep 0.02
    done
    grep -qx "v6only $transport" "$work/$name.log" || fail "IPv6-only name over $transport: nothing arrived"
done
umount /etc/hosts

# a caller that hands over a report descriptor reads the stages and the verdict there, in the
# settings file's keys, each line whole; the reasons still reach stderr
"$receiver" start "$work" udp udp 127.0.0.1 5144
# report_row NAME PORT TRANSPORT EXPECTED: the report of a start, a message and a stop
report_row() {
    local name=$1 port=$2 transport=$3 expected=$4 got
    : >"$work/report"
    SYSLOGNG_CLIENT_PORT=$port SYSLOGNG_CLIENT_TRANS_MODE=$transport VORN_TEST_REPORT_FD=7 \
        "$script" start 7>>"$work/report" 2>/dev/null || :
    logger -u /var/run/test -t vorn-report "report $name" 2>/dev/null || :
    SYSLOGNG_CLIENT_PORT=$port SYSLOGNG_CLIENT_TRANS_MODE=$transport VORN_TEST_REPORT_FD=7 \
        "$script" stop 7>>"$work/report" 2>/dev/null || :
    got=$(cat "$work/report")
    [ "$got" = "$(printf '%b' "$expected")" ] || fail "report of $name: $got"
}
# a stage is told when it begins and when it completes, and only where it applies: UDP
# connects to nothing
report_row tcp 5140 tcp 'stage resolving\ndone resolving\nstage connecting\ndone connecting\ndone sent\ndone confirmed\npass delivered'
report_row udp 5144 udp 'stage resolving\ndone resolving\ndone sent\npass sent'
report_row closed_port 5199 tcp 'stage resolving\ndone resolving\nstage connecting\nfail server_port\tno TCP connection to the server'
report_row bad_port 0 tcp 'fail server_port\tnot a decimal port from 1 to 65535'
"$receiver" stop "$work" udp

if "$script" restart 2>/dev/null; then fail "an unknown command succeeded"; fi

finish
