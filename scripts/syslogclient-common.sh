# shellcheck shell=sh
# Checks of the forwarding client's settings, shared by the scripts that turn them into a
# syslog-ng configuration, and the handling of the private syslog-ng each of them starts. Sourced,
# never run. A value that passes holds only characters that cannot leave a double-quoted syslog-ng
# string or expand inside it. The script that sources it has set here to its own directory, where
# the generated facts lie too.

# shellcheck source-path=SCRIPTDIR/../cmake source=syslogclient-facts.sh.in
. "${here:?}/syslogclient-facts.sh"

vorn_letters_digits='abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'
vorn_hex_digits='0123456789abcdefABCDEF'

# vorn_log_err TAG TEXT: one line to the system log at user.err, also on stderr. A missing or
# stuck log listener must not fail or hold the caller. VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET, when
# set, names another log socket, so tests, the tool and the demo can read these lines without the
# host's log.
vorn_log_err() {
    printf '%s: %s\n' "$1" "$2" >&2
    if [ -n "${VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET:-}" ]; then
        timeout -k 1 2 logger -p user.err -t "$1" -u "$VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET" -- "$2" \
            >/dev/null 2>&1 || :
    else
        timeout -k 1 2 logger -p user.err -t "$1" -- "$2" >/dev/null 2>&1 || :
    fi
}

# vorn_shown TEXT: TEXT fit for a log line, every byte but letters, digits and . _ - as '?'.
vorn_shown() {
    printf '%s' "$1" | timeout -k 1 5 tr -c '[:alnum:]._-' '?'
}

# vorn_is_decimal_octet TEXT: 0 to 255 without leading zeros (a leading zero means octal to the
# resolver).
vorn_is_decimal_octet() {
    case "$1" in
    '' | *[!0123456789]* | 0?*) return 1 ;;
    esac
    [ "${#1}" -le 3 ] && [ "$1" -le 255 ]
}

vorn_is_ipv4() {
    case "$1" in
    *[!0123456789.]* | .* | *. | *..*) return 1 ;;
    esac
    # shellcheck disable=SC2086 # split on the dots on purpose
    (
        IFS=.
        set -f
        set -- $1
        [ "$#" -eq 4 ] || exit 1
        for octet in "$@"; do
            vorn_is_decimal_octet "$octet" || exit 1
        done
    )
}

# vorn_is_ipv6 TEXT: the textual forms of RFC 4291, section 2.2 (no zone index).
vorn_is_ipv6() {
    case "$1" in
    *[!"$vorn_hex_digits":.]* | *:::* | *::*::*) return 1 ;;
    *:*) ;;
    *) return 1 ;;
    esac
    [ "${#1}" -le "$vorn_ipv6_text_max" ] || return 1
    # shellcheck disable=SC2086 # split on the colons on purpose
    (
        address=$1
        compressed=0
        case "$address" in
        *::*) compressed=1 ;;
        esac
        case "$address" in
        :[!:]* | *[!:]: | :) exit 1 ;;
        esac
        groups=0
        IFS=:
        set -f
        set -- $address
        last=""
        for group in "$@"; do
            last=$group
        done
        for group in "$@"; do
            [ -n "$group" ] || continue
            if [ "$group" = "$last" ] && vorn_is_ipv4 "$group"; then
                groups=$((groups + 2))
                continue
            fi
            case "$group" in
            *[!"$vorn_hex_digits"]* | ?????*) exit 1 ;;
            esac
            groups=$((groups + 1))
        done
        # an IPv4 tail may only end the address
        case "$address" in
        *.*:*) exit 1 ;;
        esac
        if [ "$compressed" -eq 1 ]; then
            [ "$groups" -le 7 ]
        else
            [ "$groups" -eq 8 ]
        fi
    )
}

# vorn_is_host_name TEXT: an RFC 1123 host name. A name whose every label is a number (decimal,
# or hexadecimal after 0x) is refused: the resolver may read it as an address (0x7f.1 is
# 127.0.0.1), and an address is written as vorn_is_ipv4 takes it.
vorn_is_host_name() {
    case "$1" in
    '' | *[!"$vorn_letters_digits".-]* | .* | *. | *..*) return 1 ;;
    esac
    [ "${#1}" -le "$vorn_host_name_max" ] || return 1
    # shellcheck disable=SC2086 # split on the dots on purpose
    (
        IFS=.
        set -f
        set -- $1
        numbers=0
        for label in "$@"; do
            [ "${#label}" -le "$vorn_host_label_max" ] || exit 1
            case "$label" in
            -* | *-) exit 1 ;;
            *[!0123456789]*) ;;
            *) numbers=$((numbers + 1)) ;;
            esac
            case "$label" in
            0[xX]*)
                case "${label#??}" in
                *[!"$vorn_hex_digits"]*) ;;
                *) numbers=$((numbers + 1)) ;;
                esac
                ;;
            esac
        done
        [ "$numbers" -lt "$#" ]
    )
}

# vorn_server_kind TEXT: prints ipv4, ipv6 or name for a valid server, fails otherwise.
vorn_server_kind() {
    if vorn_is_ipv4 "$1"; then
        echo ipv4
    elif vorn_is_ipv6 "$1"; then
        echo ipv6
    elif vorn_is_host_name "$1"; then
        echo name
    else
        return 1
    fi
}

# vorn_is_port TEXT: decimal, without leading zeros, in the port range.
vorn_is_port() {
    case "$1" in
    '' | *[!0123456789]* | 0*) return 1 ;;
    esac
    [ "${#1}" -le "${#vorn_port_max}" ] && [ "$1" -ge "$vorn_port_min" ] &&
        [ "$1" -le "$vorn_port_max" ]
}

# vorn_is_word_of WORD LIST: WORD is one of the blank-separated words of LIST.
vorn_is_word_of() {
    case " $2 " in
    *" $1 "*) [ -n "$1" ] ;;
    *) return 1 ;;
    esac
}

vorn_is_transport() {
    case "$1" in
    *[!"$vorn_letters_digits"]*) return 1 ;;
    esac
    vorn_is_word_of "$1" "$vorn_transports"
}

# vorn_is_safe_path TEXT: absolute, of letters, digits and the path punctuation only, and no
# longer than a settings value.
vorn_is_safe_path() {
    case "$1" in
    /*) ;;
    *) return 1 ;;
    esac
    case "$1" in
    *[!"$vorn_letters_digits$vorn_path_punctuation"]*) return 1 ;;
    esac
    [ "${#1}" -le "$vorn_longest_value" ]
}

# vorn_filter_names facility|severity LIST: LIST as the daemon's names, joined by ", ". Items are
# split at commas; blanks around a name and empty items are ignored, names match in any case, and
# an alias gives its name. When an item is not a name, prints why instead and fails.
vorn_filter_names() {
    if [ "${#2}" -gt "$vorn_longest_value" ]; then
        echo "longer than $vorn_longest_value bytes"
        return 1
    fi
    case "$1" in
    facility) set -- "$vorn_facility_names" "$vorn_facility_aliases" "$2" ;;
    severity) set -- "$vorn_severity_names" "$vorn_severity_aliases" "$2" ;;
    *) return 1 ;;
    esac
    # shellcheck disable=SC2086 # split at the commas on purpose
    (
        names=$1
        aliases=$2
        lower=$3
        case "$lower" in
        *[ABCDEFGHIJKLMNOPQRSTUVWXYZ]*)
            # the dot keeps a trailing newline, which is no blank, from being cut off
            if ! lower=$(printf '%s.' "$lower" | timeout -k 1 5 tr '[:upper:]' '[:lower:]'); then
                echo "its names could not be turned to lower case"
                exit 1
            fi
            lower=${lower%.}
            ;;
        esac
        IFS=,
        set -f
        set -- $lower
        joined=""
        for item in "$@"; do
            item=${item#"${item%%[![:blank:]]*}"}
            item=${item%"${item##*[![:blank:]]}"}
            [ -n "$item" ] || continue
            case "$item" in
            *[!"$vorn_letters_digits"]*) name="" ;;
            *) name=$item ;;
            esac
            if ! vorn_is_word_of "$name" "$names"; then
                name=""
                IFS=' '
                for alias in $aliases; do
                    [ "${alias%%=*}" != "$item" ] || name=${alias#*=}
                done
                IFS=,
            fi
            if [ -z "$name" ]; then
                printf 'unknown name "%s"\n' "$(vorn_shown "$item")"
                exit 1
            fi
            joined=${joined:+$joined, }$name
        done
        printf '%s\n' "$joined"
    )
}

# vorn_check_server_settings TAG SERVER_NAME SERVER PORT_NAME PORT TRANSPORT_NAME TRANSPORT: logs
# one line for each value that is refused, under the caller's name for that setting, and fails
# when there was any.
vorn_check_server_settings() {
    vorn_refused=0
    if [ -z "$3" ]; then
        vorn_log_err "$1" "$2 refused: the server is empty"
        vorn_refused=1
    elif ! vorn_server_kind "$3" >/dev/null; then
        vorn_log_err "$1" "$2 refused: not an IPv4 address, IPv6 address or host name"
        vorn_refused=1
    fi
    if ! vorn_is_port "$5"; then
        vorn_log_err "$1" "$4 refused: not a decimal port from $vorn_port_min to $vorn_port_max"
        vorn_refused=1
    fi
    if ! vorn_is_transport "$7"; then
        vorn_log_err "$1" "$6 refused: neither udp nor tcp"
        vorn_refused=1
    fi
    [ "$vorn_refused" -eq 0 ]
}

# vorn_check_tls_settings TAG TLS_NAME TLS CA_NAME CA_PATH TRANSPORT [pem]: the same for the TLS
# switch and, with TLS on, the CA file. With "pem" the file must also hold a PEM certificate
# (when openssl is there to tell): the forwarder's syntax check passes a file without one, and
# only its launch would fail, too late.
vorn_check_tls_settings() {
    vorn_refused=0
    case "$3" in
    0 | 1) ;;
    *)
        vorn_log_err "$1" "$2 refused: neither 0 nor 1"
        vorn_refused=1
        ;;
    esac
    if [ "$3" = 1 ]; then
        if [ "$6" = udp ]; then
            vorn_log_err "$1" "$2 refused: TLS over udp is not possible"
            vorn_refused=1
        fi
        if ! vorn_is_safe_path "$5"; then
            vorn_log_err "$1" "$4 refused: not an absolute path of letters, digits and . _ - + /"
            vorn_refused=1
        elif [ ! -f "$5" ] || [ ! -r "$5" ]; then
            vorn_log_err "$1" "$4 refused: no readable file there"
            vorn_refused=1
        elif ! vorn_ca_bytes=$(timeout -k 1 5 wc -c 2>/dev/null <"$5"); then
            vorn_log_err "$1" "$4 refused: its size cannot be read"
            vorn_refused=1
        elif [ "$vorn_ca_bytes" -gt "$vorn_ca_file_max_bytes" ]; then
            vorn_log_err "$1" "$4 refused: larger than $vorn_ca_file_max_bytes bytes"
            vorn_refused=1
        elif [ "${7-}" = pem ] && command -v openssl >/dev/null &&
            ! timeout -k 1 5 openssl x509 -noout -in "$5" >/dev/null 2>&1; then
            vorn_log_err "$1" "$4 refused: no PEM certificate in that file"
            vorn_refused=1
        fi
    fi
    [ "$vorn_refused" -eq 0 ]
}

# vorn_check_client_settings TAG SERVER PORT TRANSPORT TLS CA_PATH: both checks, under the names
# the connection test's settings have in its environment.
vorn_check_client_settings() {
    vorn_client_refused=0
    vorn_check_server_settings "$1" SYSLOGNG_CLIENT_IP "$2" SYSLOGNG_CLIENT_PORT "$3" \
        SYSLOGNG_CLIENT_TRANS_MODE "$4" || vorn_client_refused=1
    vorn_check_tls_settings "$1" SYSLOGNG_CLIENT_SSL "$5" SYSLOGNG_CLIENT_CA_FILE_PATH "$6" "$4" ||
        vorn_client_refused=1
    [ "$vorn_client_refused" -eq 0 ]
}

# vorn_own_daemon_pid PIDFILE: the pid in PIDFILE when it still names the syslog-ng started with
# that pidfile (a reused pid is left alone); also left in vorn_pid.
vorn_own_daemon_pid() {
    vorn_pid=""
    [ -f "$1" ] || return 1
    { read -r vorn_pid <"$1"; } 2>/dev/null || [ -n "$vorn_pid" ] || return 1
    case "$vorn_pid" in
    '' | *[!0-9]* | ????????????????*) return 1 ;;
    esac
    timeout -k 1 2 grep -qxzF -- "--pidfile=$1" "/proc/$vorn_pid/cmdline" 2>/dev/null || return 1
    echo "$vorn_pid"
}

# vorn_gone PID: no such process, or only its zombie. Builtins only: it runs in every poll.
vorn_gone() {
    { read -r vorn_stat <"/proc/$1/stat"; } 2>/dev/null || return 0
    # the state follows the command name, which may itself hold ") "
    case "${vorn_stat##*) }" in
    Z* | X*) return 0 ;;
    esac
    return 1
}

# vorn_wait_gone PID STEPS: up to STEPS times 5 ms for PID to go.
vorn_wait_gone() {
    vorn_tries=0
    while [ "$vorn_tries" -lt "$2" ]; do
        vorn_gone "$1" && return 0
        sleep 0.005
        vorn_tries=$((vorn_tries + 1))
    done
    return 1
}

# vorn_end_daemon PIDFILE SECONDS [SIGNAL]: ends the syslog-ng of vorn_own_daemon_pid PIDFILE, if
# any: SIGNAL (TERM unless given), up to SECONDS for it to go, then SIGKILL and up to 1 s more.
# Fails when it stays. Only a caller that knows the daemon holds nothing more to send may give
# KILL: after SIGTERM syslog-ng still flushes its queues.
vorn_end_daemon() {
    vorn_own_daemon_pid "$1" >/dev/null || return 0
    kill -"${3:-TERM}" "$vorn_pid" 2>/dev/null || return 0
    vorn_wait_gone "$vorn_pid" "$(($2 * 200))" && return 0
    kill -KILL "$vorn_pid" 2>/dev/null || return 0
    vorn_wait_gone "$vorn_pid" 200
}
