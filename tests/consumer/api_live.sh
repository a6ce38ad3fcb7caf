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
# The test script and its helper alone: the run script would take the host's /dev/log.
cp "$staged/testscript.sh" "$staged/vornsyslogclient-helper" "$scripts/"
# Children start with a clean environment, so the helper finds the staged libraries where the
# loader looks without a cache (the sandbox's /usr is an overlay of its own).
cp -P "${LD_LIBRARY_PATH%%:*}"/libvorn*.so* /usr/lib/
mkdir -p "$work/live"
"$receiver" start "$work/live" receiver tcp 127.0.0.1 5140
status=0
for program in "$@"; do
    "$program" "$work/live" live || status=1
done
"$receiver" stop "$work/live" receiver
exit "$status"
