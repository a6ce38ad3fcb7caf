# shellcheck shell=sh
# Checks of the forwarding client's settings, shared by the scripts that turn them into a
# syslog-ng configuration. Sourced, never run. A value that passes holds only characters that
# cannot leave a double-quoted syslog-ng string or expand inside it.

vorn_letters_digits='abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'
vorn_hex_digits='0123456789abcdefABCDEF'

# vorn_log_err TAG TEXT: one line to the system log at user.err, also on stderr. A missing log
# listener must not fail the caller.
vorn_log_err() {
    printf '%s: %s\n' "$1" "$2" >&2
    if [ -n "${VORN_TESTSCRIPT_LOG_SOCKET:-}" ]; then
        logger -p user.err -t "$1" -u "$VORN_TESTSCRIPT_LOG_SOCKET" -- "$2" >/dev/null 2>&1 || :
    else
        logger -p user.err -t "$1" -- "$2" >/dev/null 2>&1 || :
    fi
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
    [ "${#1}" -le 45 ] || return 1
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

# vorn_is_host_name TEXT: an RFC 1123 host name; all-numeric names are left to vorn_is_ipv4.
vorn_is_host_name() {
    case "$1" in
    '' | *[!"$vorn_letters_digits".-]* | .* | *. | *..*) return 1 ;;
    *[!0123456789.]*) ;;
    *) return 1 ;;
    esac
    [ "${#1}" -le 253 ] || return 1
    # shellcheck disable=SC2086 # split on the dots on purpose
    (
        IFS=.
        set -f
        set -- $1
        for label in "$@"; do
            [ "${#label}" -le 63 ] || exit 1
            case "$label" in
            -* | *-) exit 1 ;;
            esac
        done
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

vorn_is_port() {
    case "$1" in
    '' | *[!0123456789]* | 0*) return 1 ;;
    esac
    [ "${#1}" -le 5 ] && [ "$1" -le 65535 ]
}

# vorn_is_safe_path TEXT: absolute, of letters, digits and . _ - + / only.
vorn_is_safe_path() {
    case "$1" in
    /*) ;;
    *) return 1 ;;
    esac
    case "$1" in
    *[!"$vorn_letters_digits"._+/-]*) return 1 ;;
    esac
    [ "${#1}" -le 4096 ]
}

# vorn_check_client_settings TAG SERVER PORT TRANSPORT TLS CA_PATH: logs one line for each value
# that is refused and fails when there was any.
vorn_check_client_settings() {
    vorn_tag=$1
    vorn_refused=0
    if [ -z "$2" ]; then
        vorn_log_err "$vorn_tag" "SYSLOGNG_CLIENT_IP refused: the server is empty"
        vorn_refused=1
    elif ! vorn_server_kind "$2" >/dev/null; then
        vorn_log_err "$vorn_tag" "SYSLOGNG_CLIENT_IP refused: not an IPv4 address, IPv6 address or host name"
        vorn_refused=1
    fi
    if ! vorn_is_port "$3"; then
        vorn_log_err "$vorn_tag" "SYSLOGNG_CLIENT_PORT refused: not a decimal port from 1 to 65535"
        vorn_refused=1
    fi
    case "$4" in
    udp | tcp) ;;
    *)
        vorn_log_err "$vorn_tag" "SYSLOGNG_CLIENT_TRANS_MODE refused: neither udp nor tcp"
        vorn_refused=1
        ;;
    esac
    case "$5" in
    0 | 1) ;;
    *)
        vorn_log_err "$vorn_tag" "SYSLOGNG_CLIENT_SSL refused: neither 0 nor 1"
        vorn_refused=1
        ;;
    esac
    if [ "$5" = 1 ]; then
        if [ "$4" = udp ]; then
            vorn_log_err "$vorn_tag" "SYSLOGNG_CLIENT_SSL refused: TLS over udp is not possible"
            vorn_refused=1
        fi
        if ! vorn_is_safe_path "$6"; then
            vorn_log_err "$vorn_tag" "SYSLOGNG_CLIENT_CA_FILE_PATH refused: not an absolute path of letters, digits and . _ - + /"
            vorn_refused=1
        elif [ ! -f "$6" ] || [ ! -r "$6" ]; then
            vorn_log_err "$vorn_tag" "SYSLOGNG_CLIENT_CA_FILE_PATH refused: no readable file there"
            vorn_refused=1
        fi
    fi
    [ "$vorn_refused" -eq 0 ]
}
