#!/bin/bash
# The forwarding service: a private syslog-ng that takes the host's local log socket and sends
# what passes the saved filters to the saved server.
#   runscript.sh start     make the forwarder match the settings file (off: none runs)
#   runscript.sh stop      end the forwarder
#   runscript.sh restart   end it and start it again with the settings file
#
# Where things are, all fixed texts (syslogclient-facts.sh) unless the defaults file moves them:
#   defaults file  $VORN_SYSLOGCLIENT_DEFAULTS, else vorn_defaults_file; only the lines
#                  VORN_SYSLOGCLIENT_SETTINGS=PATH and VORN_SYSLOGCLIENT_LOG_SOCKET=PATH are read
#   settings file  vorn_settings_file
#   log socket     /dev/log
#   own state      vorn_forward_state_dir (config, pidfile, control socket, persist file)
#
# Nothing of the new settings touches a running forwarder until the new configuration has been
# built, checked by syslog-ng itself, and the old one is about to be replaced; a forwarder that
# fails to come up with it is replaced by the old configuration again.
set -eu -o pipefail
shopt -s inherit_errexit
export LC_ALL=C
# Configs, sockets and state are root's alone, whatever the caller's umask.
umask 077

tag=vorn-syslogclient
here=$(timeout -k 1 5 dirname "$(timeout -k 1 5 readlink -f "$0")")
# shellcheck source-path=SCRIPTDIR source=syslogclient-common.sh
. "$here/syslogclient-common.sh"

defaults_file=${VORN_SYSLOGCLIENT_DEFAULTS:-$vorn_defaults_file}
settings_file=$vorn_settings_file
log_socket=/dev/log
state_dir=$vorn_forward_state_dir
config_file=$state_dir/forward.conf
new_config_file=$state_dir/forward.conf.new
old_config_file=$state_dir/forward.conf.old
pid_file=$state_dir/forward.pid
control_socket=$state_dir/forward.ctl
persist_file=$state_dir/forward.persist
lock_file=$state_dir/lock
# A unix socket's path must fit sockaddr_un.sun_path with its terminator.
longest_socket_path=107

fail() {
    vorn_log_err "$tag" "$1"
    exit 1
}

cleanup() {
    timeout -k 1 5 rm -f -- "$new_config_file"
}

# The defaults file is read, never sourced: only the two known keys, each KEY=VALUE with the
# value optionally in double or single quotes; comments, blank and other lines are skipped.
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
        VORN_SYSLOGCLIENT_SETTINGS | VORN_SYSLOGCLIENT_LOG_SOCKET)
            vorn_is_safe_path "$value" ||
                fail "defaults file $defaults_file: $key is not an absolute path of letters, digits and . _ - + /"
            ;;
        esac
        case "$key" in
        VORN_SYSLOGCLIENT_SETTINGS) settings_file=$value ;;
        VORN_SYSLOGCLIENT_LOG_SOCKET) log_socket=$value ;;
        esac
    done <"$defaults_file"
    [ "${#log_socket}" -le "$longest_socket_path" ] ||
        fail "defaults file $defaults_file: VORN_SYSLOGCLIENT_LOG_SOCKET is longer than $longest_socket_path bytes"
}

# Reads the settings file as the host's key/value layer does: a line is KEY="VALUE" with KEY
# everything before its first '=', a trailing CR is ignored, the last such line of a key wins,
# and any other line is skipped. Nothing of the file is ever executed.
declare -A setting=()
read_settings() {
    local line
    { [ -f "$settings_file" ] && [ -r "$settings_file" ]; } ||
        fail "settings file $settings_file is missing or not readable"
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        [[ $line =~ ^([^=]*)=\"(.*)\"$ ]] || continue
        if vorn_is_word_of "${BASH_REMATCH[1]}" "$vorn_keys"; then
            setting[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
        fi
    done <"$settings_file"
}

need_setting() {
    [ -n "${setting[$1]+set}" ] || fail "settings file $settings_file has no $1 line"
}

# filter_names KEY KIND: the list of KEY as syslog-ng names. An alias is mapped, never passed on:
# syslog-ng would take "security" as facility 13, not as auth.
filter_names() {
    local names
    names=$(vorn_filter_names "$2" "${setting[$1]}") || fail "$1 refused: $names"
    printf '%s' "$names"
}

# Writes the forwarder's configuration for the checked settings to new_config_file.
write_config() {
    local server=$1 port=$2 trans=$3 tls=$4 ca=$5 facilities=$6 severities=$7
    local options="port($port)" filter="" log_filter=""
    if [ "$tls" = 1 ]; then
        options+=" transport(\"tls\") tls(ca-file(\"$ca\") peer-verify(required-trusted))"
    else
        options+=" transport(\"$trans\")"
    fi
    if [ "$(vorn_server_kind "$server")" = ipv6 ]; then
        options+=" ip-protocol(6)"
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
    timeout -k 1 5 cat >"$new_config_file" <<EOF
@version: 3.38
# Made by the forwarding service's run script from $settings_file; rewritten on every start.
options { keep-hostname(yes); chain-hostnames(no); };
source s_vorn_local { unix-dgram("$log_socket" perm(0666)); };
$filter
destination d_vorn_forward { network("$server" $options); };
log { source(s_vorn_local);$log_filter destination(d_vorn_forward); };
EOF
}

# Builds and checks new_config_file from the settings file; "off" when forwarding is off.
prepare() {
    local server port trans tls ca="" facilities severities refused=0 key
    read_settings
    need_setting "$vorn_key_enable"
    if [ "${setting[$vorn_key_enable]}" != yes ]; then
        echo off
        return 0
    fi
    for key in "$vorn_key_addr" "$vorn_key_port" "$vorn_key_trans" "$vorn_key_ssl" \
        "$vorn_key_facfilter" "$vorn_key_sevfilter"; do
        need_setting "$key"
    done
    server=${setting[$vorn_key_addr]}
    port=${setting[$vorn_key_port]}
    trans=${setting[$vorn_key_trans]}
    tls=${setting[$vorn_key_ssl]}
    vorn_check_server_settings "$tag" "$vorn_key_addr" "$server" "$vorn_key_port" "$port" \
        "$vorn_key_trans" "$trans" || refused=1
    if [ "$tls" = 1 ]; then
        need_setting "$vorn_key_ca_path"
        ca=${setting[$vorn_key_ca_path]}
    fi
    vorn_check_tls_settings "$tag" "$vorn_key_ssl" "$tls" "$vorn_key_ca_path" "$ca" "$trans" pem ||
        refused=1
    [ "$refused" -eq 0 ] || exit 1
    facilities=$(filter_names "$vorn_key_facfilter" facility) || exit 1
    severities=$(filter_names "$vorn_key_sevfilter" severity) || exit 1
    write_config "$server" "$port" "$trans" "$tls" "$ca" "$facilities" "$severities"
    timeout -k 1 10 syslog-ng --syntax-only -f "$new_config_file" >/dev/null 2>&1 ||
        fail "forwarding not started: syslog-ng refuses the configuration made from $settings_file"
    echo on
}

stop_forwarder() {
    # Up to 5 s after SIGTERM: the forwarder flushes its queue before it goes.
    vorn_end_daemon "$pid_file" 5 || fail "the forwarder (pid file $pid_file) does not end"
    timeout -k 1 5 rm -f -- "$pid_file"
    if [ -S "$control_socket" ]; then
        timeout -k 1 5 rm -f -- "$control_socket"
    fi
}

# Launches a forwarder with config_file; fails unless it runs afterwards.
launch_forwarder() {
    local tries
    timeout -k 1 10 syslog-ng --process-mode=background -f "$config_file" --control="$control_socket" \
        --pidfile="$pid_file" --persist-file="$persist_file" >/dev/null 2>&1 9>&- || return 1
    for ((tries = 0; tries < 100; tries++)); do
        vorn_own_daemon_pid "$pid_file" >/dev/null && return 0
        sleep 0.02
    done
    return 1
}

# Puts new_config_file in place and runs it, in place of a forwarder that may run; if the new one
# does not come up, the old configuration runs again.
replace_forwarder() {
    local had_old=0
    if vorn_own_daemon_pid "$pid_file" >/dev/null; then
        had_old=1
    fi
    stop_forwarder
    if [ -f "$config_file" ]; then
        timeout -k 1 5 mv -f -- "$config_file" "$old_config_file"
    fi
    timeout -k 1 5 mv -f -- "$new_config_file" "$config_file"
    launch_forwarder && return 0
    if [ "$had_old" -eq 1 ]; then
        timeout -k 1 5 mv -f -- "$old_config_file" "$config_file"
        if launch_forwarder; then
            fail "forwarding with the new settings failed to start; the previous forwarder runs again"
        fi
        fail "forwarding with the new settings failed to start, and the previous forwarder did not come back"
    fi
    fail "forwarding failed to start: syslog-ng did not come up with the configuration from $settings_file"
}

make_state_dir() {
    if [ -L "$state_dir" ] || { [ -e "$state_dir" ] && [ ! -d "$state_dir" ]; }; then
        fail "$state_dir is not a directory"
    fi
    if ! { [ -d "$state_dir" ] || timeout -k 1 5 mkdir -m 0700 -- "$state_dir"; } ||
        ! timeout -k 1 5 chmod 0700 -- "$state_dir"; then
        fail "cannot make $state_dir"
    fi
}

start() {
    local state
    state=$(prepare) || exit 1
    if [ "$state" = off ]; then
        stop_forwarder
        return 0
    fi
    # The same configuration already running needs nothing; "restart" always renews it.
    if [ "$1" = start ] && vorn_own_daemon_pid "$pid_file" >/dev/null &&
        timeout -k 1 5 cmp -s -- "$new_config_file" "$config_file"; then
        return 0
    fi
    replace_forwarder
}

main() {
    [ "$#" -eq 1 ] || fail "usage: $0 start|stop|restart"
    case "$1" in
    start | stop | restart) ;;
    *) fail "unknown command \"$(printf '%s' "$1" | timeout -k 1 5 tr -c '[:alnum:]._-' '?')\"; use start, stop or restart" ;;
    esac
    # A broken defaults file must not keep a forwarder from being stopped.
    if [ "$1" != stop ]; then
        read_defaults
    fi
    make_state_dir
    trap cleanup EXIT
    exec 9>"$lock_file"
    flock -w 30 9 || fail "another run of $0 holds $lock_file"
    case "$1" in
    start | restart) start "$1" ;;
    stop) stop_forwarder ;;
    esac
}

main "$@"
