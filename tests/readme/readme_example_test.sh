#!/bin/bash
# The C++ example of the docs (docs/host-api.md), run as they say: saved as example.cpp at the top
# of the tree, then the shell block that follows it, word for word, in a directory whose "build"
# is this build tree (the README's Build section made it). Its output must be the one the docs
# show. Every other C or C++ block of the given Markdown files (the README, docs/) must compile
# against the headers the example installed, so no sample there goes stale unnoticed.
# Usage: readme_example_test.sh EXAMPLE_MD BUILD_DIR CXX CXXFLAGS [MD_FILE|MD_DIR...]
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

readme=$1
build=$2
cxx=$3
cxxflags=$4
shift 4
make_work_dir "${TMPDIR:-/tmp}" vorn-readme-test

# block LANGUAGE: the first fenced block of that language after the cpp block (or the cpp block).
block() {
    awk -v fence="\`\`\`$1" '
        $0 == "```cpp" && !seen { seen = 1; if (fence == "```cpp") { inside = 1 }; next }
        seen && !done && $0 == fence && !inside { inside = 1; next }
        inside && $0 == "```" { inside = 0; done = 1; next }
        inside && !done { print }' "$readme"
}

mkdir "$work/tree"
block cpp >"$work/tree/example.cpp"
block sh >"$work/steps.sh"
block text >"$work/expected"
[ -s "$work/tree/example.cpp" ] || fail_now "$readme has no cpp block"
grep -q 'example.cpp' "$work/steps.sh" || fail_now "$readme has no steps after the example: $(cat "$work/steps.sh")"
[ -s "$work/expected" ] || fail_now "$readme shows no output of the example"

ln -s "$build" "$work/tree/build"
# The compiler the build used, with the flags a sanitized library needs, as "c++".
mkdir "$work/bin"
printf '#!/bin/sh\nexec %s %s -Wall -Wextra -Wpedantic -Werror "$@"\n' "$cxx" "$cxxflags" >"$work/bin/c++"
chmod 755 "$work/bin/c++"
cd "$work/tree"
PATH=$work/bin:$PATH bash -eu -o pipefail "$work/steps.sh" >"$work/output" 2>"$work/err" ||
    fail_now "the README's steps failed: $(cat "$work/err")"
# The steps print the example's output last.
tail -n "$(wc -l <"$work/expected")" "$work/output" | diff -u "$work/expected" - ||
    fail "the example's output differs from the README's"
grep -qx 'server_addr="192.0.2.10"' "$work/tree/syslog-client.conf" || fail "no settings file written"
[ ! -e "$work/tree/stage/usr" ] || fail "the install reached beyond the lib and dev components"

# The other samples: each C or C++ block but the example, compiled on its own.
include=$work/tree/stage/include
[ -f "$include/vornsc.h" ] || fail_now "the example's install left no vornsc.h in $include"
mkdir "$work/samples"
find "$@" -name '*.md' -type f | sort | while read -r file; do
    awk -v out="$work/samples/$(basename "$file" .md)" '
        inside && $0 == "```" { inside = 0; close(name); next }
        inside { print > name; next }
        $0 == "```cpp" || $0 == "```c" { n++; inside = 1; name = out "." n "." substr($0, 4) }' \
        "$file"
done
cmp -s "$work/tree/example.cpp" "$work/samples/$(basename "$readme" .md).1.cpp" ||
    fail "the example is not the first C++ block of $readme"
rm -f "$work/samples/$(basename "$readme" .md).1.cpp"
for sample in "$work/samples"/*; do
    [ -e "$sample" ] || continue
    case "$sample" in
    *.c) language=c standard=c11 ;;
    *) language=c++ standard=c++17 ;;
    esac
    PATH=$work/bin:$PATH c++ -x "$language" -std="$standard" -fsyntax-only -I "$include" "$sample" \
        2>"$work/sample.err" || fail "the sample ${sample##*/} does not compile: $(cat "$work/sample.err")"
done
finish
