#!/bin/bash
# The shared table of values against the scripts' checks (their helper's "check", the rules the
# scripts' settings go through), or against the tool's options, one run for each value:
#   validation_cases_test.sh CASES scripts HELPER
#   validation_cases_test.sh CASES tool TOOL
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

cases=$1
side=$2
make_work_dir "${TMPDIR:-/tmp}" validation-cases

# decode TEXT: the table's escapes (\n \t \s \\ \*N,C) undone, into $value.
decode() {
    local text=$1 plain count run
    value=""
    while [ -n "$text" ]; do
        plain=${text%%\\*}
        value+=$plain
        text=${text:${#plain}}
        case "$text" in
        '') ;;
        '\n'*) value+=$'\n' text=${text:2} ;;
        '\t'*) value+=$'\t' text=${text:2} ;;
        '\s'*) value+=' ' text=${text:2} ;;
        "\\\\"*) value+=\\ text=${text:2} ;;
        '\*'[0-9]*,?*)
            text=${text:2}
            count=${text%%,*}
            text=${text#*,}
            printf -v run '%*s' "$count" ''
            value+=${run// /"${text:0:1}"}
            text=${text:1}
            ;;
        *) return 1 ;;
        esac
    done
}

# scripts_verdict KIND: what the helper's check of $value answers, in the table's words.
scripts_verdict() {
    local kind=$1 out status=0
    case "$kind" in
    server | port | transport | ca_path | facilities | severities) ;;
    *) echo "no check for kind $kind" && return ;;
    esac
    out=$("$helper" check "$kind" "$value" 2>&1) || status=$?
    case "$status:$kind" in
    0:server) echo "$out" ;;
    0:*) echo accept ;;
    1:*) echo refuse ;;
    *) echo "exit $status: $out" ;;
    esac
}

# tool_verdict KIND: whether "set" takes $value for the kind's option.
tool_verdict() {
    local option status=0
    case "$1" in
    server | port | transport | facilities | severities) option=$1 ;;
    ca_path) option=ca ;;
    *) echo "no option for kind $1" && return ;;
    esac
    # CLI11 takes "--opt=" as a missing value, and a separate value that starts with a dash
    # as the next option.
    local given=("--$option" "$value")
    [[ $value != -* ]] || given=("--$option=$value")
    rm -f "$work/cases.conf"
    "$tool" set "$work/cases.conf" "${given[@]}" >/dev/null 2>"$work/err" || status=$?
    case "$status" in
    0) echo accept ;;
    2) echo refuse ;;
    *) echo "exit $status: $(cat "$work/err")" ;;
    esac
}

case "$side" in
scripts)
    helper=$3
    value=514
    [ "$(scripts_verdict port)" = accept ] || fail_now "the helper's check does not run"
    ;;
tool) tool=$3 ;;
*) fail_now "unknown side $side" ;;
esac

line=0
while IFS= read -r text || [ -n "$text" ]; do
    line=$((line + 1))
    case "$text" in '#'* | '') continue ;; esac
    kind=${text%%|*}
    rest=${text#*|}
    want=${rest%%|*}
    decode "${rest#*|}" || {
        fail "line $line: unreadable value"
        continue
    }
    if [ "$side" = scripts ]; then
        got=$(scripts_verdict "$kind")
    else
        # "" is how the tool clears the CA path, not a path.
        [ "$kind:$value" != ca_path: ] || continue
        case "$want" in ipv4 | ipv6 | name) want=accept ;; esac
        got=$(tool_verdict "$kind")
    fi
    [ "$got" = "$want" ] || fail "line $line: $kind \"$value\": want $want, got $got"
done <"$cases"
[ "$line" -gt 0 ] || fail "no cases in $cases"

# Values that pass one by one may still not go together: the scripts refuse TLS without a CA
# path, so the tool does too.
if [ "$side" = tool ]; then
    rm -f "$work/cases.conf"
    status=0
    "$tool" set "$work/cases.conf" --transport tcp --tls on >/dev/null 2>"$work/err" || status=$?
    if [ "$status" -ne 2 ] || ! grep -qF -- "--tls: on needs --ca" "$work/err"; then
        fail "TLS without a CA path: exit $status, $(cat "$work/err")"
    fi
    [ ! -e "$work/cases.conf" ] || fail "TLS without a CA path made a settings file"
fi
finish
