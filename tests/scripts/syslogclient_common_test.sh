#!/bin/bash
# The log function that syslogclient-common.sh keeps for shell callers, under the shell given as
# $1 (sh, bash): one line on stderr and one datagram at user.err on the log socket named by
# VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET, a text made fit for a log line, and no hold or failure
# when nothing listens. The settings checks are the helper's now (tests/shared).
# shellcheck disable=SC2016 # the inner scripts are meant literally
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

shell=$1
scripts=$2
make_work_dir "${TMPDIR:-/tmp}" syslogclient-common-test

# log_err SOCKET TAG TEXT: vorn_log_err under the shell, its stderr in $work/err.
log_err() {
    VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET=$1 "$shell" -c \
        'here=$1; shift; . "$here/syslogclient-common.sh"; vorn_log_err "$@"' _ "$scripts" "$2" \
        "$3" >"$work/out" 2>"$work/err"
}

# Nothing listens: the line still comes out on stderr, and the call succeeds.
log_err "$work/no-listener" vorn-test 'server_port: not a decimal port' ||
    fail "vorn_log_err fails without a listener"
[ "$(cat "$work/err")" = "vorn-test: server_port: not a decimal port" ] ||
    fail "stderr without a listener: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "vorn_log_err wrote on stdout: $(cat "$work/out")"

# A listener gets the line as one datagram at user.err (PRI 11) under the tag.
python3 - "$work/log.sock" "$work/got" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(10)
open(sys.argv[2] + ".ready", "w").close()
open(sys.argv[2], "wb").write(s.recv(65536))
PY
listener=$!
for _ in $(seq 100); do
    [ ! -e "$work/got.ready" ] || break
    sleep 0.05
done
log_err "$work/log.sock" vorn-test 'one line' || fail "vorn_log_err fails with a listener"
wait "$listener" || fail "the listener got nothing"
got=$(cat "$work/got" 2>/dev/null || :)
case "$got" in
'<11>'*'vorn-test'*': one line') ;;
*) fail "datagram: \"$got\"" ;;
esac

# shown TEXT WANT
shown() {
    local got
    got=$("$shell" -c 'here=$1; shift; . "$here/syslogclient-common.sh"; vorn_shown "$1"' _ \
        "$scripts" "$1")
    [ "$got" = "$2" ] || fail "vorn_shown \"$1\": want \"$2\", got \"$got\""
}
shown 'b$o`gus' 'b?o?gus'
shown 'local0.err-x_y' 'local0.err-x_y'
shown "$(printf 'a\tb')" 'a?b'

finish
