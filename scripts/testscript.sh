#!/bin/bash
# The connection test's daemon: "start" checks the SYSLOGNG_CLIENT_ settings, tries the server
# once itself and then launches a private syslog-ng that forwards what arrives on its source
# socket to it through its one destination; "stop" ends that daemon.
#
# syslog-ng counts a message as processed once it entered the destination, delivered or not, so
# a server that refuses the connection or the certificate would still look fine to whoever reads
# that counter. The preflight tries the same transport, CA and host name first, and no daemon is
# launched when it fails.
set -eu -o pipefail
export LC_ALL=C

tag=vorn-testscript
# The common file lies beside the script itself; only a link to the script needs resolving
# (two forks fewer on every start and stop).
here=$0
[ ! -L "$here" ] || here=$(readlink -f -- "$here")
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
preflight_seconds=3

fail() {
    vorn_log_err "$tag" "$1"
    exit 1
}

remove_sockets() {
    local path
    for path in "$control_socket" "$source_socket"; do
        if [ -S "$path" ] || [ -L "$path" ]; then
            rm -f -- "$path"
        fi
    done
}

clear_old_daemon() {
    vorn_end_daemon "$pid_file" 3 || fail "the old test daemon (pid file $pid_file) does not end"
    remove_sockets
    rm -f -- "$pid_file" "$persist_file" "$persist_file-"
}

make_state_dir() {
    if [ -L "$state_dir" ] || { [ -e "$state_dir" ] && [ ! -d "$state_dir" ]; }; then
        fail "$state_dir is not a directory"
    fi
    [ -d "$state_dir" ] || mkdir -m 0700 -- "$state_dir" || fail "cannot make $state_dir"
    chmod 0700 -- "$state_dir" || fail "cannot make $state_dir private"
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
    tcp:1)
        local check=(-verify_hostname "$server" -servername "$server") answer
        [ "$server_kind" = name ] || check=(-verify_ip "$server")
        if answer=$(timeout "$preflight_seconds" openssl s_client -connect "$(connect_address)" \
            -CAfile "$ca_path" -verify_return_error "${check[@]}" \
            -brief </dev/null 2>&1 | head -c 65536); then
            return 0
        fi
        case "$answer" in
        *"hostname mismatch"* | *"IP address mismatch"*)
            fail "SYSLOGNG_CLIENT_IP: the server's certificate is not issued for this host name or address"
            ;;
        *"verify error"*)
            fail "SYSLOGNG_CLIENT_CA_FILE_PATH: the server's certificate is not trusted by this CA file"
            ;;
        *)
            fail "SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT: no TLS session with the server"
            ;;
        esac
        ;;
    esac
}

write_config() {
    local options=""
    [ "$server_kind" = ipv6 ] && options+=" ip-protocol(6)"
    if [ "$tls" = 1 ]; then
        options+=" transport(\"tls\") tls(ca-file(\"$ca_path\") peer-verify(required-trusted))"
    else
        options+=" transport(\"$transport\")"
    fi
    if ! (umask 077 && cat >"$config_file") <<EOF; then
@version: 3.38
source s_vorn_test { unix-stream("$source_socket"); };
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
    if ! vorn_check_client_settings "$tag" "$server" "$port" "$transport" "$tls" "$ca_path"; then
        # A daemon left over from an earlier test must not answer for these settings.
        clear_old_daemon
        exit 1
    fi
    server_kind=$(vorn_server_kind "$server")

    clear_old_daemon
    preflight
    make_state_dir
    write_config
    syslog-ng --process-mode=background -f "$config_file" --control="$control_socket" \
        --pidfile="$pid_file" --persist-file="$persist_file" >/dev/null 2>&1 ||
        fail "syslog-ng did not start with the test configuration (exit status $?)"
}

# Whether the daemon holds nothing it still has to send, by its own counters: no client is
# connected to the source (whose socket the caller has removed, so none can come), every message
# the source took entered the destination, and the destination has written or dropped every one
# of them with nothing queued. syslog-ng counts a message as written once the kernel has it, and
# the kernel still sends that when the process dies.
destination_idle() {
    local stats name id type number taken="" entered="" seen=0
    local processed=0 written=0 dropped=0 queued=0 connections=""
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

stop() {
    local signal=TERM
    # No client can connect any more; whatever one sent before is in the counters below.
    if [ -S "$source_socket" ] || [ -L "$source_socket" ]; then
        rm -f -- "$source_socket"
    fi
    # SIGTERM costs syslog-ng about 0.1 s to exit; with nothing left to send SIGKILL loses
    # nothing and takes a tenth of that.
    if destination_idle; then
        signal=KILL
    fi
    vorn_end_daemon "$pid_file" 3 "$signal" || fail "the test daemon (pid file $pid_file) does not end"
    remove_sockets
    rm -f -- "$pid_file" "$persist_file" "$persist_file-" "$config_file"
}

case "${1-}" in
start) start ;;
stop) stop ;;
*)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
