#!/bin/sh
# The connection test's daemon: "start" checks the SYSLOGNG_CLIENT_ settings, tries the server
# and launches a private syslog-ng that forwards what arrives on its source socket to the
# server; "stop" confirms that the server has what the daemon sent (exit status 3, "not
# delivered", when it cannot) and ends the daemon. One test runs at a time (exit status 4, busy,
# after test_wait_seconds). The helper beside this script decides all of it.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
test_wait_seconds=30

here=$0
[ ! -L "$here" ] || here=$(readlink -f -- "$here")
case "$here" in
*/*) here=${here%/*} ;;
*) here=. ;;
esac

case "${1-}" in
start | stop) exec "$here/vornsyslogclient-helper" test "$1" --wait="$test_wait_seconds" ;;
*)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
