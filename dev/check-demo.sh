#!/bin/bash
# Runs the README's first command, dev/demo.sh, in a fresh clone of this tree's committed state
# and checks the verdicts it prints, so that a demo that breaks fails CI instead of a newcomer.
set -eu -o pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
clone=$(mktemp -d /var/tmp/vorn-demo-clone.XXXXXX)
trap 'rm -rf "$clone"' EXIT
git clone -q "$top" "$clone/tree"
output=$clone/demo.out
status=0
"$clone/tree/dev/demo.sh" 2>&1 | tee "$output" || status=$?
if [ "$status" -ne 0 ]; then
    echo "check-demo: dev/demo.sh exited with status $status" >&2
    exit 1
fi

# section TITLE-PREFIX PATTERN...: the demo's section whose "== " line starts with TITLE-PREFIX
# holds a line matching each PATTERN (extended regular expressions).
failures=0
section() {
    local title=$1 pattern text
    shift
    text=$(awk -v title="== $title" '
        /^== / { inside = (index($0, title) == 1) }
        inside' "$output")
    if [ -z "$text" ]; then
        echo "check-demo: the demo printed no section \"== $title\"" >&2
        failures=$((failures + 1))
        return
    fi
    for pattern in "$@"; do
        if ! grep -Eq -- "$pattern" <<<"$text"; then
            echo "check-demo: section \"== $title\" lacks a line matching: $pattern" >&2
            failures=$((failures + 1))
        fi
    done
}

delivered='^   \| Test message from '
section "udp:" '^connection test passed: ' '^   exit status 0$' \
    '^   the receiver got 1 message\(s\):$' "$delivered"
section "tcp:" '^connection test passed: ' '^   exit status 0$' \
    '^   the receiver got 1 message\(s\):$' "$delivered"
section "tls:" '^connection test passed: .*over TLS' '^   exit status 0$' \
    '^   the receiver got 1 message\(s\):$' "$delivered"
section "no server:" '^connection test failed: .*no TCP connection' '^   exit status 1$'
section "settings page:" '^   the page says: Delivered' '^   screenshot: '

if [ "$failures" -ne 0 ]; then
    echo "check-demo: $failures verdict(s) of the demo are not what README.md says" >&2
    exit 1
fi
echo "check-demo: every verdict of the demo is as README.md says"
