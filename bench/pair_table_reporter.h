// Prints, after the usual console output, one table that sets each of our figures beside the
// figure of its reference (a peer library or the floor of the same work) measured in the same run.
#ifndef VORNSYSLOGCLIENT_BENCH_PAIR_TABLE_REPORTER_H
#define VORNSYSLOGCLIENT_BENCH_PAIR_TABLE_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// Benchmarks are named "<figure>/ours" and "<figure>/<reference>", with any arguments after
// that; runs that share figure and arguments become one row.
class PairTableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &reports) override;
    void Finalize() override;

  private:
    struct Row {
        double ours = -1;
        double reference = -1;
        std::string referenceName;
        bool complexity = false;
        double oursRms = -1;
        double referenceRms = -1;
    };
    std::vector<std::pair<std::string, std::string>> order_;
    std::map<std::pair<std::string, std::string>, Row> rows_;
};

// Runs the benchmarks selected on the command line and prints the table; the body of main().
int RunWithPairTable(int argc, char **argv);

#endif
