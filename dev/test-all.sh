#!/bin/sh
# Installs what is missing, then builds and runs every test: once plainly and once under
# AddressSanitizer and UndefinedBehaviorSanitizer, the unit tests under valgrind, the format and
# script checks, and a short run of each fuzz target. One line per stage with its time; the full
# output goes to build-plain/test-all.log, and only a failing stage shows its own.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${VORN_TEST_JOBS:-$(nproc)}
mkdir -p "$top/build-plain"
log=$top/build-plain/test-all.log
: >"$log"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# stage NAME FILTER COMMAND...: runs the command with its output in the log; prints one line with
# the time it took, and on failure the command's output through FILTER.
stage() {
    name=$1 filter=$2
    shift 2
    printf '%-34s' "$name"
    echo "== $name" >>"$log"
    started=$(date +%s)
    status=0
    "$@" >"$work/stage.log" 2>&1 || status=$?
    cat "$work/stage.log" >>"$log"
    seconds=$(($(date +%s) - started))
    if [ "$status" -ne 0 ]; then
        echo "FAILED after ${seconds} s (exit $status)"
        "$filter" <"$work/stage.log"
        echo "full log: $log" >&2
        exit 1
    fi
    echo "ok  ${seconds} s"
}

# A failing ctest run shows the tests that failed, with their output, and its summary; the lines
# of tests that started and passed are left out.
ctest_failures() {
    grep -Ev '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'
}

# Run in the "||" of stage, where set -e does not apply: each check's status is kept by hand.
format_and_scripts() {
    git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror &&
        git ls-files '*.sh' '*.bash.in' '.ci/run' | xargs shellcheck
}

# configure BUILD_DIR CMAKE_OPTION...
configure() {
    build=$1
    shift
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# Every test binary in the build tree under valgrind, but those of this list: the crash and
# concurrency tests measure other processes, the end-to-end and forwarding tests mostly run
# daemons, the sandbox, the kernel link and the numbered sender are helpers of other tests, and
# c_host is a C host that ctest runs with its arguments.
valgrind_excluded=" save_crash_test concurrent_save_test connection_e2e_test forwarding_test \
    vorn-sandbox kernel_link numbered_sender c_host "

valgrind_unit_tests() {
    find "$top/build-plain/tests" -path '*/CMakeFiles' -prune -o -type f -perm -u+x -print |
        sort >"$work/binaries"
    ran=0
    while read -r binary; do
        case "$valgrind_excluded" in
        *" ${binary##*/} "*) continue ;;
        esac
        head -c 4 "$binary" | grep -q 'ELF' || continue
        echo "valgrind: ${binary#"$top"/build-plain/}"
        valgrind --vgdb=no --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite \
            -q "$binary" </dev/null || {
            echo "valgrind found errors in $binary"
            return 1
        }
        ran=$((ran + 1))
    done <"$work/binaries"
    [ "$ran" -gt 0 ] || {
        echo "no unit test binary found under $top/build-plain/tests"
        return 1
    }
}

fuzz() {
    CC=clang CXX=clang++ configure "$top/build-fuzz" -DVORNSYSLOGCLIENT_BUILD_FUZZ=ON \
        -DVORNSYSLOGCLIENT_BUILD_TESTS=OFF
    cmake --build "$top/build-fuzz" -j "$jobs" --target key_value_reader_fuzz
    mkdir "$work/corpus" "$work/tmp"
    # New inputs go to the scratch corpus, so the committed seeds stay as they are.
    TMPDIR="$work/tmp" "$top/build-fuzz/fuzz/key_value_reader_fuzz" "$work/corpus" \
        "$top/fuzz/corpus/key_value_reader" "$top/build-fuzz/fuzz/seeds/key_value_reader" \
        -max_total_time=20 -max_len=8192 -artifact_prefix="$top/build-fuzz/"
}

stage "install missing packages" cat "$top/dev/install-deps.sh"
stage "format and scripts" cat format_and_scripts
for flavour in plain sanitize; do
    sanitize=OFF
    [ "$flavour" = sanitize ] && sanitize=ON
    stage "configure: $flavour" cat configure "$top/build-$flavour" \
        -DVORNSYSLOGCLIENT_SANITIZE="$sanitize"
    stage "build: $flavour" cat cmake --build "$top/build-$flavour" -j "$jobs"
    stage "ctest: $flavour" ctest_failures ctest --test-dir "$top/build-$flavour" -j "$jobs" \
        --output-on-failure --timeout 300 --label-exclude systemd
    grep -E '^[0-9]+% tests passed' "$work/stage.log" || :
done
# The service under a real systemd as PID 1, in a container: alone, after the suite.
stage "ctest: systemd container" ctest_failures ctest --test-dir "$top/build-plain" \
    --output-on-failure --label-regex systemd
grep -E '^[0-9]+% tests passed|SKIP' "$work/stage.log" || :
stage "valgrind: unit tests" cat valgrind_unit_tests
stage "fuzz: key/value reader, 20 s" cat fuzz
grep '^Done' "$work/stage.log" | sed 's/^/    /'
echo "== all tests passed (full log: $log)"
