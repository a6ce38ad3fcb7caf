#!/bin/bash
# Inside a private mount and network namespace (vorn-sandbox, unshare -n): puts the staged test
# scripts at their fixed place, starts a TCP receiver on 127.0.0.1:5140 and runs each host API
# consumer given with "live". Usage: api_live.sh STAGED_SCRIPTS_DIR RECEIVER WORK PROGRAM...
set -eu -o pipefail
staged=$1 receiver=$2 work=$3
shift 3
ip link set lo up
scripts=/usr/vorn/syslogclient/scripts
mkdir -p "$scripts"
# The test script alone: the run script would take the host's /dev/log.
cp "$staged/testscript.sh" "$staged/syslogclient-common.sh" "$staged/syslogclient-facts.sh" "$scripts/"
mkdir -p "$work/live"
"$receiver" start "$work/live" receiver tcp 127.0.0.1 5140
status=0
for program in "$@"; do
    "$program" "$work/live" live || status=1
done
"$receiver" stop "$work/live" receiver
exit "$status"
