#!/bin/bash
# dev/bench_plot.py on fixed inputs: the connection test's tables read as phases in ms and
# ratios, Google Benchmark's medians paired into ratios, and one PNG drawn from both.
# Usage: bench_plot_test.sh SOURCE_DIR
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

source=$1
data=$source/tests/tools/bench_plot
plot=$source/dev/bench_plot.py
make_work_dir "${TMPDIR:-/tmp}" vorn-bench-plot-test
# Loading the script as a module must leave no byte code in the source tree.
export PYTHONDONTWRITEBYTECODE=1

python3 "$plot" phases "$data/connection_test.txt" "$work/connection_test.json"
python3 - "$work/connection_test.json" <<'PY' || fail "phases read from the tables"
import json, sys
got = json.load(open(sys.argv[1]))
assert got["phases"]["tcp"] == {"total": 701.0, "start": 90.0, "sleeps": 500.0, "stats": 50.0,
                                "stop": 55.0, "rest": 6.0}, got["phases"]["tcp"]
assert sorted(got["phases"]) == ["closed-tcp", "tcp", "tls", "udp"], got["phases"]
assert {"figure": "closed TCP port: median of 5 tests", "ratio": 1.02} in got["ratios"], got
assert {"figure": "udp: messages received per test", "ratio": 1.0} in got["ratios"], got
PY
python3 -c '
import importlib.util, json, sys
spec = importlib.util.spec_from_file_location("plot", sys.argv[1])
plot = importlib.util.module_from_spec(spec)
spec.loader.exec_module(plot)
got = plot.google_benchmark_ratios(json.load(open(sys.argv[2])))
sys.exit(0 if got == [("Tokenize items:10 vs absl::StrSplit", 2.0)] else f"got {got}")
' "$plot" "$data/google_benchmark.json" || fail "ratios from Google Benchmark's medians"

if command -v gnuplot >/dev/null; then
    python3 "$plot" draw "$work/bench.png" "$work/connection_test.json" "$data/google_benchmark.json" ||
        fail "no picture drawn"
    [ "$(head -c 8 "$work/bench.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
        fail "bench.png is not a PNG"
else
    echo "gnuplot is not installed: no picture drawn" >&2
fi
python3 "$plot" draw "$work/ratios.png" "$data/google_benchmark.json" ||
    fail "ratios alone draw no picture"
finish
