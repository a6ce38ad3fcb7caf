#!/bin/bash
# browser_test.sh SANDBOX BUILD_DIR SHOTS_DIR: the settings page in Debian's chromium. Inside the
# test sandbox and a network namespace of its own it puts the scripts at their fixed place,
# starts syslog-ng receivers (the forwarder's two among them), a relay that never answers,
# vornsyslog-webui on loopback and Debian's nginx in front of it under /logging/ (the README's
# reverse-proxy example, with a config, pid file and logs of its own), then runs webui.test.mjs
# under node's test runner. Exits 77 (skipped) without node, chromium or playwright-core
# (dev/install-deps.sh installs them); without nginx only the proxy's test is skipped.
set -eu -o pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

if [ "${1-}" != --inside ]; then
    sandbox=$1
    for program in node chromium; do
        if ! command -v "$program" >/dev/null; then
            echo "SKIPPED: $program is not installed (dev/install-deps.sh installs it)"
            exit 77
        fi
    done
    if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
        echo "SKIPPED: playwright-core is not in $here/node_modules (dev/install-deps.sh runs npm ci there)"
        exit 77
    fi
    shift
    exec "$sandbox" unshare -n "$0" --inside "$@"
fi

build=$2
shots=$3
ip link set lo up
# shellcheck source-path=SCRIPTDIR/../../cmake source=syslogclient-facts.sh.in
. "$build/scripts/syslogclient-facts.sh"
cp "$build"/scripts/*.sh "$build/scripts/vornsyslogclient-helper" "$vorn_scripts_dir/"
receiver=$top/tests/e2e/receiver.sh
dir=$(mktemp -d /tmp/webui.XXXXXX)
mkdir -p "$shots"
rm -f "$shots"/*.png
test_port=5601
forward_port=5602
forward2_port=5603
stall_port=5700
closed_port=5999
tls_port=6514
proxy_port=5800
pids=()
receivers=()

cleanup() {
    local pid name tries
    "$vorn_scripts_dir/runscript.sh" stop >/dev/null 2>&1 || :
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || :
        for ((tries = 0; tries < 250; tries++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.02
        done
        kill -KILL "$pid" 2>/dev/null || :
        wait "$pid" 2>/dev/null || :
    done
    for name in "${receivers[@]}"; do
        "$receiver" stop "$dir" "$name"
    done
}
trap cleanup EXIT

# wait_for FILE: up to 250 times 20 ms.
wait_for() {
    local tries
    for ((tries = 0; tries < 250; tries++)); do
        [ -s "$1" ] && return 0
        sleep 0.02
    done
    echo "browser_test.sh: $1 did not appear" >&2
    return 1
}

# The scripts' log lines go to a listener of ours, not to the host's /dev/log.
export VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET=$dir/log.sock
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
open(sys.argv[2] + ".ready", "w").write("1")
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(65536) + b"\n")
' "$VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET" "$dir/script.log" &
pids+=($!)
wait_for "$dir/script.log.ready"

"$receiver" certs "$dir"
"$receiver" start "$dir" test tcp 127.0.0.1 "$test_port"
receivers+=(test)
"$receiver" start "$dir" tls tls 127.0.0.1 "$tls_port" server
receivers+=(tls)
"$receiver" start "$dir" forward tcp 127.0.0.1 "$forward_port"
receivers+=(forward)
"$receiver" start "$dir" forward2 tcp 127.0.0.1 "$forward2_port"
receivers+=(forward2)
READY_FILE=$dir/relay.ready python3 "$top/tests/e2e/netem.py" relay "$stall_port" "$test_port" \
    --stall inf &
pids+=($!)
wait_for "$dir/relay.ready"

# Whether this build's test script takes its caller's lock (handed over as fd 3) or, as scripts
# before the shared test lock did, waits for a lock of its own behind the library's: then the
# connection tests of the page cannot pass and are skipped, saying so.
takes_callers_lock=no
[ -d "$(dirname "$vorn_test_lock_file")" ] || mkdir -m 0700 "$(dirname "$vorn_test_lock_file")"
probe_status=0
{
    flock -x 3
    VORN_TEST_LOCK_FD=3 timeout 5 "$vorn_scripts_dir/testscript.sh" stop >/dev/null 2>&1 ||
        probe_status=$?
} 3>>"$vorn_test_lock_file"
[ "$probe_status" -eq 124 ] || takes_callers_lock=yes
echo "test script takes its caller's lock: $takes_callers_lock"

# The service's files in the work directory (its queue in the sandbox's /run, root's all the way up
# as a queue must be); the page finds the settings file as the service does.
cat >"$dir/defaults" <<EOF
VORN_SYSLOGCLIENT_SETTINGS=$dir/syslogclient.conf
VORN_SYSLOGCLIENT_LOG_SOCKET=$dir/dev-log
VORN_SYSLOGCLIENT_QUEUE_DIR=/run/vorn-webui-queue
EOF
export VORN_SYSLOGCLIENT_DEFAULTS=$dir/defaults

# The proxy's origin is the page's too, as the README has it for a proxy in front.
"$build/webui/vornsyslog-webui" --listen 127.0.0.1:0 --origin "http://127.0.0.1:$proxy_port" \
    2>"$dir/webui.log" &
webui_pid=$!
pids+=("$webui_pid")
wait_for "$dir/webui.log"
url=$(sed -n '1s|^vornsyslog-webui: listening on \(http://127\.0\.0\.1:[0-9]*/\) (loopback only.*|\1|p' \
    "$dir/webui.log")
if [ -z "$url" ]; then
    echo "browser_test.sh: the first log line does not name a loopback address:" >&2
    cat "$dir/webui.log" >&2
    exit 1
fi
head -1 "$dir/webui.log"

# nginx's workers run as nobody: its directory is one they can read.
proxy_url=
if command -v nginx >/dev/null; then
    nginx_dir=$(mktemp -d /tmp/webui-nginx.XXXXXX)
    chmod 755 "$nginx_dir"
    printf 'admin:%s\n' "$(openssl passwd -apr1 webui-test)" >"$nginx_dir/admins"
    chmod 644 "$nginx_dir/admins"
    cat >"$nginx_dir/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 64; }
http {
    access_log $nginx_dir/access.log;
    client_body_temp_path $nginx_dir/body;
    proxy_temp_path $nginx_dir/proxy;
    fastcgi_temp_path $nginx_dir/fastcgi;
    uwsgi_temp_path $nginx_dir/uwsgi;
    scgi_temp_path $nginx_dir/scgi;
    server {
        listen 127.0.0.1:$proxy_port;
        location /logging/ {
            auth_basic "appliance";
            auth_basic_user_file $nginx_dir/admins;
            proxy_pass $url;
            proxy_read_timeout 150s;
        }
    }
}
EOF
    nginx -e "$nginx_dir/error.log" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" &
    pids+=($!)
    wait_for "$nginx_dir/nginx.pid"
    proxy_url=http://127.0.0.1:$proxy_port/logging/
fi

TAKES_CALLERS_LOCK=$takes_callers_lock WEBUI_URL=$url WORK_DIR=$dir RECEIVER=$receiver \
    SHOTS_DIR=$shots TEST_PORT=$test_port STALL_PORT=$stall_port FORWARD_PORT=$forward_port \
    FORWARD2_PORT=$forward2_port WEBUI_PID=$webui_pid PROXY_URL=$proxy_url \
    PROXY_USER=admin PROXY_PASSWORD=webui-test \
    CLOSED_PORT=$closed_port TLS_PORT=$tls_port \
    node --test --test-reporter=spec "$here/webui.test.mjs" || {
    echo "== vornsyslog-webui's log"
    cat "$dir/webui.log"
    echo "== the scripts' log"
    cat "$dir/script.log"
    false
}
