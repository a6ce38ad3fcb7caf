#!/usr/bin/env python3
"""Draws one picture from the benchmarks' JSON output: the connection test's phases per
transport (stacked, in ms) and every figure's ratio to its reference.

Usage: bench_plot.py draw OUT.png JSON...
       bench_plot.py phases TEXT OUT.json   (the connection test's tables as a phases file)

Each JSON file is either Google Benchmark's own (--benchmark_out_format=json), whose
"<figure>/ours/..." and "<figure>/<reference>/..." medians give ratios, or a phases file:
{"phases": {"udp": {"start": ms, ...}, ...}, "ratios": [{"figure": ..., "ratio": ...}]}.
"""
import json
import os
import re
import subprocess
import sys
import tempfile


def google_benchmark_ratios(data):
    medians = {}
    for run in data.get("benchmarks", []):
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        if run.get("error_occurred"):
            continue
        name = run.get("run_name", run["name"])
        parts = name.split("/")
        if len(parts) < 2:
            continue
        # Google Benchmark appends settings such as "real_time" to the name; they are no argument.
        args = [p for p in parts[2:] if not re.fullmatch(r"(real|process|manual)_time|"
                                                          r"min_time:.*|repeats:.*|iterations:.*", p)]
        figure, side, args = parts[0], parts[1], "/".join(args)
        medians[(figure, args, side)] = run["real_time"]
    ratios = []
    for (figure, args, side), ours in sorted(medians.items()):
        if side != "ours":
            continue
        for (other_figure, other_args, reference), value in medians.items():
            if (other_figure, other_args) == (figure, args) and reference != "ours" and value > 0:
                label = figure + (" " + args if args else "") + " vs " + reference
                ratios.append((label, ours / value))
    return ratios


def load(paths):
    phases = {}
    ratios = []
    for path in paths:
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
        if "phases" in data:
            phases.update(data["phases"])
            ratios += [(r["figure"], r["ratio"]) for r in data.get("ratios", [])]
        else:
            ratios += google_benchmark_ratios(data)
    return phases, ratios


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', "'") + '"'


def milliseconds(text):
    for unit, factor in ((" ms", 1.0), (" us", 0.001), (" s", 1000.0)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * factor
    return float(text)


def phases_from_text(text):
    """The connection test's tables: "figure ours reference ratio" rows, and the table whose
    header starts with "case total", each row a case with its phases in ms."""
    phases = {}
    ratios = []
    table = None
    for line in text.splitlines():
        words = line.split()
        if not words:
            table = None
            continue
        if words[:2] == ["figure", "ours"]:
            table = "ratios"
            continue
        if words[:2] == ["case", "total"]:
            table = words
            continue
        if table == "ratios" and len(words) >= 4:
            try:
                ratio = float(words[-1])
            except ValueError:
                continue
            # "<figure...> <number> <unit> <number> <unit> <ratio>", or counts without units
            tail = 5 if len(words) > 5 and not words[-2][0].isdigit() else 3
            ratios.append({"figure": " ".join(words[:-tail]), "ratio": ratio})
        elif isinstance(table, list) and not line.startswith("("):
            values = {}
            # a time is a number and its unit, a count a number alone
            cells = re.findall(r"-?[0-9.]+(?: (?:ms|us|s)\b)?", line[len(words[0]):])
            for name, word in zip(table[1:], cells):
                if name.endswith("#") or name in ("fail", "left"):
                    continue
                try:
                    values[name] = milliseconds(word)
                except ValueError:
                    pass
            if values:
                phases[words[0]] = values
    return {"phases": phases, "ratios": ratios}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "phases":
        with open(sys.argv[2], encoding="utf-8") as file:
            converted = phases_from_text(file.read())
        with open(sys.argv[3], "w", encoding="utf-8") as file:
            json.dump(converted, file, indent=1)
        return
    if len(sys.argv) < 4 or sys.argv[1] != "draw":
        sys.exit(__doc__)
    out = sys.argv[2]
    phases, ratios = load(sys.argv[3:])
    if not phases and not ratios:
        sys.exit("bench_plot.py: no phases and no ratios in " + " ".join(sys.argv[3:]))
    names = []
    for values in phases.values():
        names += [name for name in values if name not in names and name != "total"]
    with tempfile.TemporaryDirectory() as work:
        phase_data = os.path.join(work, "phases.dat")
        with open(phase_data, "w", encoding="utf-8") as file:
            file.write("case " + " ".join(names) + "\n")
            for case, values in phases.items():
                file.write(case + " " + " ".join(str(values.get(n, 0)) for n in names) + "\n")
        ratio_data = os.path.join(work, "ratios.dat")
        with open(ratio_data, "w", encoding="utf-8") as file:
            for index, (label, ratio) in enumerate(ratios):
                file.write(f"{index} {ratio} {quoted(label)}\n")
        height = max(500, 30 * len(ratios) + 150)
        script = [
            f"set terminal pngcairo size 1400,{height} font 'sans,9'",
            f"set output {quoted(out)}",
            "set termoption noenhanced",
            "set multiplot",
            "set origin 0,0",
            "set size 0.4,1",
            "set title 'Connection test: median time per phase'",
            "set style data histograms",
            "set style histogram rowstacked",
            "set style fill solid 0.8 border -1",
            "set boxwidth 0.6",
            "set ylabel 'ms'",
            "set key outside bottom center horizontal",
            "set yrange [0:*]",
        ]
        if names:
            columns = ", ".join(
                f"{quoted(phase_data)} using {i + 2}:xtic(1) title columnheader({i + 2})"
                for i in range(len(names)))
            script.append("plot " + columns)
        else:
            script.append("set label 'no phases measured' at graph 0.3,0.5")
            script.append("plot [0:1][0:1] -1 notitle")
        script += [
            "unset label",
            "set origin 0.4,0",
            "set size 0.6,1",
            "set lmargin 62",
            "set title 'Ours / reference (1 = as fast; below 1 faster)'",
            "set style data boxes",
            "set logscale x 10",
            "set xlabel 'ratio (log scale)'",
            "unset ylabel",
            "set yrange [-1:*]",
            "set ytics font ',7'",
            "unset key",
        ]
        if ratios:
            # Each bar runs from 1 to its ratio.
            script.append("set arrow from 1, graph 0 to 1, graph 1 nohead dt 2")
            script.append(f"plot {quoted(ratio_data)} using 2:1:(($2<1)?$2:1):(($2<1)?1:$2):"
                          "($1-0.35):($1+0.35):yticlabels(3) with boxxyerror fill solid 0.6")
        else:
            script.append("set label 'no ratios measured' at graph 0.3,0.5")
            script.append("plot [0.1:10][0:1] -1 notitle")
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True)


if __name__ == "__main__":
    main()
