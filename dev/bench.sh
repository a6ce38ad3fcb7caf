#!/bin/sh
# Builds the benchmarks (Release, in build-bench) and runs them all; each prints its figures
# beside their reference as a table. The connection test needs root for its sandbox; all of it
# takes about four minutes.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-bench"

"$top/dev/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORNSYSLOGCLIENT_BUILD_BENCH=ON -DVORNSYSLOGCLIENT_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

echo "== machine: $(nproc) cores"
# Ours and the reference run interleaved in random order, and the tables show medians, so a
# machine that is busy with other work meanwhile slows both sides alike.
interleaved="--benchmark_color=false --benchmark_enable_random_interleaving=true
--benchmark_report_aggregates_only=true"
echo "== Tokenize and List2String beside absl"
# shellcheck disable=SC2086 # the flags are meant to split
"$build/bench/string_list_bench" $interleaved --benchmark_repetitions=10 --benchmark_min_time=0.1
echo "== SettingLoad and SettingSave beside their floor"
# shellcheck disable=SC2086
"$build/bench/settings_file_bench" $interleaved --benchmark_repetitions=3
echo "== SendTestLogMsg beside the floor of its sleeps"
"$build/bench/connection_test_bench"
echo "== testscript.sh start alone"
"$top/bench/testscript_start_bench.sh" "$build" 20
"$top/bench/forwarder_intake_bench.sh" "$build" 5 200000
