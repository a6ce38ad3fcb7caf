#!/bin/bash
# Sourced by the forwarder benchmarks inside their sandbox: the run script and its helper under
# WORK/scripts, a defaults file that points the service at WORK's settings, log socket and queue.
# The queue must be root's all the way up, so it is QUEUE (default /run/vorn-bench-queue: the
# sandbox's own /run; give a directory on ext4 to measure a disk).
#   forwarder_bench_setup BUILD_DIR WORK LOG_SOCKET [QUEUE]
forwarder_bench_setup() {
    local build=$1 work=$2 socket=$3 queue=${4:-/run/vorn-bench-queue}
    ip link set lo up
    mkdir -p "$work/scripts"
    cp "$build"/scripts/*.sh "$build/scripts/vornsyslogclient-helper" "$work/scripts/"
    printf 'VORN_SYSLOGCLIENT_SETTINGS=%s\nVORN_SYSLOGCLIENT_LOG_SOCKET=%s\nVORN_SYSLOGCLIENT_QUEUE_DIR=%s\n' \
        "$work/syslogclient.conf" "$socket" "$queue" >"$VORN_SYSLOGCLIENT_DEFAULTS"
}
