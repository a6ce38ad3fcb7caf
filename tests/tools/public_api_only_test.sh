#!/bin/sh
# The tool is a front end on the public API, as the settings page is: its sources include the
# library's public headers, the shared facts and the tool's own files, nothing of src/ or host/.
# Usage: public_api_only_test.sh SOURCE_DIR
set -eu
source=$1
status=0
for file in "$source"/tools/*.cpp "$source"/tools/*.h; do
    found=$(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file" | while read -r header; do
        case "$header" in
        vornsyslogclient.h | vornsc.h | vorn_facts.h) continue ;;
        esac
        [ -f "$source/tools/$header" ] || echo "$header"
    done)
    for header in $found; do
        echo "FAIL: ${file#"$source"/} includes \"$header\", which is not public and not the tool's"
        status=1
    done
done
exit "$status"
