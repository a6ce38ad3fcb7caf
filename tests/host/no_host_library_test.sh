#!/bin/sh
# Fails when the library lists a host library among its NEEDED entries, or defines a host function.
set -eu
library="$1"

if readelf -d "$library" | grep NEEDED | grep -q vornhost; then
    echo "$library needs libvornhost" >&2
    exit 1
fi
for function in QARNFileGetKeyValue QARNFileSetKeys QARNSzHashAlloc QARNSzHashSetValue \
    VORNSyslogSocketWrite; do
    if nm -D --defined-only "$library" | grep -qw "$function"; then
        echo "$library defines $function" >&2
        exit 1
    fi
    if ! nm -D --undefined-only "$library" | grep -qw "$function"; then
        echo "$library does not call $function" >&2
        exit 1
    fi
done
echo "ok: $library leaves the host functions to its host"
