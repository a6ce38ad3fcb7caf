#!/bin/sh
# Builds the benchmarks (Release, in build-bench) and runs them all; each prints its figures
# beside their reference as a table. The connection test needs root for its sandbox and runs
# for about two minutes.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-bench"

"$top/dev/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORNSYSLOGCLIENT_BUILD_BENCH=ON -DVORNSYSLOGCLIENT_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

echo "== machine: $(nproc) cores"
echo "== Tokenize and List2String beside absl"
"$build/bench/string_list_bench" --benchmark_color=false
echo "== SettingLoad and SettingSave beside their floor"
"$build/bench/settings_file_bench" --benchmark_color=false
echo "== SendTestLogMsg beside the floor of its sleeps"
"$build/bench/connection_test_bench"
echo "== testscript.sh start alone"
"$top/bench/testscript_start_bench.sh" "$build" 20
