#!/bin/sh
# What a command creates at the fixed paths inside the sandbox is gone for the host.
set -eu
sandbox=$1
probe=/usr/vorn/syslogclient/scripts/sandbox-probe.$$
status=0
"$sandbox" sh -c "touch '$probe' /run/sandbox-probe.$$ /tmp/sandbox-probe.$$ && test -e /var/run/sandbox-probe.$$" ||
    status=$?
[ "$status" -eq 0 ] || exit "$status"
for path in "$probe" "/run/sandbox-probe.$$" "/tmp/sandbox-probe.$$"; do
    if [ -e "$path" ]; then
        echo "sandbox leaked $path to the host" >&2
        exit 1
    fi
done
