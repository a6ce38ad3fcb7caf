/*
 * Collects benchmark results as they are reported and prints them as paired rows once the run
 * ends. Each report is split into a figure, a role and arguments; the role picks which half of a
 * row the time fills, in nanoseconds. Rows build up in a map beside a list of keys, which is
 * sorted and printed at finalization, so reporting must be over by then. The entry function parses
 * the flags and hands the reporter to the benchmark library, which drives both steps.
 */
#include "pair_table_reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <tuple>

namespace {

// Nanoseconds per unit, so figures of different benchmarks compare in one unit.
double ToNanoseconds(double value, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kSecond:
            return value * 1e9;
        case benchmark::kMillisecond:
            return value * 1e6;
        case benchmark::kMicrosecond:
            return value * 1e3;
        case benchmark::kNanosecond:
            return value;
    }
    // Reached only by a value outside the enumerators, which is then taken as nanoseconds.
    return value;
}

// The unit is chosen before rounding: 1500 gives "1.500 us", but 999.96 gives "1000.0 ns".
std::string FormatTime(double ns) {
    char text[32];
    if (ns >= 1e9) {
        std::snprintf(text, sizeof text, "%.3f s", ns / 1e9);
    } else if (ns >= 1e6) {
        std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
    } else if (ns >= 1e3) {
        std::snprintf(text, sizeof text, "%.3f us", ns / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    }
    return text;
}

// The number in arguments such as "items:1000", so rows sort by size.
long long ArgumentValue(const std::string &args) {
    // Only the number after the last colon counts; without a colon parsing starts at the front,
    // and text with no leading number gives 0.
    const std::string::size_type colon = args.rfind(':');
    return std::atoll(args.c_str() + (colon == std::string::npos ? 0 : colon + 1));
}

}  // namespace

void PairTableReporter::ReportRuns(const std::vector<Run> &reports) {
    ConsoleReporter::ReportRuns(reports);
    for (const Run &run : reports) {
        if (run.error_occurred) {
            continue;
        }
        const bool bigO = run.report_big_o || run.report_rms;
        // Fit results are aggregates too, so they are exempted here. Plain repetitions also pass,
        // and a later median overwrites their value.
        if (run.run_type == Run::RT_Aggregate && !bigO && run.aggregate_name != "median") {
            continue;
        }
        const std::string &name = run.run_name.function_name;
        // Splits at the last slash: "Tokenize/absl::StrSplit" gives figure "Tokenize" and role
        // "absl::StrSplit".
        const std::string::size_type slash = name.rfind('/');
        if (slash == std::string::npos) {
            continue;
        }
        const std::string figure = name.substr(0, slash);
        const std::string role = name.substr(slash + 1);
        // The fit's coefficient and its error arrive as separate runs; this shared key puts them
        // in one row.
        const std::string args = bigO ? "complexity" : run.run_name.args;
        const auto key = std::make_pair(figure, args);
        // Must precede the indexing below, which inserts the key; otherwise order_ would never
        // receive it.
        if (rows_.find(key) == rows_.end()) {
            order_.push_back(key);
        }
        Row &row = rows_[key];
        row.complexity = bigO;
        if (run.report_rms) {
            // The fit's relative error: small when the times really grow linearly.
            (role == "ours" ? row.oursRms : row.referenceRms) = run.GetAdjustedRealTime();
            continue;
        }
        const double value = ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
        if (role == "ours") {
            row.ours = value;
        } else {
            row.reference = value;
            row.referenceName = role;
        }
    }
}

void PairTableReporter::Finalize() {
    ConsoleReporter::Finalize();
    std::ostream &out = GetOutputStream();
    char line[256];
    std::snprintf(line, sizeof line, "\n%-48s %12s %12s %7s  %s\n", "figure", "ours", "reference",
                  "ratio", "reference is");
    out << line;
    // Interleaved runs arrive in any order: figures by name, sizes rising, complexity last.
    std::stable_sort(order_.begin(), order_.end(), [&](const auto &a, const auto &b) {
        const auto rank = [&](const std::pair<std::string, std::string> &key) {
            const bool complexity = rows_[key].complexity;
            // False sorts before true, which puts the fit after the sizes.
            return std::make_tuple(key.first, complexity,
                                   complexity ? 0 : ArgumentValue(key.second));
        };
        return rank(a) < rank(b);
    });
    for (const auto &key : order_) {
        const Row &row = rows_[key];
        // A half that was never reported is still -1, so the row has no ratio to show.
        if (row.ours < 0 || row.reference < 0) {
            continue;
        }
        std::string figure = key.first + " " + key.second;
        if (row.complexity) {
            char fit[64];
            std::snprintf(fit, sizeof fit, " x N (rms %.0f%%/%.0f%%)", row.oursRms * 100,
                          row.referenceRms * 100);
            figure = key.first + fit;
        }
        const std::string ours = FormatTime(row.ours);
        const std::string reference = FormatTime(row.reference);
        std::snprintf(line, sizeof line, "%-48s %12s %12s %7.2f  %s\n", figure.c_str(),
                      ours.c_str(), reference.c_str(), row.ours / row.reference,
                      row.referenceName.c_str());
        out << line;
    }
    out.flush();
}

int RunWithPairTable(int argc, char **argv) {
    // Removes the flags it recognises from argv, so whatever remains is an error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    PairTableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
