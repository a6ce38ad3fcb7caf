#!/bin/sh
# The settings checks of syslogclient-common.sh, under the shell given as $1 (sh, bash): which
# values pass, and the log line each refusal writes.
# shellcheck disable=SC2016 # the payloads and inner scripts are meant literally
set -eu

shell=$1
common=$2
failures=0
tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT

# expect WANT FUNCTION VALUE: WANT is the printed answer, or "refused".
expect() {
    got=$("$shell" -c '. "$1"; shift; "$@" || echo refused' _ "$common" "$2" "$3" 2>&1) || got="shell failed"
    [ -n "$got" ] || got=ok
    if [ "$got" != "$1" ]; then
        printf 'FAIL %s %s: want %s, got %s\n' "$2" "$3" "$1" "$got"
        failures=$((failures + 1))
    fi
}

for value in 192.0.2.1 0.0.0.0 255.255.255.255; do expect ipv4 vorn_server_kind "$value"; done
for value in ::1 :: fe80::1 2001:db8::ff00:42:8329 1:2:3:4:5:6:7:8 ::ffff:192.0.2.1 1::; do
    expect ipv6 vorn_server_kind "$value"
done
for value in localhost log.example.com a-b.c 1host.example x; do expect name vorn_server_kind "$value"; done
long_label=$(printf '%064d' 0 | tr 0 a)
long_name=$(printf 'abcdefghi.%.0s' $(seq 26))x
for value in "" 256.0.0.1 1.2.3 1.2.3.4.5 010.0.0.1 123 1:2:3:4:5:6:7:8:9 1::2::3 :1 1: \
    1.2.3.4::1 fe80::1%eth0 -a.example a-.example a..b a. .a "$long_label.example" "$long_name" \
    'a"b' "a'b" 'a\b' 'a`b' 'a$b' 'a b' 'a;b' "$(printf 'a\nb')" "$(printf 'a\tb')" 'program(' \
    'é.example'; do
    expect refused vorn_server_kind "$value"
done

for value in 1 514 6514 65535; do expect ok vorn_is_port "$value"; done
for value in "" 0 00 0514 65536 70000 -1 +1 1a " 1" 99999999999999999999; do
    expect refused vorn_is_port "$value"
done

for value in /etc/ssl/certs/ca.pem /a/B-c_d.e+f /; do expect ok vorn_is_safe_path "$value"; done
for value in "" ca.pem ./ca.pem '/a b' '/a"b' "/a'b" '/a`b' '/a$(b)' '/a\b' "$(printf '/a\nb')" \
    "/$(printf '%05000d' 0)"; do
    expect refused vorn_is_safe_path "$value"
done

# check WANT_STATUS WANT_LOG SERVER PORT TRANSPORT TLS CA: no system log here, so logger fails;
# the refusal must still come out, on stderr, as the lines given.
check() {
    want_status=$1 want_log=$2
    shift 2
    status=0
    VORN_TESTSCRIPT_LOG_SOCKET="$tmp/no-listener" "$shell" -c \
        '. "$1"; shift; vorn_check_client_settings vorn-test "$@"' _ "$common" "$@" \
        >"$tmp/out" 2>"$tmp/err" || status=$?
    if [ "$status" != "$want_status" ] || [ "$(cat "$tmp/err")" != "$want_log" ] ||
        [ -s "$tmp/out" ]; then
        printf 'FAIL settings %s: want %s "%s", got %s "%s"\n' "$*" "$want_status" "$want_log" \
            "$status" "$(cat "$tmp/err" "$tmp/out")"
        failures=$((failures + 1))
    fi
}

touch "$tmp/ca.pem"
check 0 "" 192.0.2.1 514 udp 0 ""
check 0 "" log.example.com 6514 tcp 1 "$tmp/ca.pem"
check 0 "" log.example.com 514 tcp 0 'ignored without TLS: "$(x)'
check 1 "vorn-test: SYSLOGNG_CLIENT_IP refused: the server is empty" "" 514 udp 0 ""
check 1 "vorn-test: SYSLOGNG_CLIENT_SSL refused: TLS over udp is not possible" \
    192.0.2.1 514 udp 1 "$tmp/ca.pem"
check 1 "vorn-test: SYSLOGNG_CLIENT_CA_FILE_PATH refused: no readable file there" \
    192.0.2.1 514 tcp 1 "$tmp/missing.pem"
check 1 "vorn-test: SYSLOGNG_CLIENT_TRANS_MODE refused: neither udp nor tcp
vorn-test: SYSLOGNG_CLIENT_SSL refused: neither 0 nor 1" 192.0.2.1 514 UDP 2 ""
check 1 "vorn-test: SYSLOGNG_CLIENT_IP refused: not an IPv4 address, IPv6 address or host name
vorn-test: SYSLOGNG_CLIENT_PORT refused: not a decimal port from 1 to 65535
vorn-test: SYSLOGNG_CLIENT_CA_FILE_PATH refused: not an absolute path of letters, digits and . _ - + /" \
    'x"); program("id' 0 tcp 1 'ca.pem"'

[ "$failures" -eq 0 ] || {
    echo "$failures checks failed"
    exit 1
}
