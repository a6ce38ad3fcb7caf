#!/bin/bash
# Sourced by the forwarder benchmarks inside their sandbox: the run script and its helper under
# WORK/scripts, a defaults file that points the service at WORK's settings, log socket and queue.
#   forwarder_bench_setup BUILD_DIR WORK LOG_SOCKET
forwarder_bench_setup() {
    local build=$1 work=$2 socket=$3
    ip link set lo up
    # VORN_BENCH_HELD=1: as on a host with a service manager, where the log socket is held apart
    # from syslog-ng (the sandbox's /run is its own).
    if [ -n "${VORN_BENCH_HELD:-}" ]; then
        mkdir -p /run/systemd/system
    fi
    mkdir -p "$work/scripts"
    cp "$build"/scripts/*.sh "$build/scripts/vornsyslogclient-helper" "$work/scripts/"
    printf 'VORN_SYSLOGCLIENT_SETTINGS=%s\nVORN_SYSLOGCLIENT_LOG_SOCKET=%s\nVORN_SYSLOGCLIENT_QUEUE_DIR=%s\n' \
        "$work/syslogclient.conf" "$socket" "$work/queue" >"$VORN_SYSLOGCLIENT_DEFAULTS"
}
