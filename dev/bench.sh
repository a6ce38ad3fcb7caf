#!/bin/bash
# Builds the benchmarks (Release, in build-bench) and runs them all; each prints its figures
# beside their reference as a table. The tables, the benchmarks' JSON output and one picture of
# them (bench.png: the connection test's phases per transport and every ratio) go to
# build-bench/results. The connection test needs root for its sandbox; all of it takes about
# four minutes.
set -eu -o pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-bench"
results="$build/results"

"$top/dev/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORNSYSLOGCLIENT_BUILD_BENCH=ON -DVORNSYSLOGCLIENT_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -rf "$results"
mkdir -p "$results"

# run NAME COMMAND...: the command's tables on stdout and in results/NAME.txt.
run() {
    name=$1
    shift
    "$@" | tee "$results/$name.txt"
}

echo "== machine: $(nproc) cores" | tee "$results/machine.txt"
# Ours and the reference run interleaved in random order, and the tables show medians, so a
# machine that is busy with other work meanwhile slows both sides alike.
interleaved="--benchmark_color=false --benchmark_enable_random_interleaving=true
--benchmark_report_aggregates_only=true"
echo "== Tokenize and List2String beside absl"
# shellcheck disable=SC2086 # the flags are meant to split
run string_list "$build/bench/string_list_bench" $interleaved --benchmark_out_format=json \
    --benchmark_out="$results/string_list.json" \
    --benchmark_repetitions=10 --benchmark_min_time=0.1
echo "== SettingLoad and SettingSave beside their floor"
# shellcheck disable=SC2086
run settings_file "$build/bench/settings_file_bench" $interleaved --benchmark_out_format=json \
    --benchmark_out="$results/settings_file.json" \
    --benchmark_repetitions=3
echo "== SendTestLogMsg beside the floor of its sleeps"
run connection_test "$build/bench/connection_test_bench"
# Its tables as JSON for the picture.
python3 "$top/dev/bench_plot.py" phases "$results/connection_test.txt" "$results/connection_test.json"
echo "== the host API's connection test beside its budgets"
run host_api "$build/bench/host_api_bench"
echo "== testscript.sh start alone"
run testscript_start "$top/bench/testscript_start_bench.sh" "$build" 20
echo "== forwarder intake beside a minimal syslog-ng and rsyslog"
run forwarder_intake "$top/bench/forwarder_intake_bench.sh" "$build" 5 200000

python3 "$top/dev/bench_plot.py" draw "$results/bench.png" "$results"/*.json
echo "== tables, JSON and the picture: $results (bench.png)"
