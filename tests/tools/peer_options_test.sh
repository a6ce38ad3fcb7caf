#!/bin/bash
# vornsyslogctl's client certificate, format and second destination: what set writes and keeps,
# what show prints, what is refused with the file left as it was, and a mutual-TLS test against
# a receiver that needs the client certificate.
# Usage: peer_options_test.sh GROUP TOOL SANDBOX DATA_DIR
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

group=$1
tool=$2
sandbox=$3
data=$4
make_work_dir "${TMPDIR:-/tmp}" peer-options-test

run() {
    status=0
    "$tool" "$@" >"$work/out" 2>"$work/err" || status=$?
}

expect_status() {
    [ "$status" -eq "$1" ] || fail "$2: exit $status, wanted $1; stderr: $(cat "$work/err")"
}

# pair NAME CA: NAME.pem and NAME.key in $work, issued by CA (self-signed when empty).
pair() {
    if [ -z "$2" ]; then
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
            -subj "/CN=$1" -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
    fi
    chmod 600 "$work/$1.key"
}

test_set_show() {
    [ "$(id -u)" -eq 0 ] || {
        echo "skipped: the key's owner is checked as root" >&2
        exit 77
    }
    pair client ""
    pair other ""
    local file=$work/sample.conf
    cp "$data/sample.conf" "$file"
    sed -i "s|^server_ca_path=.*|server_ca_path=\"$work/client.pem\"|" "$file"

    run set "$file" --cert "$work/client.pem" --key "$work/client.key" --format rfc5424
    expect_status 0 "set --cert --key --format"
    grep -qxF "server_cert_path=\"$work/client.pem\"" "$file" || fail "no server_cert_path line"
    grep -qxF "server_key_path=\"$work/client.key\"" "$file" || fail "no server_key_path line"
    grep -qxF 'server_format="rfc5424"' "$file" || fail "no server_format line"
    grep -qxF 'other_key="kept"' "$file" || fail "another key's line was lost"

    # A save of the eight keys keeps the extension lines as they are.
    run set "$file" --port 6515
    expect_status 0 "set --port"
    grep -qxF 'server_format="rfc5424"' "$file" || fail "set --port lost server_format"
    grep -qxF "server_cert_path=\"$work/client.pem\"" "$file" || fail "set --port lost the cert"

    run show "$file"
    expect_status 0 show
    grep -q '^server_format: *rfc5424$\|server_format.*rfc5424' "$work/out" ||
        fail "show lacks the format: $(cat "$work/out")"

    run set "$file" --destination 2 --enable --server 192.0.2.5 --port 514 --transport tcp
    expect_status 0 "set --destination 2"
    grep -qxF 'server2_enable="yes"' "$file" || fail "no server2_enable line"
    grep -qxF 'server2_addr="192.0.2.5"' "$file" || fail "no server2_addr line"
    grep -qxF 'server_addr="syslog.example.net"' "$file" || fail "destination 1 changed"
    run show "$file" --destination 2
    expect_status 0 "show --destination 2"
    grep -q 'server2_addr.*192.0.2.5' "$work/out" || fail "show --destination 2: $(cat "$work/out")"
    grep -q 'server_addr' "$work/out" && fail "show --destination 2 shows destination 1"

    # Refusals: the file stays byte for byte what it was.
    cp "$file" "$work/before.conf"
    local options want_status want
    while IFS='|' read -r options want_status want; do
        chmod 600 "$work/client.key"
        case "$options" in
        *OPEN*) chmod 644 "$work/client.key" ;;
        esac
        options=${options//OPEN/}
        options=${options//@/$work}
        # shellcheck disable=SC2086 # the options are meant to split
        run set "$file" $options
        expect_status "$want_status" "set $options"
        grep -qF -- "$want" "$work/err" || fail "set $options: stderr lacks '$want': $(cat "$work/err")"
        cmp -s "$file" "$work/before.conf" || fail "set $options changed the file"
    done <<CASES
--format bsd|2|--format: takes rfc3164 or rfc5424
--destination 3 --port 1|2|--destination: takes 1 or 2
--destination 2 --facilities auth|2|the filters apply to both destinations
--cert @/client.pem --key @/other.key|1|does not match the certificate
--key @/client.key OPEN|1|--key: the private key is open to group or others
--destination 2 --cert @/client.pem --key @/client.key|1|needs TLS
--destination 2 --port 0|2|--port
--destination 2 --server SYSLOG.Example.net --port 6515|1|the same server, port and transport as the first
--server 192.0.2.5 --port 514|1|the same server, port and transport as the first
CASES
    finish
}

test_mutual_tls() {
    if ! unshare -n true 2>/dev/null; then
        echo "skipped: no network namespace can be made here" >&2
        exit 77
    fi
    status=0
    "$sandbox" unshare -n "$0" mutual_tls_in_sandbox "$tool" "$sandbox" "$data" || status=$?
    exit "$status"
}

test_mutual_tls_in_sandbox() {
    ip link set lo up
    export VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults
    printf 'VORN_SYSLOGCLIENT_SETTINGS=%s\n' "$work/none.conf" >"$work/defaults"
    cp "$VORN_SCRIPTS_DIR"/*.sh "$VORN_SCRIPTS_DIR/vornsyslogclient-helper" /usr/vorn/syslogclient/scripts/
    receiver_dir=$(mktemp -d /tmp/receiver.XXXXXX)
    trap '"$VORN_RECEIVER" stop "$receiver_dir" mutual; cleanup' EXIT
    "$VORN_RECEIVER" certs "$receiver_dir"
    "$VORN_RECEIVER" start "$receiver_dir" mutual tls-mutual 127.0.0.1 6604 server
    local base="--server 127.0.0.1 --port 6604 --tls on --ca $receiver_dir/ca.pem"
    # shellcheck disable=SC2086 # the options are meant to split
    run test $base --cert "$receiver_dir/client.pem" --key "$receiver_dir/client.key"
    expect_status 0 "test with the client certificate"
    grep -q '^connection test passed' "$work/out" || fail "with the certificate: $(cat "$work/out")"
    # shellcheck disable=SC2086
    run test $base
    expect_status 1 "test without the client certificate"
    grep -q '^connection test failed' "$work/out" || fail "without it: $(cat "$work/out")"
    "$VORN_RECEIVER" stop "$receiver_dir" mutual
    [ "$(grep -c 'Test message from' "$receiver_dir/mutual.log")" -eq 1 ] ||
        fail "the receiver got other than the one message of the pass: $(cat "$receiver_dir/mutual.log")"
    finish
}

"test_$group"
finish
