#!/bin/bash
# The bash completion of vornsyslogctl: what a Tab offers after each kind of word.
# Usage: completion_test.sh COMPLETION_FILE
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"
# shellcheck source=/dev/null
. "$1"
make_work_dir "${TMPDIR:-/tmp}" vorn-completion-test
cd "$work"
touch settings.conf

# line|the words offered, sorted, blank-separated
while IFS='|' read -r line want; do
    read -r -a COMP_WORDS <<<"$line"
    [ "${line: -1}" != " " ] || COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vornsyslogctl
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    [ "${got% }" = "$want" ] || fail "'$line': got '${got% }', wanted '$want'"
done <<'CASES'
vornsyslogctl s|service set show status
vornsyslogctl st|status
vornsyslogctl service |--help --json --verbose -v restart start stop
vornsyslogctl set --transport |tcp udp
vornsyslogctl test --tls o|off on
vornsyslogctl set --facilities auth,da|auth,daemon
vornsyslogctl set --severities w|warning
vornsyslogctl show se|settings.conf
vornsyslogctl set settings.conf --p|--port
vornsyslogctl --version s|service set show status
CASES
finish
