#!/bin/sh
# Loads under concurrent savers, with more loads than CTest runs: prints, per file system and
# number of savers, how many loads answered -1 because the file never held still and how many
# gave a record that no save wrote (which must be 0).
# Usage: bench/settings_consistency.sh BUILD_DIR [LOADS] [DIRECTORY...]
set -eu

build=${1:?usage: settings_consistency.sh BUILD_DIR [LOADS] [DIRECTORY...]}
loads=${2:-20000}
if [ "$#" -ge 2 ]; then
    shift 2
else
    shift "$#"
fi
if [ "$#" -eq 0 ]; then
    set -- /var/tmp /dev/shm
fi
binary="$build/tests/host/concurrent_save_test"
[ -x "$binary" ] || { echo "no $binary: build the tests first" >&2; exit 1; }

for directory in "$@"; do
    fs=$(stat -f -c %T "$directory")
    echo "== $directory ($fs), $loads loads"
    TMPDIR=$directory VORN_CONSISTENCY_LOADS=$loads timeout 600 "$binary" \
        --gtest_filter='Savers/*' | grep -E 'savers,|FAILED' || true
done
