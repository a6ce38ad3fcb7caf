#!/bin/sh
# Fails when libvornhost exports anything but the host functions.
set -eu
library="$1"

extra=$(nm -D --defined-only "$library" | awk '{ print $3 }' | grep -Ev '^(QARN|VORN)' || true)
if [ -n "$extra" ]; then
    echo "$library exports more than the host functions:" >&2
    echo "$extra" >&2
    exit 1
fi
for function in QARNFileGetKeyValue QARNFileSetKeys QARNSzHashAlloc QARNSzHashSetValue; do
    if ! nm -D --defined-only "$library" | awk '{ print $3 }' | grep -qx "$function"; then
        echo "$library does not export $function" >&2
        exit 1
    fi
done
echo "ok: $library exports the host functions only"
