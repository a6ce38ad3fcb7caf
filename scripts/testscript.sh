#!/bin/bash
# The connection test's daemon: "start" checks the SYSLOGNG_CLIENT_ settings, tries the server
# once itself and then launches a private syslog-ng that forwards what arrives on its source
# socket to it through its one destination; "stop" confirms that the server has what the daemon
# sent over TCP and TLS (exit status 3, "not delivered", when it cannot) and ends the daemon.
#
# syslog-ng counts a message as processed once it entered the destination, delivered or not, so
# a server that refuses the connection or the certificate would still look fine to whoever reads
# that counter. The preflight resolves the host name and, over TCP, connects first, and no daemon
# is launched when it fails; over TLS its handshake with the same CA and host name runs beside the
# daemon, and the stop fails the test when it failed.
#
# The control socket, the source socket and this script's state are fixed paths, so one test runs
# at a time: a test is the span from one caller's "start" to its "stop". A second start waits up
# to test_wait_seconds for the test before it and is then refused (exit status busy_status, one
# user.err line); a test whose caller has gone, or that has run for test_lease_seconds, counts as
# abandoned and is taken over.
set -eu -o pipefail
export LC_ALL=C
# What this script and its daemon make is root's alone, whatever the caller's umask.
umask 077

tag=vorn-testscript
# The common file lies beside the script itself; only a link to the script needs resolving
# (two forks fewer on every start and stop).
here=$0
[ ! -L "$here" ] || here=$(timeout -k 1 5 readlink -f -- "$here")
case "$here" in
*/*) here=${here%/*} ;;
*) here=. ;;
esac
# shellcheck source-path=SCRIPTDIR source=syslogclient-common.sh
. "$here/syslogclient-common.sh"

control_socket=$vorn_test_control_socket
source_socket=$vorn_test_source_socket
destination=$vorn_test_destination
state_dir=$vorn_test_state_dir
config_file=$state_dir/syslog-ng.conf
pid_file=$state_dir/syslog-ng.pid
persist_file=$state_dir/syslog-ng.persist
lock_file=$state_dir/lock
check_file=$state_dir/tls-check
owner_file=$state_dir/owner
# The daemon binds its control socket in a new directory of this name, on the file system of the
# fixed path, so that the finished socket can be renamed into place over whatever another user
# left there.
control_dir_prefix=/tmp/vorn-syslogclient-test.
control_dir=""
preflight_seconds=3
test_wait_seconds=30
test_lease_seconds=60
busy_status=$vorn_test_busy_status

fail() {
    vorn_log_err "$tag" "$1"
    exit 1
}

# remove_path PATH: whatever is there, a directory of another user's too (rm neither follows
# links nor leaves the file system); bounded, since such a tree may be huge.
remove_path() {
    if [ -d "$1" ] && [ ! -L "$1" ]; then
        timeout -k 1 10 rm -rf --one-file-system -- "$1" 2>/dev/null || :
    elif [ -e "$1" ] || [ -L "$1" ]; then
        timeout -k 1 5 rm -f -- "$1" 2>/dev/null || :
    fi
}

remove_directory() {
    if [ -d "$1" ] && [ ! -L "$1" ]; then
        remove_path "$1"
    fi
}

remove_sockets() {
    local path
    # In /tmp anyone may have put something at the control socket's path.
    remove_path "$control_socket"
    for path in "$control_dir_prefix"*; do
        if [ -d "$path" ] && [ ! -L "$path" ] && [ -O "$path" ]; then
            remove_path "$path"
        fi
    done
    if [ -S "$source_socket" ] || [ -L "$source_socket" ]; then
        timeout -k 1 5 rm -f -- "$source_socket"
    fi
}

clear_old_daemon() {
    vorn_end_daemon "$pid_file" 3 || fail "the old test daemon (pid file $pid_file) does not end"
    remove_sockets
    timeout -k 1 5 rm -f -- "$pid_file" "$persist_file" "$persist_file-" "$check_file"
}

# Two scripts may make it at once; either one's directory will do.
make_state_dir() {
    if [ -L "$state_dir" ] || { [ -e "$state_dir" ] && [ ! -d "$state_dir" ]; }; then
        fail "$state_dir is not a directory"
    fi
    [ -d "$state_dir" ] || timeout -k 1 5 mkdir -m 0700 -- "$state_dir" 2>/dev/null ||
        [ -d "$state_dir" ] || fail "cannot make $state_dir"
    timeout -k 1 5 chmod 0700 -- "$state_dir" || fail "cannot make $state_dir private"
}

# proc_field PID N: word N after the command name in /proc/PID/stat (0 the state, 1 the parent,
# 19 the start time), which tells a process from a later one with its pid.
proc_field() {
    local stat fields
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    read -r -a fields <<<"${stat##*) }"
    [ -n "${fields[$2]-}" ] || return 1
    echo "${fields[$2]}"
}

# The process the test belongs to, as "PID STARTTIME": the caller, or the caller of the "sh -c"
# through which system() runs this script.
test_owner() {
    local pid=$PPID args=()
    mapfile -d '' -t args <"/proc/$pid/cmdline" 2>/dev/null || :
    if [ "${args[1]-}" = -c ] && [[ ${args[0]-} == *sh ]]; then
        pid=$(proc_field "$pid" 1) || pid=$PPID
    fi
    echo "$pid $(proc_field "$pid" 19 || echo 0)"
}

# With the lock held: ours, free (no test, or an abandoned one) or held (another caller's).
lease_state() {
    local pid="" start="" claimed=""
    { read -r pid start claimed <"$owner_file"; } 2>/dev/null || :
    case "$pid$start$claimed" in
    '' | *[!0-9]*) echo free ;;
    *)
        if [ "$pid $start" = "$owner" ]; then
            echo ours
        elif [ "$(proc_field "$pid" 19 || :)" != "$start" ] ||
            [ "$((EPOCHSECONDS - claimed))" -ge "$test_lease_seconds" ]; then
            echo free
        else
            echo held
        fi
        ;;
    esac
}

# Opens the lock as fd 8 and takes it, for up to SECONDS.
take_lock() {
    make_state_dir
    exec 8>>"$lock_file" || fail "cannot open $lock_file"
    flock -w "$1" 8
}

# Makes this caller's test the one that runs, waiting for the one before to stop; refused
# (busy_status) after test_wait_seconds. The lock stays held until this script exits.
claim_test() {
    local deadline=$((EPOCHSECONDS + test_wait_seconds)) tries
    owner=$(test_owner)
    take_lock "$test_wait_seconds" || fail "cannot take $lock_file"
    for ((tries = 0; tries < test_wait_seconds * 20; tries++)); do
        if [ "$(lease_state)" != held ]; then
            echo "$owner $EPOCHSECONDS" >"$owner_file" || fail "cannot write $owner_file"
            return 0
        fi
        flock -u 8
        [ "$EPOCHSECONDS" -lt "$deadline" ] || break
        sleep 0.05
        flock -w "$((deadline - EPOCHSECONDS + 1))" 8 || break
    done
    vorn_log_err "$tag" "another connection test is running; this one waited $test_wait_seconds s and is refused"
    exit "$busy_status"
}

# Moves the daemon's control socket from control_dir to the fixed path: a rename replaces a
# file, link or socket there at once, and only a directory, which is removed first, can be in
# the way. Once there it is root's in a sticky directory, and no other user can move it.
place_control_socket() {
    local made=$control_dir/ctl tries
    { [ -S "$made" ] && [ ! -L "$made" ]; } || fail "syslog-ng made no control socket"
    timeout -k 1 5 chmod 0600 -- "$made" || fail "cannot make the control socket private"
    for ((tries = 0; tries < 50; tries++)); do
        if timeout -k 1 5 mv -f -T -- "$made" "$control_socket" 2>/dev/null; then
            timeout -k 1 5 rmdir -- "$control_dir" 2>/dev/null || :
            return 0
        fi
        remove_directory "$control_socket"
    done
    fail "cannot put the control socket at $control_socket"
}

make_control_dir() {
    control_dir=$(timeout -k 1 5 mktemp -d -- "${control_dir_prefix}XXXXXXXX") ||
        fail "cannot make a directory for the control socket in ${control_dir_prefix%/*}"
}

# The server's name or address as the connect tools of the preflight write it.
connect_address() {
    if [ "$server_kind" = ipv6 ]; then
        echo "[$server]:$port"
    else
        echo "$server:$port"
    fi
}

preflight() {
    if [ "$server_kind" = name ] &&
        ! timeout "$preflight_seconds" getent ahosts "$server" >/dev/null 2>&1; then
        fail "SYSLOGNG_CLIENT_IP: the host name does not resolve"
    fi
    case "$transport:$tls" in
    udp:0)
        # Nothing acknowledges a datagram: a name that resolves is all that can be known.
        ;;
    tcp:0)
        # shellcheck disable=SC2016 # expanded by the inner shell
        if ! timeout "$preflight_seconds" bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$server" "$port" \
            >/dev/null 2>&1; then
            fail "SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT: no TCP connection to the server"
        fi
        ;;
    esac
}

# The TLS check: a handshake with the same CA and name checks as the daemon's, which prints why
# it failed, or nothing. It runs beside the daemon rather than before it, since its two round
# trips would otherwise add to every test; the daemon verifies the same CA and name itself and
# sends nothing to a server that fails them, so only the reason is waited for, by the stop.
tls_check() {
    local check=(-verify_hostname "$server" -servername "$server") answer
    [ "$server_kind" = name ] || check=(-verify_ip "$server")
    if answer=$(timeout "$preflight_seconds" openssl s_client -connect "$(connect_address)" \
        -CAfile "$ca_path" -verify_return_error "${check[@]}" \
        -brief </dev/null 2>&1 | timeout -k 1 5 head -c 65536); then
        return 0
    fi
    case "$answer" in
    *"hostname mismatch"* | *"IP address mismatch"*)
        echo "SYSLOGNG_CLIENT_IP: the server's certificate is not issued for this host name or address"
        ;;
    *"verify error"*)
        echo "SYSLOGNG_CLIENT_CA_FILE_PATH: the server's certificate is not trusted by this CA file"
        ;;
    *)
        echo "SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT: no TLS session with the server"
        ;;
    esac
}

# Starts tls_check in the background. Its verdict, "ok" or the reason, becomes the first line of
# check_file; until then the check holds an exclusive lock on the file, taken before it forks so
# that the stop cannot read the file too early.
start_tls_check() {
    timeout -k 1 5 rm -f -- "$check_file"
    exec 6>"$check_file" || fail "cannot write $check_file"
    flock -x 6 || fail "cannot lock $check_file"
    {
        reason=$(tls_check 6>&-) || :
        echo "${reason:-ok}" >&6
    } </dev/null >/dev/null 2>&1 8>&- &
    exec 6>&-
}

write_config() {
    local options=""
    [ "$server_kind" = ipv6 ] && options+=" ip-protocol(6)"
    if [ "$tls" = 1 ]; then
        options+=" transport(\"tls\") tls(ca-file(\"$ca_path\") peer-verify(required-trusted))"
    else
        options+=" transport(\"$transport\")"
    fi
    if ! timeout -k 1 5 cat >"$config_file" <<EOF; then
@version: 3.38
source s_vorn_test { unix-stream("$source_socket" perm(0600)); };
destination $destination { network("$server" port($port)$options); };
log { source(s_vorn_test); destination($destination); };
EOF
        fail "cannot write $config_file"
    fi
}

start() {
    server=${SYSLOGNG_CLIENT_IP-}
    port=${SYSLOGNG_CLIENT_PORT-}
    transport=${SYSLOGNG_CLIENT_TRANS_MODE-}
    tls=${SYSLOGNG_CLIENT_SSL-}
    ca_path=${SYSLOGNG_CLIENT_CA_FILE_PATH-}
    # Also a refused or failing test holds the lock until its stop: its caller still looks for a
    # control socket, and must not find the next test's.
    claim_test
    if ! vorn_check_client_settings "$tag" "$server" "$port" "$transport" "$tls" "$ca_path"; then
        # A daemon left over from an earlier test must not answer for these settings.
        clear_old_daemon
        exit 1
    fi
    server_kind=$(vorn_server_kind "$server")

    clear_old_daemon
    preflight
    write_config
    make_control_dir
    # The daemon must not hold the lock: the next test is let in by this test's stop.
    timeout -k 1 10 syslog-ng --process-mode=background -f "$config_file" \
        --control="$control_dir/ctl" --pidfile="$pid_file" --persist-file="$persist_file" \
        >/dev/null 2>&1 8>&- || fail "syslog-ng did not start with the test configuration (exit status $?)"
    # Once the daemon runs, its connection to the server has been opened, so the check's is the
    # server's second one, whichever of them the server takes.
    [ "$tls" != 1 ] || start_tls_check
    place_control_socket
}

# Whether the daemon holds nothing it still has to send, by its own counters: no client is
# connected to the source (whose socket the caller has removed, so none can come), every message
# the source took entered the destination, and the destination has written or dropped every one
# of them with nothing queued. Leaves the source's count in taken and the dropped ones in dropped.
# "written" only means the transport took the message: over TLS that happens before the
# handshake, so it says nothing about the wire.
destination_idle() {
    local stats name id type number entered="" seen=0
    local processed=0 written=0 queued=0 connections=""
    taken="" dropped=0
    [ -S "$control_socket" ] || return 1
    stats=$(timeout 2 syslog-ng-ctl stats --control="$control_socket" 2>/dev/null) || return 1
    while IFS=';' read -r name id _ _ type number; do
        case "$number" in
        '' | *[!0-9]*) continue ;;
        esac
        case "$name;$id;$type" in
        "source;s_vorn_test;processed") taken=$number ;;
        "destination;$destination;processed") entered=$number ;;
        "src.unix-stream;s_vorn_test;connections") connections=$number ;;
        "dst."*";$destination#"*";processed") processed=$((processed + number)) seen=1 ;;
        "dst."*";$destination#"*";written") written=$((written + number)) ;;
        "dst."*";$destination#"*";dropped") dropped=$((dropped + number)) ;;
        "dst."*";$destination#"*";queued") queued=$((queued + number)) ;;
        esac
    done <<<"$stats"
    [ "$seen" = 1 ] && [ "$connections" = 0 ] && [ -n "$taken" ] && [ "$taken" = "$entered" ] &&
        [ "$processed" = "$entered" ] && [ "$queued" = 0 ] &&
        [ "$((written + dropped))" = "$processed" ]
}

# How long the stop may take to confirm that the server has what the daemon wrote: at most this
# many seconds from the start of the stop, beyond which the test counts as not delivered.
delivery_seconds=3
python=/usr/bin/python3

# The closer, in Python for pidfd_getfd(2) and TCP_INFO: it takes a copy of the daemon's
# connection to the server, waits until the daemon's writes are all on the wire (over TLS the
# handshake done and the record after it sent), SIGKILLs the daemon so that it cannot shut the
# connection down itself (syslog-ng shuts it down for reading and writing, which turns every byte
# the server still sends, TLS session tickets or its close_notify, into a reset), then closes the
# connection in order: everything acknowledged, our FIN, everything the server sends read up to
# its FIN, no reset. Arguments: daemon pid, server port, tls 0|1, milliseconds left, the whole
# deadline in seconds (for the reasons). Exit 0 delivered; 3 not delivered, the reason on stdout.
# shellcheck disable=SC2016 # Python, not shell
closer='
# _socket and no signal module: socket and signal bring enum, a third of the start-up time.
import _socket as socket, ctypes, fcntl, os, select, struct, sys, termios, time
pid, port, tls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
seconds, deadline = int(sys.argv[4]) / 1000, sys.argv[5]
end = time.monotonic() + seconds
step = 0.001

def not_delivered(reason):
    print(reason)
    sys.exit(3)

def outq(s):
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, bytes(4)))[0]

def tcp_info(s):
    b = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
    # state, bytes received, data segments out, bytes sent (linux/tcp.h)
    return b[0], struct.unpack_from("Q", b, 128)[0], struct.unpack_from("I", b, 156)[0], \
        struct.unpack_from("Q", b, 200)[0]

try:
    pidfd = os.pidfd_open(pid)
except OSError:
    not_delivered("the test daemon ended before its message was confirmed")
getfd = ctypes.CDLL(None, use_errno=True).syscall
conn = None
try:
    names = os.listdir("/proc/%d/fd" % pid)
except OSError:
    names = []
for name in names:
    try:
        if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
            continue
    except OSError:
        continue
    fd = getfd(438, pidfd, int(name), 0)
    if fd < 0:
        not_delivered("cannot take over the test daemon\x27s connection: %s"
                      % os.strerror(ctypes.get_errno()))
    s = socket.socket(fileno=fd)
    try:
        if s.type & 0xf == socket.SOCK_STREAM and s.family in (socket.AF_INET, socket.AF_INET6) \
                and s.getpeername()[1] == port:
            conn = s
            break
    except OSError:
        pass
    s.close()
if conn is None:
    not_delivered("the test daemon has no connection to the server")

# A TLS client sends its hello, then its Finished, then the record, each a write of its own; the
# record follows the Finished at once, and over TLS 1.2 only after the server\x27s Finished.
while True:
    state, received, segments, sent = tcp_info(conn)
    if state not in (1, 8) or conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
        not_delivered("the server reset the connection")
    if sent > 0 and outq(conn) == 0 and (not tls or (received > 0 and segments >= 3)):
        break
    if time.monotonic() >= end:
        if tls and (received == 0 or segments < 3):
            not_delivered("the TLS handshake did not finish within %s s" % deadline)
        not_delivered("the server did not acknowledge the message within %s s" % deadline)
    time.sleep(step)

os.kill(pid, 9)
# The pidfd turns readable once the daemon has gone.
select.select([pidfd], [], [], max(0, end - time.monotonic()))

# The copy is now the only one: nothing the daemon does can touch the connection any more.
conn.setblocking(False)
shut = eof = False
while not (shut and eof):
    if not shut and outq(conn) == 0:
        conn.shutdown(socket.SHUT_WR)
        shut = True
        continue
    left = end - time.monotonic()
    if left <= 0:
        if not shut:
            not_delivered("the server did not acknowledge the message within %s s" % deadline)
        not_delivered("the server did not close the connection within %s s" % deadline)
    if eof:
        # The server closed first; what is still unacknowledged needs its time.
        time.sleep(step)
        continue
    readable = select.select([conn], [], [], min(left, step if not shut else left))[0]
    if not readable:
        continue
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                eof = True
                break
    except BlockingIOError:
        pass
    except OSError:
        not_delivered("the server reset the connection")
# The FIN is acknowledged once the state has left FIN-WAIT-1, CLOSING and LAST-ACK.
while tcp_info(conn)[0] in (4, 9, 11):
    if time.monotonic() >= end:
        not_delivered("the server did not close the connection within %s s" % deadline)
    time.sleep(step)
if conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
    not_delivered("the server reset the connection")
conn.close()
'

# The transport ("udp", "tcp" or "tls") and port that start wrote into the configuration, into
# transport and port.
configured_destination() {
    local line
    transport="" port=""
    [ -f "$config_file" ] || return 1
    while IFS= read -r line; do
        case "$line" in
        "destination $destination "*) break ;;
        esac
        line=""
    done <"$config_file"
    [ -n "$line" ] || return 1
    case "$line" in
    *'transport("tls")'*) transport=tls ;;
    *'transport("udp")'*) transport=udp ;;
    *) transport=tcp ;;
    esac
    port=${line#* port(}
    port=${port%%)*}
    vorn_is_port "$port"
}

# tls_verdict WAIT: the TLS check's reason into check_reason, empty when it passed. With WAIT 0
# only a check that has finished counts (status 1 otherwise); else it waits for the check, which
# is bounded by preflight_seconds, and one that gave no verdict fails the test.
tls_verdict() {
    local line=""
    check_reason=""
    if [ "$1" != 0 ]; then
        if ! { exec 7<"$check_file"; } 2>/dev/null; then
            check_reason="not delivered: the server's certificate was not checked"
            return 0
        fi
        flock -s -w "$((preflight_seconds + 2))" 7 || :
        exec 7<&-
    fi
    if ! { IFS= read -r line <"$check_file"; } 2>/dev/null; then
        [ "$1" != 0 ] || return 1
        check_reason="not delivered: the check of the server's certificate did not finish"
    elif [ "$line" != ok ]; then
        check_reason=$line
    fi
}

# stop: over TCP and TLS, exit 3 ("not delivered") with one line to the system log when it
# cannot confirm, within delivery_seconds, that the server has every message the daemon took,
# or, over TLS, when the TLS check failed (its reason is that line); over UDP a message that
# left is all there is to know.
stop() {
    local reason="" began tries left now idle tls_flag=0 checked=0
    check_reason=""
    now=${EPOCHREALTIME/[.,]/}
    began=$((now / 1000))
    # No client can connect any more; whatever one sent before is in the counters below.
    if [ -S "$source_socket" ] || [ -L "$source_socket" ]; then
        timeout -k 1 5 rm -f -- "$source_socket"
    fi
    if ! vorn_own_daemon_pid "$pid_file" >/dev/null; then
        # A pidfile whose daemon has gone: it died with what it had taken.
        if [ -f "$pid_file" ] && configured_destination && [ "$transport" != udp ]; then
            reason="the test daemon ended before its message was confirmed"
            # Also so that the check does not outlive the test.
            [ "$transport" != tls ] || tls_verdict 1
        fi
        finish_stop "$reason"
    fi
    configured_destination || transport=tcp port=0

    taken="" dropped=0 idle=0
    for ((tries = 0; tries < delivery_seconds * 200; tries++)); do
        destination_idle && idle=1 && break
        [ -S "$control_socket" ] || break
        # A server that failed the TLS check gets nothing from the daemon either.
        if [ "$transport" = tls ] && tls_verdict 0; then
            checked=1
            [ -z "$check_reason" ] || break
        fi
        now=${EPOCHREALTIME/[.,]/}
        [ "$((now / 1000 - began))" -lt "$((delivery_seconds * 1000))" ] || break
        sleep 0.005
    done
    if [ -n "$check_reason" ]; then
        vorn_end_daemon "$pid_file" 1 KILL || fail "the test daemon (pid file $pid_file) does not end"
        finish_stop ""
    fi
    if [ "$transport" = udp ] || [ "${taken:-0}" = 0 ]; then
        # Nothing to confirm: a datagram cannot be, and a daemon that took nothing sent nothing.
        # After SIGTERM syslog-ng still flushes its queues, so SIGKILL only when they are empty.
        if [ "$idle" = 1 ]; then
            vorn_end_daemon "$pid_file" 3 KILL || fail "the test daemon (pid file $pid_file) does not end"
        else
            vorn_end_daemon "$pid_file" 3 || fail "the test daemon (pid file $pid_file) does not end"
        fi
        [ "$transport" != tls ] || [ "$checked" = 1 ] || tls_verdict 1
        finish_stop ""
    fi
    if [ "$dropped" != 0 ]; then
        reason="syslog-ng dropped $dropped message(s)"
    elif [ ! -x "$python" ]; then
        reason="$python is missing, so delivery cannot be confirmed"
    else
        now=${EPOCHREALTIME/[.,]/}
        left=$((delivery_seconds * 1000 - (now / 1000 - began)))
        [ "$left" -gt 0 ] || left=0
        [ "$transport" != tls ] || tls_flag=1
        if ! reason=$(timeout -k 1 "$((delivery_seconds + 2))" "$python" -I -S -c "$closer" \
            "$vorn_pid" "$port" "$tls_flag" "$left" "$delivery_seconds" 2>&1); then
            reason=${reason:-"the delivery check failed"}
        else
            reason=""
        fi
    fi
    vorn_end_daemon "$pid_file" 1 KILL || fail "the test daemon (pid file $pid_file) does not end"
    # The check started with the daemon and has had the whole test: it is done by now.
    [ "$transport" != tls ] || [ "$checked" = 1 ] || tls_verdict 1
    finish_stop "$reason"
}

# finish_stop REASON: removes what the daemon left; with a reason, or a failed TLS check, logs
# it (the check's reason is the more telling of the two) and exits 3.
finish_stop() {
    remove_sockets
    timeout -k 1 5 rm -f -- "$pid_file" "$persist_file" "$persist_file-" "$config_file" "$check_file"
    if [ -n "${check_reason-}" ]; then
        vorn_log_err "$tag" "$check_reason"
        exit "$vorn_test_not_delivered_status"
    fi
    if [ -n "$1" ]; then
        vorn_log_err "$tag" "not delivered: $1"
        exit "$vorn_test_not_delivered_status"
    fi
    exit 0
}

# The stop of the test that holds the lock, or of an abandoned one; another caller's stop leaves a
# running test alone (busy_status). The test ends when its daemon is gone.
stop_test() {
    owner=$(test_owner)
    take_lock "$test_wait_seconds" || fail "cannot take $lock_file"
    [ "$(lease_state)" != held ] || exit "$busy_status"
    trap 'vorn_own_daemon_pid "$pid_file" >/dev/null || timeout -k 1 5 rm -f -- "$owner_file"' EXIT
    stop
}

case "${1-}" in
start) start ;;
stop) stop_test ;;
*)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
