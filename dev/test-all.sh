#!/bin/sh
# Installs what is missing, then builds and runs every test: once plainly and once under
# AddressSanitizer and UndefinedBehaviorSanitizer, the unit tests under valgrind, the format and
# script checks, and a short run of each fuzz target.
set -eu

fuzz_work=""
cleanup() {
    if [ -n "$fuzz_work" ]; then
        rm -rf "$fuzz_work"
    fi
}
trap cleanup EXIT

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

"$top/dev/install-deps.sh"

echo "== format and scripts"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
git ls-files '*.sh' '.ci/run' | xargs shellcheck

for flavour in plain sanitize; do
    echo "== build and test: $flavour"
    build="$top/build-$flavour"
    sanitize=OFF
    [ "$flavour" = sanitize ] && sanitize=ON
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVORNSYSLOGCLIENT_SANITIZE="$sanitize" >/dev/null
    cmake --build "$build" -j "$jobs"
    ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
done

# The unit tests once more under valgrind. The crash and concurrency tests are left out: they
# measure other processes, and the end-to-end tests mostly run daemons.
echo "== valgrind: unit tests"
for binary in "$top"/build-plain/tests/util/*_test "$top"/build-plain/tests/settings/*_test \
    "$top"/build-plain/tests/service/*_test "$top"/build-plain/tests/host/*_test \
    "$top"/build-plain/tests/tools/*_test; do
    case "$binary" in
    */save_crash_test | */concurrent_save_test) continue ;;
    esac
    if ! valgrind --vgdb=no --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite \
        -q "$binary" >"$top/build-plain/valgrind.log" 2>&1; then
        cat "$top/build-plain/valgrind.log"
        echo "valgrind found errors in $binary" >&2
        exit 1
    fi
    echo "clean: ${binary#"$top"/build-plain/}"
done
echo "== fuzz: key/value reader, 20 s"
fuzz_build="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNSYSLOGCLIENT_BUILD_FUZZ=ON -DVORNSYSLOGCLIENT_BUILD_TESTS=OFF >/dev/null
cmake --build "$fuzz_build" -j "$jobs" --target key_value_reader_fuzz
fuzz_work=$(mktemp -d)
mkdir "$fuzz_work/corpus" "$fuzz_work/tmp"
# New inputs go to the scratch corpus, so the committed seeds stay as they are.
if ! TMPDIR="$fuzz_work/tmp" "$fuzz_build/fuzz/key_value_reader_fuzz" "$fuzz_work/corpus" \
    "$top/fuzz/corpus/key_value_reader" "$fuzz_build/fuzz/seeds/key_value_reader" \
    -max_total_time=20 -max_len=8192 -artifact_prefix="$fuzz_build/" >"$fuzz_work/log" 2>&1; then
    cat "$fuzz_work/log"
    echo "fuzz target key_value_reader_fuzz failed; its input is in $fuzz_build" >&2
    exit 1
fi
grep '^Done' "$fuzz_work/log"
echo "== all tests passed"
