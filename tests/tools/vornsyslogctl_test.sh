#!/bin/bash
# vornsyslogctl as a person runs it: its output, its exit status, and settings files that a
# refused command leaves exactly as they were.
# Usage: vornsyslogctl_test.sh GROUP TOOL SANDBOX DATA_DIR
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

group=$1
tool=$2
sandbox=$3
data=$4
make_work_dir "$PWD" vornsyslogctl-test

# run ARG...: the tool's stdout goes to $work/out, its stderr to $work/err, its status to $status.
run() {
    status=0
    "$tool" "$@" >"$work/out" 2>"$work/err" || status=$?
}

expect_status() {
    local want=$1 what=$2
    [ "$status" -eq "$want" ] || fail "$what: exit $status, wanted $want; stderr: $(cat "$work/err")"
}

# expect_one_line TEXT WHAT: stderr is exactly one line, and it holds TEXT.
expect_one_line() {
    local text=$1 what=$2
    local lines
    lines=$(wc -l <"$work/err")
    [ "$lines" -eq 1 ] || fail "$what: $lines lines on stderr, wanted 1: $(cat "$work/err")"
    grep -qF -- "$text" "$work/err" || fail "$what: stderr lacks '$text': $(cat "$work/err")"
}

# run_show ARG... FILE: show, whose first line must name FILE; $work/out keeps the rest.
run_show() {
    local file=${*: -1}
    run show "$@"
    head -n 1 "$work/out" | grep -qxF "file:        $file" ||
        fail "show does not name $file first: $(head -n 1 "$work/out")"
    sed -i 1d "$work/out"
}

expect_same_file() {
    local file=$1 original=$2 what=$3
    cmp -s "$file" "$original" || fail "$what: $file was changed"
}

test_show_golden() {
    cp "$data/sample.conf" "$work/sample.conf"
    run_show "$work/sample.conf"
    expect_status 0 "show of a complete file"
    diff -u "$data/show_sample.golden" "$work/out" || fail "show of the sample differs"

    # The same settings given as options make a file that shows the same.
    run set "$work/made.conf" --enable --server syslog.example.net --port 6514 --transport tcp \
        --tls on --ca /etc/ssl/certs/vorn-ca.pem --facilities auth,daemon,local0 \
        --severities err,warning
    expect_status 0 "set of every option on a new file"
    run_show "$work/made.conf"
    diff -u "$data/show_sample.golden" "$work/out" || fail "show after set differs"

    run set "$work/defaults.conf"
    expect_status 0 "set without options on a new file"
    run_show "$work/defaults.conf"
    diff -u "$data/show_defaults.golden" "$work/out" || fail "show of defaults differs"
}

test_set_keeps() {
    cp "$data/sample.conf" "$work/sample.conf"
    run set "$work/sample.conf" --port 514 --severities ""
    expect_status 0 "set of two options"
    sed -e 's/^port: .*/port:        514/' -e 's/^severities: .*/severities:/' \
        "$data/show_sample.golden" >"$work/want"
    run_show "$work/sample.conf"
    diff -u "$work/want" "$work/out" || fail "options not given did not keep their values"
    head -n 1 "$work/sample.conf" | grep -qx '# forwarding settings' || fail "comment line lost"
    grep -qx 'other_key="kept"' "$work/sample.conf" || fail "other key lost"

    run set "$work/sample.conf" --disable --transport udp --tls off --ca "" --facilities ""
    expect_status 0 "set of the switches"
    run show --json "$work/sample.conf"
    python3 - "$work/out" <<'PY' || fail "switches were not applied"
import json, sys
got = json.load(open(sys.argv[1]))
del got["file"]
want = {"enable": False, "server": "syslog.example.net", "port": 514, "transport": "udp",
        "tls": False, "ca": "", "facilities": [], "severities": []}
sys.exit(0 if got == want else f"got {got}")
PY
}

test_json() {
    cp "$data/sample.conf" "$work/sample.conf"
    run show --json "$work/sample.conf"
    expect_status 0 "show --json"
    [ "$(wc -l <"$work/out")" -eq 1 ] || fail "show --json is not one line"
    python3 - "$work/out" "$work/sample.conf" <<'PY' || fail "show --json of the sample"
import json, sys
got = json.load(open(sys.argv[1]))
want = {"enable": True, "server": "syslog.example.net", "port": 6514, "transport": "tcp",
        "tls": True, "ca": "/etc/ssl/certs/vorn-ca.pem", "facilities": ["auth", "daemon", "local0"],
        "severities": ["err", "warning"], "file": sys.argv[2]}
sys.exit(0 if got == want else f"got {got}")
PY

    # Values that a hand-edited file can hold: quotes, backslashes, control characters, UTF-8
    # and a byte that is not UTF-8.
    printf '%s\n' 'server_enable="no"' 'server_port="-5"' 'server_trans="udp"' \
        'server_ssl="0"' 'server_facfilter="a,,b"' 'server_sevfilter=""' >"$work/odd.conf"
    printf 'server_addr="q"u\\o\tte\001\037x\177"\n' >>"$work/odd.conf"
    printf 'server_ca_path="/caf\303\251/\377/\342\202"\n' >>"$work/odd.conf"
    run show --json "$work/odd.conf"
    expect_status 0 "show --json of odd values"
    python3 - "$work/out" <<'PY' || fail "show --json of odd values: $(cat "$work/out")"
import json, sys
got = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
del got["file"]
want = {"enable": False, "server": 'q"u\\o\tte\x01\x1fx\x7f', "port": -5, "transport": "udp",
        "tls": False, "ca": "/caf\u00e9/\ufffd/\ufffd", "facilities": ["a", "", "b"],
        "severities": []}
sys.exit(0 if got == want else f"got {got!r}")
PY
}

test_bad_options() {
    cp "$data/sample.conf" "$work/sample.conf"
    local option expected
    while IFS='|' read -r option expected; do
        case "$option" in '#'* | '') continue ;; esac
        run set "$work/sample.conf" "$option"
        expect_status 2 "set $option"
        expect_one_line "$expected" "set $option"
        expect_same_file "$work/sample.conf" "$data/sample.conf" "set $option"

        run set "$work/new.conf" "$option"
        expect_status 2 "set $option on a new file"
        [ ! -e "$work/new.conf" ] || fail "set $option created the file"

        run test "$work/sample.conf" "$option"
        expect_status 2 "test $option"
        expect_one_line "$expected" "test $option"
    done <"$data/bad_options.txt"

    # A line break inside a value cannot stand in the table.
    run set "$work/sample.conf" --ca "/etc/ca
.pem"
    expect_status 2 "set --ca with a line break"
    expect_one_line "--ca: takes an absolute file path" "set --ca with a line break"

    # A good option next to a bad one is not applied either.
    run set "$work/sample.conf" --port 514 --tls maybe
    expect_status 2 "set of a good and a bad option"
    expect_same_file "$work/sample.conf" "$data/sample.conf" "set of a good and a bad option"

    run set "$work/sample.conf" --transport udp
    expect_status 2 "set of udp under TLS"
    expect_one_line "--tls: on needs --transport tcp" "set of udp under TLS"
    expect_same_file "$work/sample.conf" "$data/sample.conf" "set of udp under TLS"

    run set "$work/sample.conf" --enable --disable
    expect_status 2 "set --enable --disable"
    expect_one_line "--enable excludes --disable" "set --enable --disable"
    expect_same_file "$work/sample.conf" "$data/sample.conf" "set --enable --disable"
}

test_exit_codes() {
    local command
    for command in "" show set test service status; do
        # shellcheck disable=SC2086 # an empty command is no argument at all
        run $command --help
        expect_status 0 "$command --help"
        grep -q '^Usage: ' "$work/out" || fail "$command --help prints no usage"
    done
    # help without a subcommand is --help, the list of the subcommands.
    run --help
    cp "$work/out" "$work/help"
    run help
    expect_status 0 "help"
    diff -u "$work/help" "$work/out" || fail "help differs from --help"
    run --version
    expect_status 0 "--version"
    grep -Eqx 'vornsyslogctl [0-9]+\.[0-9]+\.[0-9]+' "$work/out" || fail "--version: $(cat "$work/out")"

    run
    expect_status 2 "no subcommand"
    run frobnicate
    expect_status 2 "an unknown subcommand"
    expect_one_line 'unknown subcommand "frobnicate"; the subcommands are show set test service status help' \
        "an unknown subcommand"
    local typo
    for typo in shwo:show sett:set tesst:test servce:service stauts:status; do
        run "${typo%%:*}" "$data/sample.conf"
        expect_status 2 "the typo ${typo%%:*}"
        expect_one_line "did you mean \"${typo#*:}\"?" "the typo ${typo%%:*}"
    done
    run show --colour "$data/sample.conf"
    expect_status 2 "an unknown option"
    expect_one_line "--colour" "an unknown option"

    run show --json "$work/missing.conf"
    expect_status 1 "show --json of a missing file"
    python3 -c 'import json,sys; o=json.load(open(sys.argv[1])); sys.exit("error" not in o)' \
        "$work/out" || fail "show --json of a missing file: $(cat "$work/out")"
    run show "$work/missing.conf"
    expect_status 1 "show of a missing file"
    expect_one_line "$work/missing.conf: No such file or directory" "show of a missing file"
    run show "$work"
    expect_status 1 "show of a directory"

    # A file that is there but does not load is left alone, and the key that stopped the load
    # is named.
    grep -v '^server_trans=' "$data/sample.conf" >"$work/partial.conf"
    cp "$work/partial.conf" "$work/partial.orig"
    run show "$work/partial.conf"
    expect_status 1 "show of an incomplete file"
    expect_one_line "no readable server_trans line" "show of an incomplete file"
    run set "$work/partial.conf" --port 514
    expect_status 1 "set on an incomplete file"
    expect_one_line "nothing was changed" "set on an incomplete file"
    expect_same_file "$work/partial.conf" "$work/partial.orig" "set on an incomplete file"

    run set "$work/no-such-dir/settings.conf" --port 514
    expect_status 1 "set into a missing directory"
    expect_one_line "not saved: No such file or directory" "set into a missing directory"

    # The writer refuses a value holding a double quote, which a hand edit can put there.
    sed 's/^server_addr=.*/server_addr="syslog"example"/' "$data/sample.conf" >"$work/quote.conf"
    cp "$work/quote.conf" "$work/quote.orig"
    run set "$work/quote.conf" --port 514
    expect_status 1 "set whose save is refused"
    expect_one_line "not saved: " "set whose save is refused"
    expect_same_file "$work/quote.conf" "$work/quote.orig" "set whose save is refused"

    # Settings the forwarder would refuse are not saved: the same rules it and the test apply,
    # the option at fault named.
    sed 's/^server_port=.*/server_port="-5"/' "$data/sample.conf" >"$work/badport.conf"
    cp "$work/badport.conf" "$work/badport.orig"
    local file args expected
    # file (@: the work directory)|options|the one line of refusal
    while IFS='|' read -r file args expected; do
        file=${file//@/$work}
        read -r -a words <<<"$args"
        run set "$file" "${words[@]}"
        expect_status 1 "set $file $args"
        expect_one_line "$file: not saved: $expected" "set $file $args"
    done <<'CASES'
@/enabled.conf|--enable|--server: a server is needed
@/enabled.conf|--enable --server 192.0.2.1|--port 0: a port is needed
@/badport.conf|--facilities daemon|--port -5: not a port
CASES
    [ ! -e "$work/enabled.conf" ] || fail "a refused set made a file"
    expect_same_file "$work/badport.conf" "$work/badport.orig" "set of a file with a bad port"

    # Without FILE the service's file counts; when it is missing, --server and --port alone do.
    printf 'VORN_SYSLOGCLIENT_SETTINGS=%s\n' "$work/none.conf" >"$work/defaults"
    VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults run test
    expect_status 1 "test without FILE, server or port"
    expect_one_line "$work/none.conf: No such file or directory (the service's settings file; or give --server and --port)" \
        "test without FILE or server"
    VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults run test --server 127.0.0.1
    expect_status 1 "test without FILE or port"
    run test "$work/missing.conf"
    expect_status 1 "test of a missing file"
    run service
    expect_status 2 "service without an action"
    run service reload
    expect_status 2 "service reload"
    expect_one_line "takes start, stop or restart" "service reload"
}

# The service's settings file, as the defaults file names it: parsed, never sourced.
test_default_file() {
    export VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults
    local content expected
    # defaults file|the file that show, set and test then use, or the one line of refusal
    while IFS='|' read -r content expected; do
        printf '%b' "${content//@/$work}" >"$work/defaults"
        expected=${expected//@/$work}
        rm -f "$work"/*.conf
        run set --port 514
        if [ "${expected#/}" != "$expected" ]; then
            expect_status 0 "set without FILE, defaults '$content'"
            [ -f "$expected" ] || fail "set without FILE did not write $expected (defaults '$content')"
            run_show "$expected"
            expect_status 0 "show without FILE, defaults '$content'"
            grep -qx 'port:        514' "$work/out" || fail "show without FILE: $(cat "$work/out")"
            run show --json
            python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["file"] != sys.argv[2])' \
                "$work/out" "$expected" || fail "show --json does not name $expected"
        else
            expect_status 1 "set without FILE, defaults '$content'"
            expect_one_line "$expected" "set without FILE, defaults '$content'"
            run show
            expect_status 1 "show without FILE, defaults '$content'"
            expect_one_line "$expected" "show without FILE, defaults '$content'"
        fi
        [ ! -e "$work/executed" ] || fail "the defaults file '$content' was executed"
    done <<'CASES'
VORN_SYSLOGCLIENT_SETTINGS=@/plain.conf\n|@/plain.conf
  VORN_SYSLOGCLIENT_SETTINGS="@/quoted.conf"\r\n|@/quoted.conf
# VORN_SYSLOGCLIENT_SETTINGS=/x\nVORN_SYSLOGCLIENT_SETTINGS=@/a.conf\nVORN_SYSLOGCLIENT_SETTINGS='@/last.conf'|@/last.conf
OTHER=1\nVORN_SYSLOGCLIENT_LOG_SOCKET=/run/log.sock\nVORN_SYSLOGCLIENT_SETTINGS=@/after.conf\n|@/after.conf
VORN_SYSLOGCLIENT_SETTINGS=$(touch @/executed)\n|VORN_SYSLOGCLIENT_SETTINGS is not an absolute path
VORN_SYSLOGCLIENT_SETTINGS=relative.conf\n|VORN_SYSLOGCLIENT_SETTINGS is not an absolute path
VORN_SYSLOGCLIENT_LOG_SOCKET=`touch @/executed`\n|VORN_SYSLOGCLIENT_LOG_SOCKET is not an absolute path
CASES

    rm -f "$work/defaults"
    mkdir "$work/defaults"
    run show
    expect_status 1 "show with a directory as defaults file"
    expect_one_line "defaults file $work/defaults is not a readable file" "a directory as defaults file"
}

# fake_script BODY: the run script, as a shell script of that body. say TEXT in it prints TEXT as
# a reason on stderr, as the real one does ("KEY: reason" or the reason alone).
fake_script() {
    {
        printf '#!/bin/bash\n'
        # shellcheck disable=SC2016 # written into the script
        printf 'say() { printf "%%s\\n" "$1" >&2; }\n'
        printf 'echo "$*" >>"%s/calls"\n' "$work"
        printf '%s\n' "$1"
    } >/usr/vorn/syslogclient/scripts/runscript.sh
    chmod 755 /usr/vorn/syslogclient/scripts/runscript.sh
}

# expect_json PYTHON WHAT: stdout is exactly one JSON object, and PYTHON (with got) holds on it.
expect_json() {
    local check=$1 what=$2
    [ "$(wc -l <"$work/out")" -eq 1 ] || fail "$what: not one line on stdout: $(cat "$work/out")"
    python3 - "$work/out" "$check" <<'PY' || fail "$what: $(cat "$work/out")"
import json, sys
got = json.load(open(sys.argv[1]))
assert isinstance(got, dict), got
assert eval(sys.argv[2]), got
PY
}

# Runs inside the sandbox, where this process owns /usr/vorn/syslogclient/scripts.
test_service_in_sandbox() {
    local script=/usr/vorn/syslogclient/scripts/runscript.sh
    export VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults
    printf 'VORN_SYSLOGCLIENT_SETTINGS=%s\n' "$work/service.conf" >"$work/defaults"
    run service start
    expect_status 1 "service start without a run script"
    [ -s "$work/err" ] || fail "service start without a run script gives no reason"
    run service start --json
    expect_status 1 "service start --json without a run script"
    expect_json 'got["done"] is False and len(got["reasons"]) >= 1 and got["reasons"][0]["reason"]' \
        "service start --json without a run script"

    printf '#!/bin/sh\necho "$*" >>"%s/calls"\n' "$work" >"$script"
    chmod 644 "$script"
    run service start
    expect_status 1 "service start with a run script that cannot be executed"

    chmod 755 "$script"
    local action
    for action in start stop restart; do
        run service "$action"
        expect_status 0 "service $action"
        [ ! -s "$work/err" ] || fail "service $action said: $(cat "$work/err")"
        run service "$action" --json
        expect_status 0 "service $action --json"
        expect_json "got == {'action': '$action', 'done': True, 'file': '$work/service.conf', 'reasons': []}" \
            "service $action --json"
    done
    printf 'start\nstart\nstop\nstop\nrestart\nrestart\n' | diff -u - "$work/calls" ||
        fail "run script calls differ"

    # An admin who is not root is told so, and nothing runs.
    local as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    for action in start stop restart; do
        status=0
        "${as_nobody[@]}" "$tool" service "$action" >"$work/out" 2>"$work/err" || status=$?
        expect_status 1 "service $action as nobody"
        expect_one_line "service $action: needs root" "service $action as nobody"
    done
    status=0
    "${as_nobody[@]}" "$tool" service restart --json >"$work/out" 2>"$work/err" || status=$?
    expect_status 1 "service restart --json as nobody"
    expect_json "got['done'] is False and got['reasons'][0]['reason'].startswith('needs root')" \
        "service restart --json as nobody"
    printf 'start\nstart\nstop\nstop\nrestart\nrestart\n' | diff -u - "$work/calls" ||
        fail "a service verb as nobody ran the run script"

    # The run script's reasons, the key at fault as the option that sets it, the file named.
    run set --server 192.0.2.10 --port 514 --facilities auth
    fake_script 'say "server_facfilter: unknown name \"bogus\""; exit 1'
    run service start
    expect_status 1 "service start refused by the run script"
    expect_one_line "service start: --facilities: unknown name \"bogus\" (server_facfilter in $work/service.conf)" \
        "service start refused by the run script"
    run service start --json
    expect_status 1 "service start --json refused by the run script"
    [ ! -s "$work/err" ] || fail "service start --json said on stderr: $(cat "$work/err")"
    expect_json "got == {'action': 'start', 'done': False, 'file': '$work/service.conf', 'reasons': [{'key': 'server_facfilter', 'option': '--facilities', 'code': 7, 'reason': 'unknown name \"bogus\"'}]}" \
        "service start --json refused by the run script"
    run service restart --json -v
    expect_status 1 "service restart --json -v"
    expect_one_line 'service restart: --facilities: unknown name "bogus"' "service restart --json -v"

    # A defaults file that cannot be used: still one object, with the script's reason.
    printf 'VORN_SYSLOGCLIENT_SETTINGS=relative.conf\n' >"$work/defaults"
    fake_script 'say "VORN_SYSLOGCLIENT_SETTINGS is not an absolute path"; exit 1'
    run service start --json
    expect_status 1 "service start --json with an unusable defaults file"
    expect_json "got['done'] is False and got['file'] is None and got['reasons'][0]['reason'] == 'VORN_SYSLOGCLIENT_SETTINGS is not an absolute path'" \
        "service start --json with an unusable defaults file"
}

# write_status LINE...: the forwarder's status file as the forwarder writes it.
write_status() {
    printf '%s\n' "$@" >/run/vorn-syslogclient.status.tmp
    chmod 644 /run/vorn-syslogclient.status.tmp
    mv /run/vorn-syslogclient.status.tmp /run/vorn-syslogclient.status
}

# run_status_as WHO: status (text into $work/out, --json into $work/json) as root or as nobody.
run_status_as() {
    local who=$1 prefix=() text_status
    [ "$who" = root ] || prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    status=0
    "${prefix[@]}" "$tool" status >"$work/out" 2>"$work/err" || status=$?
    text_status=$status
    status=0
    "${prefix[@]}" "$tool" status --json >"$work/json" 2>"$work/err" || status=$?
    [ "$status" -eq "$text_status" ] || fail "status as $who: --json exits $status, text $text_status"
}

# Runs inside the sandbox, where /run is this test's own.
test_status_in_sandbox() {
    sleep 300 &
    alive=$!
    trap 'kill "$alive" 2>/dev/null; cleanup' EXIT
    local start_time
    start_time=$(sed 's/^.*) //' "/proc/$alive/stat" | cut -d' ' -f20)
    local running=("state=running" "pid=$alive" "start_time=$start_time" "server=192.0.2.10"
        "port=514" "transport=tcp" "tls=0" "changed=1700000000" "last_error=")
    local stale=("state=running" "pid=$alive" "start_time=1" "server=192.0.2.10" "port=514"
        "transport=tcp" "tls=0" "changed=1700000000" "last_error=")
    local second=("${running[@]}" "server2=192.0.2.20" "port2=6514" "transport2=tcp" "tls2=1")
    local stopped=("state=stopped" "pid=" "start_time=" "server=192.0.2.10" "port=514"
        "transport=udp" "tls=0" "changed=1700000001"
        "last_error=no TCP connection to 192.0.2.10 port 514")
    local who file_kind want_status want_text want_json
    # who|status file|exit|a line of the text|what the JSON holds
    while IFS='|' read -r who file_kind want_status want_text want_json; do
        rm -f /run/vorn-syslogclient.status
        case "$file_kind" in
        running) write_status "${running[@]}" ;;
        second) write_status "${second[@]}" ;;
        stale) write_status "${stale[@]}" ;;
        stopped) write_status "${stopped[@]}" ;;
        unreadable)
            write_status "${running[@]}"
            chmod 600 /run/vorn-syslogclient.status
            ;;
        esac
        want_json=${want_json//@PID/$alive}
        run_status_as "$who"
        [ "$status" -eq "$want_status" ] ||
            fail "status as $who of $file_kind: exit $status, wanted $want_status: $(cat "$work/out" "$work/err")"
        grep -qxF "$want_text" "$work/out" || fail "status as $who of $file_kind: $(cat "$work/out")"
        cp "$work/json" "$work/out"
        expect_json "$want_json" "status --json as $who of $file_kind"
    done <<'CASES'
root|running|0|forwarding:  running|got["state"] == "running" and got["running"] is True and got["pid"] == @PID and got["server"] == "192.0.2.10" and got["port"] == 514 and got["transport"] == "tcp" and got["tls"] is False and got["changed"] == 1700000000 and got["destination2"] is None
nobody|second|0|server 2:    192.0.2.20|got["destination2"] == {"server": "192.0.2.20", "port": 6514, "transport": "tcp", "tls": True, "counters": {"processed": None, "dropped": None, "queued": None}} and got["server"] == "192.0.2.10"
nobody|second|0|processed 2: unknown|got["relay"] is None and got["counters"]["relay_dropped"] is None
nobody|running|0|processed:   unknown|got["state"] == "running" and got["pid"] == @PID and got["counters"] == {"processed": None, "dropped": None, "queued": None, "disk_bytes": None, "resent": None, "relay_dropped": None} and got["relay"] is None
nobody|running|0|relay drops: unknown|got["destination2"] is None
root|stopped|3|forwarding:  stopped|got["state"] == "stopped" and got["running"] is False and got["pid"] is None and got["transport"] == "udp" and got["last_error"] == "no TCP connection to 192.0.2.10 port 514"
nobody|stopped|3|last error:  no TCP connection to 192.0.2.10 port 514|got["state"] == "stopped"
root|stale|3|forwarding:  stopped|got["state"] == "stopped" and got["running"] is False and got["pid"] is None
root|none|3|forwarding:  stopped|got["state"] == "stopped" and got["running"] is False and got["reason"] == ""
nobody|none|3|forwarding:  stopped|got["state"] == "stopped" and got["saved_differ"] is None
nobody|unreadable|4|forwarding:  unknown|got["state"] == "unknown" and got["running"] is None and got["reason"] != ""
CASES
    status_counters_in_sandbox
}

# Counters from a syslog-ng at the forwarder's control socket: each destination's own, and what
# the relay to an old logger that is gone dropped (its queue holds 5).
status_counters_in_sandbox() {
    local dir=/run/vorn-test-status relay want_relay sent=20
    mkdir -p "$dir" /run/vorn-syslogclient
    forwarder=
    trap 'kill "$alive" ${forwarder:+"$forwarder"} 2>/dev/null; cleanup' EXIT
    for relay in none gone; do
        local conf=$dir/$relay.conf
        {
            printf '@version: 3.38\nsource s { unix-dgram("%s/%s.in"); };\n' "$dir" "$relay"
            printf 'destination d_vorn_forward { network("127.0.0.1" port(5999) transport("udp")); };\n'
            printf 'destination d_vorn_forward2 { network("127.0.0.1" port(5998) transport("udp")); };\n'
            printf 'log { source(s); destination(d_vorn_forward); destination(d_vorn_forward2); };\n'
            if [ "$relay" = gone ]; then
                printf 'destination d_vorn_host { unix-dgram("%s/gone" log-fifo-size(5)); };\n' "$dir"
                printf 'log { source(s); destination(d_vorn_host); };\n'
            fi
        } >"$conf"
        syslog-ng --process-mode=background -f "$conf" --control=/run/vorn-syslogclient/forward.ctl \
            --pidfile="$dir/$relay.pid" --persist-file="$dir/$relay.persist" ||
            fail_now "syslog-ng does not start with $conf"
        forwarder=$(cat "$dir/$relay.pid")
        write_status "state=running" "pid=$forwarder" \
            "start_time=$(sed 's/^.*) //' "/proc/$forwarder/stat" | cut -d' ' -f20)" \
            "server=127.0.0.1" "port=5999" "transport=udp" "tls=0" "changed=1700000000" \
            "last_error=" "queue_dir=$dir" "server2=127.0.0.1" "port2=5998" "transport2=udp" "tls2=0"
        for i in $(seq "$sent"); do
            logger -u "$dir/$relay.in" "n=$i"
        done
        for _ in $(seq 100); do
            run status
            grep -qxF "processed 2: $sent" "$work/out" && break
            sleep 0.05
        done
        expect_status 0 "status with a relay $relay"
        grep -qxF "processed:   $sent" "$work/out" || fail "relay $relay: $(cat "$work/out")"
        grep -qxF "processed 2: $sent" "$work/out" || fail "relay $relay: $(cat "$work/out")"
        if [ "$relay" = none ]; then
            grep -qxF "relay drops: none (no old logger to relay to)" "$work/out" ||
                fail "no relay: $(cat "$work/out")"
            want_relay='got["relay"] is False and got["counters"]["relay_dropped"] == 0'
        else
            grep -qE '^relay drops: [1-9][0-9]*$' "$work/out" || fail "relay gone: $(cat "$work/out")"
            want_relay="got['relay'] is True and 0 < got['counters']['relay_dropped'] <= $sent"
        fi
        run status --json
        # Over UDP to a port where nothing listens the destinations keep what they took queued.
        expect_json "got['counters']['processed'] == $sent and got['counters']['dropped'] == 0 and got['counters']['disk_bytes'] == 0 and got['destination2']['counters']['processed'] == $sent and got['destination2']['counters']['dropped'] == 0 and $want_relay" \
            "status --json with a relay $relay"
        # Gone before the next one takes the control socket's path.
        kill "$forwarder"
        for _ in $(seq 100); do
            [ -e "/proc/$forwarder" ] || break
            sleep 0.05
        done
        forwarder=
    done
}

test_status() {
    status=0
    "$sandbox" "$0" status_in_sandbox "$tool" "$sandbox" "$data" || status=$?
    exit "$status"
}

test_service() {
    status=0
    "$sandbox" "$0" service_in_sandbox "$tool" "$sandbox" "$data" || status=$?
    exit "$status"
}

# Run inside the sandbox and a network namespace of their own, with the real scripts at their
# place (VORN_SCRIPTS_DIR) and, for passes, syslog-ng receivers on loopback (VORN_RECEIVER).
connection_setup() {
    ip link set lo up
    # No service file here: the options alone are the settings.
    export VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults
    printf 'VORN_SYSLOGCLIENT_SETTINGS=%s\n' "$work/none.conf" >"$work/defaults"
}

test_connection_in_sandbox() {
    connection_setup
    cp "$VORN_SCRIPTS_DIR"/*.sh "$VORN_SCRIPTS_DIR/vornsyslogclient-helper" /usr/vorn/syslogclient/scripts/
    receiver_dir=$(mktemp -d /tmp/receiver.XXXXXX)
    stop_receiver() {
        local name
        for name in "$@"; do
            "$VORN_RECEIVER" stop "$receiver_dir" "$name"
        done
    }
    trap 'stop_receiver tcp udp tls; cleanup' EXIT
    "$VORN_RECEIVER" certs "$receiver_dir"
    "$VORN_RECEIVER" start "$receiver_dir" tcp tcp 127.0.0.1 6601
    "$VORN_RECEIVER" start "$receiver_dir" udp udp 127.0.0.1 6602
    "$VORN_RECEIVER" start "$receiver_dir" tls tls 127.0.0.1 6603 server

    # What a pass means, per transport; a CA that did not issue the server's certificate fails.
    local ca=$receiver_dir/ca.pem other=$receiver_dir/other-ca.pem
    while IFS='|' read -r options want_status want; do
        # shellcheck disable=SC2086 # the options are meant to split
        run test --server 127.0.0.1 $options
        expect_status "$want_status" "test $options"
        grep -qxF "$want" "$work/out" || fail "test $options: $(cat "$work/out")"
    done <<CASES
--port 6602 --transport udp|0|connection test passed: the message was sent over UDP to 127.0.0.1 port 6602; UDP acknowledges nothing, so whether anything listens there is not known
--port 6603 --tls on --ca $ca|0|connection test passed: 127.0.0.1 port 6603 took the message over TLS, with a certificate that $ca trusts, issued for 127.0.0.1
--port 6603 --tls on --ca $other|1|connection test failed: --ca $other: the server's certificate is not trusted by this CA file
CASES

    run test --server 127.0.0.1 --port 6601 --transport tcp --json
    expect_status 0 "test against a listening tcp receiver"
    [ ! -s "$work/err" ] || fail "test --json said on stderr: $(cat "$work/err")"
    expect_json 'got["passed"] is True and got["result"] == "delivered" and got["stage"] == "confirmed" and got["key"] == "" and got["reason"] == "" and got["meaning"] == "127.0.0.1 accepted a TCP connection on port 6601 and took the message" and got["settings"]["port"] == 6601 and got["settings"]["transport"] == "tcp"' \
        "test --json of a pass"
    stop_receiver tcp
    grep -q 'Test message from' "$receiver_dir/tcp.log" || fail "the receiver got no test message"

    # The caller's own process state changes nothing: stdin closed, cron's PATH, a descriptor of
    # its own held open, signals ignored and blocked.
    local state
    for state in "exec 0<&-" "PATH=/usr/bin:/bin" "exec 7</dev/null" "trap '' PIPE HUP CHLD"; do
        status=0
        # shellcheck disable=SC2016 # expanded by the inner shell
        bash -c "$state"'; "$@"' _ "$tool" test --server 127.0.0.1 --port 6603 --tls on \
            --ca "$ca" >"$work/out" 2>"$work/err" || status=$?
        expect_status 0 "test from a caller with $state"
        grep -q '^connection test passed' "$work/out" || fail "$state: $(cat "$work/out")"
    done
    # A blocked signal mask reaches a program through exec; setpriv --reset-env is not it.
    status=0
    python3 -c 'import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGCHLD, signal.SIGALRM})
os.execv(sys.argv[1], sys.argv[1:])' "$tool" test --server 127.0.0.1 --port 6602 --transport udp \
        >"$work/out" 2>"$work/err" || status=$?
    expect_status 0 "test from a caller with signals blocked"

    # The stages as they happen, on stderr, the verdict alone on stdout.
    run test --server 127.0.0.1 --port 6603 --tls on --ca "$ca"
    expect_status 0 "test over TLS"
    printf '%s\n' "testing TCP with TLS to 127.0.0.1 port 6603" "resolving the server's name" \
        "connecting to the server" "TLS handshake with the server" "sending the test message" \
        "the server confirmed the test message" | sed 's/^/vornsyslogctl: /' |
        diff -u - "$work/err" || fail "the stages of a test over TLS"
    # Only stages that apply: UDP connects to nothing, and neither has a handshake.
    run test --server 127.0.0.1 --port 6602 --transport udp
    expect_status 0 "test over UDP"
    printf '%s\n' "testing UDP to 127.0.0.1 port 6602" "resolving the server's name" \
        "sending the test message" | sed 's/^/vornsyslogctl: /' |
        diff -u - "$work/err" || fail "the stages of a test over UDP"

    # SIGINT, SIGTERM or SIGHUP mid-test cancels it: the test daemon and its files go with the tool.
    # Nothing answers the handshake here, so the test stays in it until the signal.
    python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 6604))
s.listen(8)
open(sys.argv[1], "w").close()
time.sleep(60)
' "$work/silent.ready" &
    local silent=$! signal pid
    for _ in $(seq 100); do
        [ -e "$work/silent.ready" ] && break
        sleep 0.05
    done
    [ -e "$work/silent.ready" ] || fail "the silent listener did not start"
    for signal in INT TERM HUP; do
        # Emptied here: the background shell empties it only when it runs, and until then the
        # wait below would find the last round's handshake.
        : >"$work/err"
        "$tool" test --server 127.0.0.1 --port 6604 --tls on --ca "$ca" >"$work/out" 2>"$work/err" &
        pid=$!
        for _ in $(seq 200); do
            grep -q 'TLS handshake' "$work/err" && break
            sleep 0.05
        done
        grep -q 'TLS handshake' "$work/err" || fail "SIG$signal: the test never reached the handshake: $(cat "$work/err")"
        kill -"$signal" "$pid"
        status=0
        wait "$pid" || status=$?
        expect_status 1 "test cancelled by SIG$signal"
        grep -qx 'connection test cancelled' "$work/out" || fail "SIG$signal: $(cat "$work/out")"
        expect_no_test_daemon "SIG$signal"
    done
    kill "$silent"
    wait "$silent" || true
}

# expect_no_test_daemon WHAT: no test daemon of this sandbox runs, and none of its files is left.
expect_no_test_daemon() {
    local left
    left=$(test_daemon_pids | tr '\n' ' ')
    [ -z "$left" ] || fail "$1: test daemons left: $left"
    [ ! -e /tmp/syslog-ng-test.ctl ] || fail "$1: /tmp/syslog-ng-test.ctl left"
    [ ! -e /var/run/test ] || fail "$1: /var/run/test left"
}

test_connection_refusals_in_sandbox() {
    connection_setup
    run test --server 127.0.0.1 --port 6601 --transport tcp
    expect_status 1 "test without the scripts"
    grep -qx "connection test failed: the test scripts are not installed at /usr/vorn/syslogclient/scripts .*" \
        "$work/out" || fail "test without the scripts: $(cat "$work/out")"

    cp "$VORN_SCRIPTS_DIR"/*.sh "$VORN_SCRIPTS_DIR/vornsyslogclient-helper" /usr/vorn/syslogclient/scripts/
    # nobody cannot read the work directory, so the host's defaults file counts there.
    run_as_nobody=(env -u VORN_SYSLOGCLIENT_DEFAULTS setpriv --reuid=65534 --regid=65534 --clear-groups)
    status=0
    "${run_as_nobody[@]}" "$tool" test --server 127.0.0.1 --port 6601 --json >"$work/out" 2>"$work/err" ||
        status=$?
    expect_status 1 "test as nobody"
    expect_json 'got["passed"] is False and got["result"] == "failed" and got["reason"].startswith("the connection test needs root")' \
        "test --json as nobody"

    # Known failures answer at once, each with the option at fault and its value; --json says
    # the same in one object.
    run set "$work/closed.conf" --server 127.0.0.1 --port 6601 --transport tcp
    local options want key stage
    # options|the verdict|key at fault|stage reached
    while IFS='|' read -r options want key stage; do
        # shellcheck disable=SC2086 # the options are meant to split
        run test "$work/closed.conf" $options
        expect_status 1 "test $options"
        grep -qxF "connection test failed: $want" "$work/out" || fail "test $options: $(cat "$work/out")"
        # shellcheck disable=SC2086 # the options are meant to split
        run test "$work/closed.conf" $options --json
        expect_status 1 "test $options --json"
        [ ! -s "$work/err" ] || fail "test $options --json said on stderr: $(cat "$work/err")"
        expect_json "got['passed'] is False and got['result'] == 'failed' and got['key'] == '$key' and got['stage'] == '$stage' and '$want'.endswith(got['reason']) and 'meaning' not in got" \
            "test $options --json"
    done <<'CASES'
|--port 6601: no TCP connection to the server|server_port|connecting
--server no-such-host.invalid|--server no-such-host.invalid: the host name does not resolve|server_addr|resolving
--tls on --ca /nonexistent/ca.pem|--ca /nonexistent/ca.pem: no file at this path|server_ca_path|waiting
CASES

    # A refusal of the tool's own is one object as well.
    run test "$work/missing.conf" --json
    expect_status 1 "test --json of a missing file"
    expect_json 'got["passed"] is False and got["reason"].endswith("No such file or directory")' \
        "test --json of a missing file"
    run test "$work/closed.conf" --transport udp --tls on --ca /x.pem --json
    expect_status 2 "test --json of TLS over UDP"
    expect_json 'got["passed"] is False and got["reason"] == "--tls: on needs --transport tcp"' \
        "test --json of TLS over UDP"
}

# in_network_sandbox GROUP: runs test_GROUP_in_sandbox there.
in_network_sandbox() {
    if ! unshare -n true 2>/dev/null; then
        echo "skipped: no network namespace can be made here" >&2
        exit 77
    fi
    status=0
    "$sandbox" unshare -n "$0" "$1_in_sandbox" "$tool" "$sandbox" "$data" || status=$?
    exit "$status"
}

# What an admin types by habit: a blank after a comma, a level for a threshold, help as a word.
test_admin_typing() {
    cp "$data/sample.conf" "$work/sample.conf"
    export VORN_SYSLOGCLIENT_DEFAULTS=$work/defaults
    echo "VORN_SYSLOGCLIENT_SETTINGS=$work/sample.conf" >"$work/defaults"
    cd "$work"
    local args expected
    # arguments (blank-separated)|the one line of refusal
    while IFS='|' read -r args expected; do
        read -r -a words <<<"$args"
        run "${words[@]}"
        expect_status 2 "$args"
        expect_one_line "$expected" "$args"
        expect_same_file "$work/sample.conf" "$data/sample.conf" "$args"
        if [ -e "$work/daemon" ] || [ -e "$work/daemon.lock" ]; then
            fail "$args made ./daemon"
        fi
    done <<'CASES'
set --facilities auth, daemon|Write it without blanks (auth,daemon)
set sample.conf --facilities auth, daemon|a list takes no blank after its commas
set --port 514 daemon|"daemon": FILE comes before the options
set --min-severity warn --severities err|excludes
set --min-severity loud|--min-severity: takes one severity level
service|service needs an action: start, stop or restart
service status|vornsyslogctl status
help frobnicate|no subcommand "frobnicate"
CASES
    run set sample.conf --min-severity WARN
    expect_status 0 "set --min-severity WARN"
    grep -qx 'server_sevfilter="emerg,alert,crit,err,warning"' "$work/sample.conf" ||
        fail "--min-severity WARN wrote: $(grep sevfilter "$work/sample.conf")"
    run set sample.conf --severities err
    grep -qx 'server_sevfilter="err"' "$work/sample.conf" || fail "--severities err is not exact"
    local topic
    for topic in "" show set test service status; do
        # shellcheck disable=SC2086 # an empty topic is no argument at all
        run help $topic
        expect_status 0 "help $topic"
        grep -q '^Usage: ' "$work/out" || fail "help $topic prints no usage"
    done
}

test_connection() {
    in_network_sandbox connection
}

test_connection_refusals() {
    in_network_sandbox connection_refusals
}

"test_$group"
finish
