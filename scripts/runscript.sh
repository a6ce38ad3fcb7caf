#!/bin/bash
# The forwarding service: a private syslog-ng that takes the host's local log socket and sends
# what passes the saved filters to the saved server. A logger that already listened at the log
# socket keeps getting every message while the forwarder runs, and gets its path back when the
# forwarder ends.
#   runscript.sh start     make the forwarder match the settings file (off: none runs)
#   runscript.sh stop      end the forwarder and give the log socket back
#   runscript.sh restart   apply the settings file again, even when they did not change
#   runscript.sh status    one line on the forwarder; exit 0 running, 3 not running
#
# Where things are, all fixed texts (syslogclient-facts.sh) unless the defaults file moves them:
#   defaults file  $VORN_SYSLOGCLIENT_DEFAULTS, else vorn_defaults_file; only the lines
#                  VORN_SYSLOGCLIENT_SETTINGS=PATH, VORN_SYSLOGCLIENT_LOG_SOCKET=PATH and
#                  VORN_SYSLOGCLIENT_DISK_BUFFER_SIZE=BYTES and VORN_SYSLOGCLIENT_QUEUE_DIR=PATH
#                  are read
#   settings file  vorn_settings_file, read by the library itself (through the helper)
#   log socket     /dev/log
#   run state      vorn_forward_state_dir (config, pidfile, control socket, what the log socket was)
#   queue          /var/lib/vorn-syslogclient (disk buffer and persist file: they outlive a reboot)
#
# Nothing of the new settings touches a running forwarder until the new configuration has been
# built and checked by syslog-ng itself. A running forwarder takes a change by reloading, which
# keeps its log socket and its queue; one that fails to come up with new settings is replaced by
# the old configuration again.
set -eu -o pipefail
shopt -s inherit_errexit
export LC_ALL=C
# Configs, sockets and state are root's alone, whatever the caller's umask.
umask 077

tag=vorn-syslogclient
here=$(timeout -k 1 5 dirname "$(timeout -k 1 5 readlink -f "$0")")
# shellcheck source-path=SCRIPTDIR source=syslogclient-common.sh
. "$here/syslogclient-common.sh"
helper=$here/vornsyslogclient-helper

defaults_file=${VORN_SYSLOGCLIENT_DEFAULTS:-$vorn_defaults_file}
settings_file=$vorn_settings_file
log_socket=/dev/log
# 64 MiB holds some 200,000 messages of average size: hours of a busy host's log.
disk_buffer_size=67108864
smallest_disk_buffer=1048576
run_dir=$vorn_forward_state_dir
queue_dir=/var/lib/vorn-syslogclient
config_file=$run_dir/forward.conf
new_config_file=$run_dir/forward.conf.new
old_config_file=$run_dir/forward.conf.old
pid_file=$run_dir/forward.pid
holder_pid_file=$run_dir/holder.pid
control_socket=$run_dir/forward.ctl
info_file=$run_dir/forward.info
lock_file=$run_dir/lock
# What the log socket's path was before the forwarder took it, and the name the old logger is
# reached by meanwhile.
taken_file=$run_dir/log-socket.taken
host_log=$run_dir/host-log
# A unix socket's path must fit sockaddr_un.sun_path with its terminator.
longest_socket_path=107

fail() {
    vorn_log_err "$tag" "$1"
    exit 1
}

cleanup() {
    timeout -k 1 5 rm -f -- "$new_config_file"
}

# The defaults file is read, never sourced: only the known keys, each KEY=VALUE with the value
# optionally in double or single quotes; comments, blank and other lines are skipped.
read_defaults() {
    local line key value
    [ -e "$defaults_file" ] || return 0
    { [ -f "$defaults_file" ] && [ -r "$defaults_file" ]; } ||
        fail "defaults file $defaults_file is not a readable file"
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        [[ $line =~ ^[[:blank:]]*(VORN_SYSLOGCLIENT_[A-Z_]+)=(.*)$ ]] || continue
        key=${BASH_REMATCH[1]}
        value=${BASH_REMATCH[2]}
        if [[ $value =~ ^\"(.*)\"$ ]] || [[ $value =~ ^\'(.*)\'$ ]]; then
            value=${BASH_REMATCH[1]}
        fi
        case "$key" in
        VORN_SYSLOGCLIENT_SETTINGS | VORN_SYSLOGCLIENT_LOG_SOCKET | VORN_SYSLOGCLIENT_QUEUE_DIR)
            vorn_is_safe_path "$value" ||
                fail "defaults file $defaults_file: $key is not an absolute path of letters, digits and . _ - + /"
            ;;
        VORN_SYSLOGCLIENT_DISK_BUFFER_SIZE)
            if ! [[ $value =~ ^[1-9][0-9]{0,14}$ ]] || [ "$value" -lt "$smallest_disk_buffer" ]; then
                fail "defaults file $defaults_file: $key is not a number of bytes of at least $smallest_disk_buffer"
            fi
            ;;
        esac
        case "$key" in
        VORN_SYSLOGCLIENT_SETTINGS) settings_file=$value ;;
        VORN_SYSLOGCLIENT_LOG_SOCKET) log_socket=$value ;;
        VORN_SYSLOGCLIENT_DISK_BUFFER_SIZE) disk_buffer_size=$value ;;
        VORN_SYSLOGCLIENT_QUEUE_DIR) queue_dir=$value ;;
        esac
    done <"$defaults_file"
    [ "${#log_socket}" -le "$longest_socket_path" ] ||
        fail "defaults file $defaults_file: VORN_SYSLOGCLIENT_LOG_SOCKET is longer than $longest_socket_path bytes"
}

# The settings as the library's SettingLoad reads them, printed by the helper one KEY=VALUE a
# line; a file the library cannot load starts nothing. Nothing of the file is ever executed.
declare -A setting=()
read_settings() {
    local text line
    { [ -f "$settings_file" ] && [ -r "$settings_file" ]; } ||
        fail "settings file $settings_file is missing or not readable"
    [ -x "$helper" ] || fail "$helper is missing"
    text=$(timeout -k 1 5 "$helper" settings "$settings_file" 2>/dev/null) ||
        fail "settings file $settings_file does not load: a setting is missing or unreadable"
    while IFS= read -r line; do
        setting[${line%%=*}]=${line#*=}
    done <<<"$text"
}

# filter_names KEY KIND: the list of KEY as syslog-ng names. An alias is mapped, never passed on:
# syslog-ng would take "security" as facility 13, not as auth.
filter_names() {
    local names
    names=$(vorn_filter_names "$2" "${setting[$1]}") || fail "$1 refused: $names"
    printf '%s' "$names"
}

# The checked settings, set by prepare.
server="" port="" trans="" tls="" ca="" facilities="" severities=""

# Writes the forwarder's configuration for the checked settings to new_config_file. RELAY is the
# socket type of the logger that listened at the log socket before (dgram or stream), empty when
# none did.
write_config() {
    local relay=$1 options filter="" log_filter="" host_path="" queue="" memory
    options="port($port)"
    if [ "$tls" = 1 ]; then
        options+=" transport(\"tls\") tls(ca-file(\"$ca\") peer-verify(required-trusted))"
    else
        options+=" transport(\"$trans\")"
    fi
    if [ "$(vorn_server_kind "$server")" = ipv6 ]; then
        options+=" ip-protocol(6)"
    fi
    # Over TCP and TLS nothing the socket took is lost while the server is away, across restarts
    # and settings changes: the queue is on disk, under one name whatever the server. A reload
    # would otherwise keep the connection to the old server under that name. Messages already on
    # disk are also kept in memory, up to 16 MiB, for sending: a third faster intake.
    if [ "$trans" = tcp ]; then
        memory=$((disk_buffer_size < 16777216 ? disk_buffer_size : 16777216))
        queue=" keep-alive(no) persist-name(\"d_vorn_forward\") disk-buffer(reliable(yes) disk-buf-size($disk_buffer_size) mem-buf-size($memory) dir(\"$queue_dir\"))"
    fi
    if [ -n "$facilities" ]; then
        filter="facility($facilities)"
    fi
    if [ -n "$severities" ]; then
        filter+="${filter:+ and }level($severities)"
    fi
    if [ -n "$filter" ]; then
        filter="filter f_vorn_forward { $filter; };"
        log_filter=" filter(f_vorn_forward);"
    fi
    if [ -n "$relay" ]; then
        # The old logger gets every message as a local sender would have written it, without a
        # host name (a local logger would take it for the program). Flow control: a slow logger
        # slows the senders, as it did before, instead of losing their messages.
        host_path="destination d_vorn_host { unix-$relay(\"$host_log\" template(\"<\${PRI}>\${S_DATE} \${MSGHDR}\${MSG}\")); };
log { source(s_vorn_local); destination(d_vorn_host); flags(flow-control); };"
    fi
    # A sender blocks while the socket's short queue is full, so the reader's pace is that of
    # every program that logs. Asking the kernel who sent each message makes syslog-ng read four
    # files under /proc per message (six times slower); each wake-up takes up to 1,000 messages.
    local source="unix-dgram(\"$log_socket\" perm(0666)"
    if holding; then
        source="systemd-syslog("
    fi
    timeout -k 1 5 cat >"$new_config_file" <<EOF
@version: 3.38
# Made by the forwarding service's run script from $settings_file; rewritten on every start.
# Log socket: $log_socket
options { keep-hostname(yes); chain-hostnames(no); use-dns(no); pass-unix-credentials(no); time-reopen(2); };
source s_vorn_local { $source log-fetch-limit(1000) log-iw-size(10000)); };
$filter
destination d_vorn_forward { network("$server" $options$queue); };
log { source(s_vorn_local);$log_filter destination(d_vorn_forward); };
$host_path
EOF
}

# Reads and checks the settings file; forwarding tells whether it is on.
forwarding=off
prepare() {
    local refused=0
    read_settings
    [ "${setting[$vorn_key_enable]}" = yes ] || return 0
    server=${setting[$vorn_key_addr]}
    port=${setting[$vorn_key_port]}
    trans=${setting[$vorn_key_trans]}
    tls=${setting[$vorn_key_ssl]}
    vorn_check_server_settings "$tag" "$vorn_key_addr" "$server" "$vorn_key_port" "$port" \
        "$vorn_key_trans" "$trans" || refused=1
    if [ "$tls" = 1 ]; then
        ca=${setting[$vorn_key_ca_path]}
    fi
    vorn_check_tls_settings "$tag" "$vorn_key_ssl" "$tls" "$vorn_key_ca_path" "$ca" "$trans" pem ||
        refused=1
    [ "$refused" -eq 0 ] || exit 1
    facilities=$(filter_names "$vorn_key_facfilter" facility) || exit 1
    severities=$(filter_names "$vorn_key_sevfilter" severity) || exit 1
    forwarding=on
}

# build_config RELAY: new_config_file for the checked settings, checked by syslog-ng.
build_config() {
    write_config "$1"
    timeout -k 1 10 syslog-ng --syntax-only -f "$new_config_file" >/dev/null 2>&1 ||
        fail "forwarding not started: syslog-ng refuses the configuration made from $settings_file"
}

# --- The log socket's path: taken from the logger that had it, given back as it was ---

# listening PATH: prints dgram or stream when a logger takes connections there.
listening() {
    [ -x "$helper" ] && timeout -k 1 5 "$helper" listening "$1" 2>/dev/null
}

# What taken_file, which this script alone writes, says, one entry a key; empty when there is
# none.
declare -A taken=()
read_taken() {
    local line
    taken=()
    [ -f "$taken_file" ] || return 0
    while IFS= read -r line; do
        taken[${line%%=*}]=${line#*=}
    done <"$taken_file"
}

# Makes the path free for a forwarder, records how to give it back and prints the socket type
# to relay to. A live socket stays reachable under a second name (a hard link, so the path never
# goes missing: syslog-ng unlinks the old name itself as it binds); a link is kept as its text,
# and the forwarder relays to what it names. A dead socket is no one's and goes.
take_log_socket() {
    local kind=none relay="" aside="" target="" dir base
    rm -f -- "$host_log"
    if [ -L "$log_socket" ]; then
        kind="link"
        target=$(readlink -- "$log_socket")
        [[ $target != *$'\n'* ]] || fail "$log_socket is a link with a line break in its target"
        if relay=$(listening "$log_socket"); then
            ln -s -- "$(readlink -f -- "$log_socket")" "$host_log"
        else
            relay=""
        fi
    elif [ -S "$log_socket" ]; then
        if relay=$(listening "$log_socket"); then
            kind=socket
            dir=$(dirname -- "$log_socket")
            base=$(basename -- "$log_socket")
            aside=$dir/.$base.vorn-syslogclient
            [ "${#aside}" -le "$longest_socket_path" ] ||
                fail "$aside would be longer than $longest_socket_path bytes; the logger at $log_socket is left alone"
            if [ -S "$aside" ] && ! listening "$aside" >/dev/null; then
                rm -f -- "$aside"
            fi
            if [ -e "$aside" ] || [ -L "$aside" ]; then
                fail "$aside is in the way; the logger at $log_socket is left alone"
            fi
            ln -- "$log_socket" "$aside" 2>/dev/null || mv -- "$log_socket" "$aside" ||
                fail "cannot move the logger at $log_socket aside"
            ln -s -- "$aside" "$host_log"
        else
            relay=""
            rm -f -- "$log_socket"
        fi
    elif [ -e "$log_socket" ]; then
        fail "$log_socket is neither a socket nor a link; forwarding not started"
    fi
    printf 'path=%s\nkind=%s\nrelay=%s\naside=%s\ntarget=%s\n' "$log_socket" "$kind" "$relay" \
        "$aside" "$target" >"$taken_file.new"
    mv -f -- "$taken_file.new" "$taken_file"
    echo "$relay"
}

# Puts the path back as it was before the forwarder took it; only while no forwarder runs.
give_back_log_socket() {
    local path kind aside target
    [ -f "$taken_file" ] || return 0
    read_taken
    path=${taken[path]-}
    kind=${taken[kind]-}
    aside=${taken[aside]-}
    target=${taken[target]-}
    case "$kind" in
    socket)
        # No forwarder runs now, so a live socket at the path is a logger's that came up
        # meanwhile: it stays, and a dead one never replaces anything.
        if [ "$path" -ef "$aside" ]; then
            rm -f -- "$aside"
        elif listening "$path" >/dev/null; then
            if [ -S "$aside" ] && ! listening "$aside" >/dev/null; then
                rm -f -- "$aside"
            fi
        elif [ -S "$aside" ] && listening "$aside" >/dev/null; then
            mv -fT -- "$aside" "$path"
        else
            rm -f -- "$aside"
            if [ -S "$path" ]; then
                rm -f -- "$path"
            fi
        fi
        ;;
    link)
        rm -f -- "$path.vorn-syslogclient-link"
        ln -s -- "$target" "$path.vorn-syslogclient-link"
        mv -fT -- "$path.vorn-syslogclient-link" "$path"
        ;;
    *)
        # The forwarder's own socket, dead now; a logger that came up at the path meanwhile stays.
        if [ -S "$path" ] && ! listening "$path" >/dev/null; then
            rm -f -- "$path"
        fi
        ;;
    esac
    rm -f -- "$taken_file" "$host_log"
}

# --- The forwarder process ---

# Where syslog-ng can take a socket handed over as a service manager does, the helper holds the
# log socket and runs syslog-ng on it: what senders got accepted survives a crash of syslog-ng,
# which the helper runs again at once.
holding() {
    [ -d /run/systemd/system ]
}

# A forwarder whose holder is gone is on its way out.
running() {
    vorn_own_daemon_pid "$pid_file" >/dev/null || return 1
    [ ! -f "$holder_pid_file" ] || vorn_own_daemon_pid "$holder_pid_file" >/dev/null
}

# Ends the forwarder; the log socket's path stays as the forwarder had it.
end_forwarder() {
    # The holder passes SIGTERM on and ends after syslog-ng.
    vorn_end_daemon "$holder_pid_file" 6 || fail "the forwarder's holder (pid file $holder_pid_file) does not end"
    timeout -k 1 5 rm -f -- "$holder_pid_file"
    # Up to 5 s after SIGTERM: the forwarder flushes its queue before it goes.
    vorn_end_daemon "$pid_file" 5 || fail "the forwarder (pid file $pid_file) does not end"
    timeout -k 1 5 rm -f -- "$pid_file"
    if [ -S "$control_socket" ]; then
        timeout -k 1 5 rm -f -- "$control_socket"
    fi
}

stop_forwarder() {
    end_forwarder
    give_back_log_socket
    rm -f -- "$info_file"
}

# What status shows of the running forwarder, and where its queue is.
write_info() {
    printf 'server=%s port=%s transport=%s tls=%s\n%s\n' "$server" "$port" "$trans" "$tls" \
        "$queue_dir" >"$info_file"
}

# Launches a forwarder with config_file; fails unless it runs afterwards.
launch_forwarder() {
    local tries socket
    local -a run=(syslog-ng -f "$config_file" --control="$control_socket" --pidfile="$pid_file"
        --persist-file="$queue_dir/forward.persist")
    if holding; then
        # The socket of this configuration: an older one brought back names its own.
        socket=$(sed -n 's/^# Log socket: //p' -- "$config_file") && [ -n "$socket" ] || return 1
        timeout -k 1 10 "$helper" hold --pidfile="$holder_pid_file" "$socket" -- "${run[@]}" -F \
            >/dev/null 2>&1 9>&- || return 1
    else
        timeout -k 1 10 "${run[@]}" --process-mode=background >/dev/null 2>&1 9>&- || return 1
    fi
    for ((tries = 0; tries < 100; tries++)); do
        running && return 0
        sleep 0.02
    done
    return 1
}

# A running forwarder reads the new configuration and keeps its socket and queue; syslog-ng keeps
# the old configuration running when it cannot use the new one.
reload_forwarder() {
    mv -f -- "$config_file" "$old_config_file"
    mv -f -- "$new_config_file" "$config_file"
    if timeout -k 1 10 syslog-ng-ctl reload --control="$control_socket" >/dev/null 2>&1 && running; then
        write_info
        return 0
    fi
    mv -f -- "$old_config_file" "$config_file"
    return 1
}

# Runs a forwarder with the checked settings in place of one that may run (whose log socket is
# given back first, so that its old logger has the path in between); if the new one does not
# come up, the old configuration runs again.
replace_forwarder() {
    local had_old=0 relay
    if running; then
        had_old=1
    fi
    stop_forwarder
    relay=$(take_log_socket) || exit 1
    if ! (build_config "$relay"); then
        give_back_log_socket
        exit 1
    fi
    if [ -f "$config_file" ]; then
        timeout -k 1 5 mv -f -- "$config_file" "$old_config_file"
    fi
    timeout -k 1 5 mv -f -- "$new_config_file" "$config_file"
    if launch_forwarder; then
        write_info
        return 0
    fi
    end_forwarder
    give_back_log_socket
    if [ "$had_old" -eq 1 ]; then
        timeout -k 1 5 mv -f -- "$old_config_file" "$config_file"
        take_log_socket >/dev/null || exit 1
        if launch_forwarder; then
            fail "forwarding with the new settings failed to start; the previous forwarder runs again"
        fi
        end_forwarder
        give_back_log_socket
        fail "forwarding with the new settings failed to start, and the previous forwarder did not come back"
    fi
    fail "forwarding failed to start: syslog-ng did not come up with the configuration from $settings_file"
}

make_dir() {
    if [ -L "$1" ] || { [ -e "$1" ] && [ ! -d "$1" ]; }; then
        fail "$1 is not a directory"
    fi
    # Before the lock: a second run may make it at the same moment, which is as good.
    if ! { [ -d "$1" ] || timeout -k 1 5 mkdir -m 0700 -- "$1" 2>/dev/null || [ -d "$1" ]; } ||
        [ -L "$1" ] || ! timeout -k 1 5 chmod 0700 -- "$1"; then
        fail "cannot make $1"
    fi
}

start() {
    prepare
    if [ "$forwarding" = off ]; then
        stop_forwarder
        return 0
    fi
    read_taken
    if running && [ "${taken[path]-}" = "$log_socket" ]; then
        build_config "${taken[relay]-}"
        # The same configuration already running needs nothing; "restart" always renews it.
        if [ "$1" = start ] && timeout -k 1 5 cmp -s -- "$new_config_file" "$config_file"; then
            return 0
        fi
        reload_forwarder && return 0
    fi
    replace_forwarder
}

# One line from the forwarder's own counters; exit 0 when it runs, 3 when not.
status() {
    local stats fields processed=0 dropped=0 queued=0 disk=0 info file size pid
    if ! pid=$(vorn_own_daemon_pid "$pid_file"); then
        echo "not running"
        exit 3
    fi
    info=$(head -n 1 -- "$info_file" 2>/dev/null) || info="server=? port=? transport=? tls=?"
    queue_dir=$(sed -n 2p -- "$info_file" 2>/dev/null) || queue_dir=/nonexistent
    if stats=$(timeout -k 1 5 syslog-ng-ctl stats --control="$control_socket" 2>/dev/null); then
        while IFS=';' read -r -a fields; do
            if [ "${#fields[@]}" -ne 6 ] || [ "${fields[0]}" != dst.network ] ||
                [[ ${fields[1]} != d_vorn_forward* ]]; then
                continue
            fi
            case "${fields[4]}" in
            processed) processed=${fields[5]} ;;
            dropped) dropped=${fields[5]} ;;
            queued) queued=${fields[5]} ;;
            esac
        done <<<"$stats"
    fi
    for file in "$queue_dir"/*.rqf; do
        [ -f "$file" ] || continue
        size=$(stat -c %s -- "$file") && disk=$((disk + size))
    done
    echo "running pid=$pid $info processed=$processed dropped=$dropped queued=$queued disk=$disk"
}

main() {
    if [ "$#" -ne 1 ]; then
        vorn_log_err "$tag" "usage: $0 start|stop|restart|status"
        exit 2
    fi
    case "$1" in
    start | stop | restart) ;;
    status)
        status
        exit 0
        ;;
    *)
        vorn_log_err "$tag" "unknown command \"$(vorn_shown "$1")\"; use start, stop, restart or status"
        exit 2
        ;;
    esac
    # A broken defaults file must not keep a forwarder from being stopped.
    if [ "$1" != stop ]; then
        read_defaults
    fi
    make_dir "$run_dir"
    make_dir "$queue_dir"
    trap cleanup EXIT
    exec 9>"$lock_file"
    flock -w 30 9 || fail "another run of $0 holds $lock_file"
    case "$1" in
    start | restart) start "$1" ;;
    stop) stop_forwarder ;;
    esac
}

main "$@"
