// Tokenize and List2String beside absl::StrSplit and absl::StrJoin doing the same work into the
// same container, on filter-like lists of 10 to 1,000,000 items.
#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <list>
#include <string>

#include "pair_table_reporter.h"
#include "vornsyslogclient.h"

namespace {

// Items of the lengths that filter lists hold, empty ones included.
std::list<std::string> MakeItems(std::int64_t count) {
    static const char *const names[] = {"kern", "user", "mail", "daemon", "auth",   "",
                                        "lpr",  "news", "uucp", "cron",   "local7", "authpriv"};
    std::list<std::string> items;
    for (std::int64_t i = 0; i < count; ++i) {
        items.emplace_back(names[i % (sizeof names / sizeof names[0])]);
    }
    return items;
}

std::string MakeText(std::int64_t count) {
    return absl::StrJoin(MakeItems(count), ",");
}

void TokenizeOurs(benchmark::State &state) {
    const std::string text = MakeText(state.range(0));
    const std::string delimiters = ",";
    for (auto _ : state) {
        std::list<std::string> items = Tokenize(text, delimiters);
        benchmark::DoNotOptimize(items);
    }
    state.SetComplexityN(state.range(0));
}

void TokenizePeer(benchmark::State &state) {
    const std::string text = MakeText(state.range(0));
    const std::string delimiters = ",";
    for (auto _ : state) {
        std::list<std::string> items = absl::StrSplit(text, absl::ByAnyChar(delimiters));
        benchmark::DoNotOptimize(items);
    }
    state.SetComplexityN(state.range(0));
}

// The same contract as List2String: the list and separator go by value, so the caller copies
// them and destroys the copies after the call. The order of those frees decides how much of the
// heap glibc hands back and faults in again, so the peer must follow it too.
__attribute__((noinline)) std::string StrJoinByValue(std::list<std::string> items,
                                                     std::string separator) {
    return absl::StrJoin(items, separator);
}

template <std::string (*join)(std::list<std::string>, std::string)>
void JoinCopied(benchmark::State &state) {
    const std::list<std::string> items = MakeItems(state.range(0));
    const std::string separator = ",";
    for (auto _ : state) {
        std::string text = join(items, separator);
        benchmark::DoNotOptimize(text);
    }
    state.SetComplexityN(state.range(0));
}

// The peer on the caller's own list: what the copy that our interface makes costs on top.
void JoinInPlace(benchmark::State &state) {
    const std::list<std::string> items = MakeItems(state.range(0));
    const std::string separator = ",";
    for (auto _ : state) {
        std::string text = absl::StrJoin(items, separator);
        benchmark::DoNotOptimize(text);
    }
    state.SetComplexityN(state.range(0));
}

// Lists of a million items leave the heap fragmented for whatever runs next; starting every
// run from a consolidated heap keeps the figures independent of the order they run in.
void TrimHeap(const benchmark::State &) {
    malloc_trim(0);
}

void Sizes(benchmark::internal::Benchmark *benchmark) {
    benchmark->Setup(TrimHeap)
        ->ArgName("items")
        ->Arg(10)
        ->Arg(1000)
        ->Arg(100000)
        ->Arg(1000000)
        ->Complexity(benchmark::oN);
}

}  // namespace

BENCHMARK(TokenizeOurs)->Name("Tokenize/ours")->Apply(Sizes);
BENCHMARK(TokenizePeer)->Name("Tokenize/absl::StrSplit")->Apply(Sizes);
BENCHMARK(JoinCopied<List2String>)->Name("List2String/ours")->Apply(Sizes);
BENCHMARK(JoinCopied<StrJoinByValue>)->Name("List2String/absl::StrJoin")->Apply(Sizes);
BENCHMARK(JoinCopied<List2String>)->Name("List2String vs no copy/ours")->Apply(Sizes);
BENCHMARK(JoinInPlace)->Name("List2String vs no copy/StrJoin(&)")->Apply(Sizes);

int main(int argc, char **argv) {
    return RunWithPairTable(argc, argv);
}
