#!/bin/bash
# The settings checks of syslogclient-common.sh, under the shell given as $1 (sh, bash): the log
# line each refusal writes, and the daemon's names that a filter list gives. Which values pass
# at all is the shared table's (tests/shared).
# shellcheck disable=SC2016 # the payloads and inner scripts are meant literally
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

shell=$1
scripts=$2
make_work_dir "${TMPDIR:-/tmp}" syslogclient-common-test

# check WANT_STATUS WANT_LOG SERVER PORT TRANSPORT TLS CA: no system log here, so logger fails;
# the refusal must still come out, on stderr, as the lines given.
check() {
    local want_status=$1 want_log=$2 status=0
    shift 2
    VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET="$work/no-listener" "$shell" -c \
        'here=$1; shift; . "$here/syslogclient-common.sh"; vorn_check_client_settings vorn-test "$@"' \
        _ "$scripts" "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" != "$want_status" ] || [ "$(cat "$work/err")" != "$want_log" ] ||
        [ -s "$work/out" ]; then
        fail "settings $*: want $want_status \"$want_log\", got $status \"$(cat "$work/err" "$work/out")\""
    fi
}

touch "$work/ca.pem"
# one byte more than the cap; sparse, so it costs no disk
truncate -s 1048577 "$work/big.pem"
check 0 "" 192.0.2.1 514 udp 0 ""
check 0 "" log.example.com 6514 tcp 1 "$work/ca.pem"
check 0 "" log.example.com 514 tcp 0 'ignored without TLS: "$(x)'
check 1 "vorn-test: SYSLOGNG_CLIENT_IP refused: the server is empty" "" 514 udp 0 ""
check 1 "vorn-test: SYSLOGNG_CLIENT_SSL refused: TLS over udp is not possible" \
    192.0.2.1 514 udp 1 "$work/ca.pem"
check 1 "vorn-test: SYSLOGNG_CLIENT_CA_FILE_PATH refused: no readable file there" \
    192.0.2.1 514 tcp 1 "$work/missing.pem"
check 1 "vorn-test: SYSLOGNG_CLIENT_CA_FILE_PATH refused: larger than 1048576 bytes" \
    192.0.2.1 514 tcp 1 "$work/big.pem"
check 1 "vorn-test: SYSLOGNG_CLIENT_TRANS_MODE refused: neither udp nor tcp
vorn-test: SYSLOGNG_CLIENT_SSL refused: neither 0 nor 1" 192.0.2.1 514 UDP 2 ""
check 1 "vorn-test: SYSLOGNG_CLIENT_IP refused: not an IPv4 address, IPv6 address or host name
vorn-test: SYSLOGNG_CLIENT_PORT refused: not a decimal port from 1 to 65535
vorn-test: SYSLOGNG_CLIENT_CA_FILE_PATH refused: not an absolute path of letters, digits and . _ - + /" \
    'x"); program("id' 0 tcp 1 'ca.pem"'

# names KIND LIST WANT: what vorn_filter_names prints for LIST, and whether it passed.
names() {
    local got status=0
    got=$("$shell" -c 'here=$1; shift; . "$here/syslogclient-common.sh"; vorn_filter_names "$@"' \
        _ "$scripts" "$1" "$2" 2>&1) || status=$?
    [ "$status:$got" = "$3" ] || fail "filter names $1 \"${2:0:60}\": want $3, got $status:$got"
}

names facility "Security, KERN,,local7" "0:auth, kern, local7"
names facility "" "0:"
names severity "warn,error , PANIC,info" "0:warning, err, emerg, info"
names facility "auth,b\$o\`gus" '1:unknown name "b?o?gus"'
names severity "err,crit," "0:err, crit"
names severity "$(printf 'err,%04100d' 0)" "1:longer than 4094 bytes"

finish
