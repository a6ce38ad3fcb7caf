#!/bin/bash
# The bash completion of vornsyslogctl: what a Tab offers after each kind of word.
# Usage: completion_test.sh COMPLETION_FILE
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"
make_work_dir "${TMPDIR:-/tmp}" vorn-completion-test
cd "$work"
touch settings.conf certs.pem
mkdir certs

# check: every line of the table, in this shell as it is.
check() {
    local line want got
    while IFS='|' read -r line want; do
        read -r -a COMP_WORDS <<<"$line"
        [ "${line: -1}" != " " ] || COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        COMPREPLY=()
        # As bash runs it: without errexit (compopt fails outside a real completion).
        set +e
        _vornsyslogctl
        set -e
        got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
        [ "${got% }" = "$want" ] || fail "$1: '$line': got '${got% }', wanted '$want'"
    done <<'CASES'
vornsyslogctl s|service set show status
vornsyslogctl st|status
vornsyslogctl h|help
vornsyslogctl help se|service set
vornsyslogctl service |restart start stop
vornsyslogctl service start |--help --json --verbose -v
vornsyslogctl set --transport |tcp udp
vornsyslogctl set --transport=u|udp
vornsyslogctl test --tls o|off on
vornsyslogctl set --facilities auth,da|auth,daemon
vornsyslogctl set --severities w|warning
vornsyslogctl set --min-severity=cr|crit
vornsyslogctl show se|settings.conf
vornsyslogctl set --ca cer|certs certs.pem
vornsyslogctl set --ca=certs.p|certs.pem
vornsyslogctl set settings.conf --p|--port
vornsyslogctl set settings.conf --min|--min-severity
vornsyslogctl --version s|service set show status
CASES
}

# Plain bash first, then with the bash-completion library that an admin's shell loads.
(
    # shellcheck source=/dev/null
    . "$1"
    check "plain bash"
)
if [ -r /usr/share/bash-completion/bash_completion ]; then
    # shellcheck source=/dev/null
    . /usr/share/bash-completion/bash_completion
    # shellcheck source=/dev/null
    . "$1"
    check "bash-completion"
fi
finish
