#!/bin/bash
# The README's first command: installs what is missing, builds, and runs real connection tests
# through vornsyslogctl against local syslog-ng receivers over UDP, TCP and TLS. Everything runs
# in a private mount and network namespace, so nothing is left behind on the host.
set -eu -o pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-demo

if [ "${1-}" != --inside ]; then
    "$top/dev/install-deps.sh"
    echo "== building"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target vornsyslogctl vornsyslogclient-helper \
        vorn-sandbox >/dev/null
    if cmake --build "$build" --target help | grep -q '^vornsyslog-webui:'; then
        cmake --build "$build" -j "$(nproc)" --target vornsyslog-webui >/dev/null
    fi
    exec "$build/tests/support/vorn-sandbox" unshare -n "$0" --inside
fi

# From here on: inside the sandbox, with /usr/vorn, /tmp and /run private and only loopback.
ip link set lo up
receiver=$top/tests/e2e/receiver.sh
tool=$build/tools/vornsyslogctl
# shellcheck source-path=SCRIPTDIR/../cmake source=syslogclient-facts.sh.in
. "$build/scripts/syslogclient-facts.sh"
# The scripts exec the helper beside them, so it goes where they go.
cp "$build"/scripts/*.sh "$build/scripts/vornsyslogclient-helper" "$vorn_scripts_dir/"
dir=$(mktemp -d /tmp/demo.XXXXXX)
started=()
log_listener=""

cleanup() {
    local name
    for name in "${started[@]}"; do
        "$receiver" stop "$dir" "$name"
    done
    if [ -n "$log_listener" ]; then
        kill "$log_listener" 2>/dev/null || :
        wait "$log_listener" 2>/dev/null || :
    fi
}
trap cleanup EXIT

# The test script's reasons go to the system log; here they go to a listener of our own, shown
# after each test.
export VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET=$dir/log.sock
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(65536) + b"\n")
' "$VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET" "$dir/script.log" &
log_listener=$!
for _ in $(seq 50); do
    [ -S "$VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET" ] && break
    sleep 0.02
done

# run_test ARG...: vornsyslogctl test, its output, then what the test script logged meanwhile.
run_test() {
    local status=0
    : >"$dir/script.log"
    "$tool" test "$@" 2>&1 || status=$?
    sed -n 's/^<[0-9]*>/   test script: /p' "$dir/script.log"
    echo "   exit status $status"
}

"$receiver" certs "$dir"

# demo NAME PROTO PORT [TOOL OPTION...]: one receiver and one connection test against it.
demo() {
    local name=$1 proto=$2 port=$3
    shift 3
    if [ "$proto" = tls ]; then
        "$receiver" start "$dir" "$name" tls 127.0.0.1 "$port" server
    else
        "$receiver" start "$dir" "$name" "$proto" 127.0.0.1 "$port"
    fi
    started+=("$name")
    echo
    echo "== $name: vornsyslogctl test --server 127.0.0.1 --port $port $*"
    run_test --server 127.0.0.1 --port "$port" "$@"
    "$receiver" stop "$dir" "$name"
    echo "   the receiver got $(wc -l <"$dir/$name.log") message(s):"
    sed 's/^/   | /' "$dir/$name.log"
}

demo udp udp 5514 --transport udp
demo tcp tcp 5601 --transport tcp
demo tls tls 6514 --transport tcp --tls on --ca "$dir/ca.pem"

echo
echo "== no server: vornsyslogctl test --server 127.0.0.1 --port 5999 --transport tcp"
run_test --server 127.0.0.1 --port 5999 --transport tcp

# The settings page against a receiver of the demo: a test in the browser, and its screenshot.
webui=$build/webui/vornsyslog-webui
if [ ! -x "$webui" ] || ! command -v chromium >/dev/null ||
    [ ! -f "$top/tests/webui/node_modules/playwright-core/package.json" ]; then
    echo
    echo "== settings page: skipped (needs vornsyslog-webui, chromium and playwright-core)"
    exit 0
fi
echo
echo "== settings page: vornsyslog-webui --listen 127.0.0.1:0, a test to 127.0.0.1:5602 in chromium"
"$receiver" start "$dir" webui tcp 127.0.0.1 5602
started+=(webui)
"$webui" --listen 127.0.0.1:0 --settings "$dir/syslogclient.conf" 2>"$dir/webui.log" &
webui_pid=$!
for _ in $(seq 100); do
    [ -s "$dir/webui.log" ] && break
    sleep 0.05
done
head -1 "$dir/webui.log" | sed 's/^/   /'
url=$(sed -n '1s|.*listening on \(http://[^ ]*\) .*|\1|p' "$dir/webui.log")
shot_status=0
node "$top/tests/webui/demo_shot.mjs" "$url" 5602 "$build/webui-test.png" || shot_status=$?
kill "$webui_pid"
wait "$webui_pid" || :
[ "$shot_status" -eq 0 ] || echo "   the page's test did not pass; the screenshot shows why"

