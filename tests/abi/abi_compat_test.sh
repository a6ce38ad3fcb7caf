#!/bin/sh
# The library's ABI against the one first released (main 2718c1e): the class, the free functions
# and the host API may only gain functions, never lose or change one.
# Usage: abi_compat_test.sh LIBRARY BASELINE.abi.xz
set -eu
library=$1
baseline=$2
if ! command -v abidiff >/dev/null 2>&1 || ! command -v xz >/dev/null 2>&1; then
    echo "SKIP: abidiff (abigail-tools) or xz is not installed"
    exit 77
fi
# Without debugging information abidiff sees no types to compare.
if ! readelf -S "$library" | grep -q '\.debug_info'; then
    echo "SKIP: $library has no debugging information (build with -g)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xz -dc "$baseline" >"$work/baseline.abi"
status=0
abidiff "$work/baseline.abi" "$library" >"$work/report" || status=$?
cat "$work/report"
# Bit 1: abidiff's own error, bit 2: usage, bit 8: an incompatible change; 4 alone is additions.
if [ $((status & 11)) -ne 0 ]; then
    echo "FAIL: abidiff exit $status"
    exit 1
fi
for kind in Functions Variables; do
    if ! grep -q "^$kind changes summary: 0 Removed, 0 Changed" "$work/report"; then
        echo "FAIL: $kind were removed or changed"
        exit 1
    fi
done
