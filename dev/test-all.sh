#!/bin/sh
# Installs what is missing, then builds and runs every test: once plainly and once under
# AddressSanitizer and UndefinedBehaviorSanitizer, plus the format and script checks.
set -eu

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
echo "== all tests passed"
