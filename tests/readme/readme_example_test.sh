#!/bin/bash
# The C++ example of README.md, as written there: built against the built library and
# libvornhost, run in a directory of its own, and its output compared with the one the README
# shows.
# Usage: readme_example_test.sh README CXX CXXFLAGS INCLUDE_DIR LIBRARY_DIR HOST_LIBRARY_DIR
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

readme=$1
cxx=$2
cxxflags=$3
include=$4
libdir=$5
hostdir=$6
make_work_dir "${TMPDIR:-/tmp}" vorn-readme-test

# block LANGUAGE: the first fenced block of README.md opened with that language.
block() {
    awk -v fence="\`\`\`$1" '
        $0 == fence && !done { inside = 1; next }
        inside && $0 == "```" { inside = 0; done = 1; next }
        inside { print }' "$readme"
}

block cpp >"$work/example.cpp"
block text >"$work/expected"
[ -s "$work/example.cpp" ] || fail_now "README.md has no cpp block"
[ -s "$work/expected" ] || fail_now "README.md shows no output of the example"

# shellcheck disable=SC2086 # flags are meant to split into words
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $cxxflags -I"$include" \
    "$work/example.cpp" -o "$work/example" \
    -L"$libdir" -L"$hostdir" -lvornsyslogclient -lvornhost -Wl,-rpath,"$libdir:$hostdir"
cd "$work"
./example >"$work/output"
diff -u "$work/expected" "$work/output"
grep -qx 'server_addr="192.0.2.10"' "$work/syslog-client.conf"
