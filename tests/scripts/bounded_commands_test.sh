#!/bin/bash
# A command that never ends cannot hold the scripts: each case puts a hanging stand-in for one
# program where the scripts' own fixed PATH finds it first (/usr/sbin, on the sandbox's overlay)
# and runs a script that reaches it; the script must come back by itself, and fail. The scripts
# run their programs from their own PATH: a stand-in first on the caller's is never reached.
# Inside the sandbox:  bounded_commands_test.sh SANDBOX SCRIPTS_DIR
set -eu -o pipefail

if [ -z "${VORN_BOUNDED_TEST_INSIDE:-}" ]; then
    export VORN_BOUNDED_TEST_INSIDE=1
    exec "$1" unshare -n "$0" "$@"
fi
scripts=$2

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

work=$(mktemp -d /tmp/bounded-test.XXXXXX)
dir=/usr/vorn/syslogclient/scripts
ip link set lo up
cp "$scripts"/*.sh "$scripts/vornsyslogclient-helper" "$dir/"

# Not a certificate: the text that the PEM reader takes longest over.
head -c 65536 /dev/zero | tr '\0' 'A' >"$work/not-a-ca.pem"
cat >"$work/settings.conf" <<EOF
server_enable="yes"
server_addr="127.0.0.1"
server_port="6514"
server_trans="tcp"
server_ssl="1"
server_ca_path="$work/not-a-ca.pem"
server_facfilter=""
server_sevfilter=""
EOF
# Without TLS, and with a filter list that must be turned to lower case.
sed -e 's/^server_ssl=.*/server_ssl="0"/' -e 's/^server_facfilter=.*/server_facfilter="Daemon"/' \
    "$work/settings.conf" >"$work/filters.conf"
for settings in settings filters; do
    # The queue too: /var/lib is the host's own, even in the sandbox; the sandbox's /run is root's
    # all the way up, as the queue must be (/tmp is not).
    printf 'VORN_SYSLOGCLIENT_SETTINGS=%s\nVORN_SYSLOGCLIENT_LOG_SOCKET=%s\nVORN_SYSLOGCLIENT_QUEUE_DIR=%s\n' \
        "$work/$settings.conf" "$work/log.sock" /run/vorn-bounded-queue >"$work/$settings.defaults"
done
export SYSLOGNG_CLIENT_IP=127.0.0.1 SYSLOGNG_CLIENT_PORT=0 SYSLOGNG_CLIENT_TRANS_MODE=tcp \
    SYSLOGNG_CLIENT_SSL=0 SYSLOGNG_CLIENT_CA_FILE_PATH=""

# stand_in DIR PROGRAM: a PROGRAM in DIR that notes it was reached, then hangs.
stand_in() {
    printf '#!/bin/sh\n: >"%s/reached-%s"\nexec sleep 600\n' "$work" "$2" >"$1/$2"
    chmod +x "$1/$2"
}

# case_hangs NAME PROGRAM SCRIPT VERB [SETTINGS]: SCRIPT VERB with PROGRAM hanging, which it must
# reach; the run script reads the settings file SETTINGS (settings unless given).
case_hangs() {
    local name=$1 program=$2 script=$3 verb=$4 status=0
    stand_in /usr/sbin "$program"
    VORN_SYSLOGCLIENT_DEFAULTS="$work/${5:-settings}.defaults" \
        timeout -k 5 60 "$dir/$script" "$verb" >/dev/null 2>&1 || status=$?
    case "$status" in
    0) fail "$name: $script $verb succeeded with $program hanging" ;;
    124 | 137) fail "$name: $program held $script $verb until the test's own limit" ;;
    esac
    [ -e "$work/reached-$program" ] || fail "$name: $script $verb never ran $program"
    rm -f "/usr/sbin/$program" "$work/reached-$program"
    VORN_SYSLOGCLIENT_DEFAULTS="$work/${5:-settings}.defaults" "$dir/runscript.sh" stop \
        >/dev/null 2>&1 || :
}

case_hangs pem_check openssl runscript.sh start

# The run script's programs come from its own PATH: stand-ins first on the caller's are never
# run, and a start and stop with them there work.
fakes=$work/fakes-run
mkdir "$fakes"
for program in syslog-ng syslog-ng-ctl openssl logger; do
    stand_in "$fakes" "$program"
done
for verb in start status stop; do
    status=0
    VORN_SYSLOGCLIENT_DEFAULTS="$work/filters.defaults" PATH="$fakes:$PATH" \
        timeout -k 5 60 "$dir/runscript.sh" "$verb" >/dev/null 2>&1 || status=$?
    [ "$status" = 0 ] || fail "runscript.sh $verb with stand-ins on the caller's PATH: exit $status"
done
for program in syslog-ng syslog-ng-ctl openssl logger; do
    [ ! -e "$work/reached-$program" ] || fail "the run script ran the caller's $program"
done

# case_not_reached NAME PROGRAM EXPECTED VARIABLE=VALUE...: a test script start and stop with
# those settings; a hanging PROGRAM first on the caller's PATH is never run, and the stop
# answers EXPECTED.
case_not_reached() {
    local name=$1 program=$2 expected=$3 fakes=$work/fakes-$1 status=0
    shift 3
    mkdir "$fakes"
    stand_in "$fakes" "$program"
    env "$@" PATH="$fakes:$PATH" timeout -k 5 60 "$dir/testscript.sh" start >/dev/null 2>&1 ||
        status=$?
    [ "$status" = 0 ] || fail "$name: testscript.sh start exit $status"
    logger -u /var/run/test -t vorn-bounded "$name" || fail "$name: logger failed"
    status=0
    env "$@" PATH="$fakes:$PATH" timeout -k 5 60 "$dir/testscript.sh" stop >/dev/null 2>&1 ||
        status=$?
    [ "$status" = "$expected" ] || fail "$name: testscript.sh stop exit $status, not $expected"
    [ ! -e "$work/reached-$program" ] || fail "$name: the test script ran the caller's $program"
    rm -f "$work/reached-$program"
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ca \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
case_not_reached test_daemon syslog-ng 0 SYSLOGNG_CLIENT_PORT=5999 SYSLOGNG_CLIENT_TRANS_MODE=udp
case_not_reached tls_check openssl 3 SYSLOGNG_CLIENT_PORT=5999 SYSLOGNG_CLIENT_SSL=1 \
    SYSLOGNG_CLIENT_CA_FILE_PATH="$work/ca.pem"

finish
