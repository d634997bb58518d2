// Reading one JSON object of 10,000, 100,000 and 370,000 members (370,000 is
// about what fits the largest request body the MCP endpoint takes, 4 MiB),
// each beside its floor: the same text read by the unordered `nlohmann::json`
// (members in a balanced tree, no order kept), the two alternating call by
// call in one run:
//   BM_ReadObject       `parse_json_limited` (what every reader of outside
//                       JSON calls);
//   BM_ReadDiscarding   `parse_json_or_discarded`;
//   BM_LiteralMap       the GUI model's literal reader on the same map written
//                       as a literal ('k0': 0, ...), beside the floor reading
//                       it as JSON;
//   BM_McpPing          the MCP endpoint's whole handling of a ping whose
//                       params hold the object (`McpServer::handle_body`),
//                       beside the floor reading the body.
// BM_SameHashNames reads 10,000, 40,000 and 120,000 members whose 16-byte
// names were computed to share one value of the standard library's unkeyed
// string hash (tests/support/same_hash_names.h), beside the same number of
// ordinary 16-byte names, each against the floor reading its own text: the
// cost per member must stay flat for both.
// BM_LibraryOrdered reads 10,000 members with the library's own ordered
// parser, beside the same floor: the cost before the reader kept an index
// of each object's keys (it grows with the square of the member count).
// Every case reports the medians of its calls, wall time and the process's
// CPU time, for the program and its floor, and their ratio; the load average
// is printed before and after the run.
#include "app/agents/uitars/py_literal.h"
#include "app/mcp/protocol.h"
#include "app/utils/json_parse.h"
#include "app/utils/json_text.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "load_average.h"
#include "paired_samples.h"
#include "support/same_hash_names.h"

using zephra::Json;
using zephra::bench::print_load_average;
using zephra::bench::Sample;
using zephra::bench::timed;

namespace {

// {"k0":0,"k1":1,...,"k10":0,...}; with `quote` = '\'' the same map as a
// literal. 370,000 members make 4.4 MB.
std::string object_text(std::size_t members, char quote = '"') {
    std::string text = "{";
    text.reserve(members * 12);
    for (std::size_t i = 0; i < members; ++i) {
        if (i) text += ',';
        text += quote;
        text += 'k';
        text += std::to_string(i);
        text += quote;
        text += ':';
        text += static_cast<char>('0' + i % 10);
    }
    return text + "}";
}

std::string ping_body(std::size_t members) {
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + object_text(members) + "}";
}

// The program and the floor alternate call by call (the floor first in even
// calls, the program first in odd ones); `check` sees the last results.
template <class Program, class Floor>
void against_floor(benchmark::State& state, const std::string& text, Program&& program, Floor&& floor) {
    std::vector<Sample> prog_samples, floor_samples;
    int k = 0;
    for (auto _ : state) {
        auto run_floor = [&] {
            floor_samples.push_back(timed([&] {
                nlohmann::json value = floor();
                benchmark::DoNotOptimize(value);
            }));
        };
        auto run_program = [&] { prog_samples.push_back(timed([&] { program(); })); };
        if (k++ % 2 == 0) {
            run_floor();
            run_program();
        } else {
            run_program();
            run_floor();
        }
    }
    zephra::bench::report_against_floor(state, "prog", prog_samples, floor_samples);
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["members"] = static_cast<double>(state.range(0));
}

void BM_ReadObject(benchmark::State& state) {
    const std::string text = object_text(static_cast<std::size_t>(state.range(0)));
    if (zephra::utils::parse_json_limited(text).size() != static_cast<std::size_t>(state.range(0)))
        state.SkipWithError("the reader lost members");
    against_floor(
        state, text,
        [&] {
            Json value = zephra::utils::parse_json_limited(text);
            benchmark::DoNotOptimize(value);
        },
        [&] { return nlohmann::json::parse(text); });
}

void BM_ReadDiscarding(benchmark::State& state) {
    const std::string text = object_text(static_cast<std::size_t>(state.range(0)));
    against_floor(
        state, text,
        [&] {
            Json value = zephra::utils::parse_json_or_discarded(text);
            benchmark::DoNotOptimize(value);
        },
        [&] { return nlohmann::json::parse(text); });
}

void BM_LiteralMap(benchmark::State& state) {
    const std::size_t members = static_cast<std::size_t>(state.range(0));
    const std::string literal = object_text(members, '\'');
    const std::string text = object_text(members);
    const auto read = zephra::agents::uitars::read_literal(literal);
    if (!read || read->size() != members) state.SkipWithError("the literal reader lost members");
    against_floor(
        state, text,
        [&] {
            auto value = zephra::agents::uitars::read_literal(literal);
            benchmark::DoNotOptimize(value);
        },
        [&] { return nlohmann::json::parse(text); });
}

void BM_McpPing(benchmark::State& state) {
    const std::string body = ping_body(static_cast<std::size_t>(state.range(0)));
    zephra::mcp::McpServer server("bench", "", {});
    const auto answer = server.handle_body(body);
    if (!answer || !answer->contains("result")) state.SkipWithError("the ping was not answered");
    against_floor(
        state, body,
        [&] {
            auto reply = server.handle_body(body);
            benchmark::DoNotOptimize(reply);
        },
        [&] { return nlohmann::json::parse(body); });
}

// An object of `members` 16-byte names, all sharing one value of the
// library's string hash (`flood`) or ordinary ones: "n" with seven base-36
// digits and eight more characters of the number.
std::string named_object_text(std::size_t members, bool flood) {
    std::vector<std::string> names;
    if (flood) {
        names = zephra::test::same_hash_names(members, true);
    } else {
        for (std::size_t i = 0; i < members; ++i) {
            char name[17];
            std::snprintf(name, sizeof name, "n%07zx%08zu", i * 2654435761u % 0xfffffff, i);
            names.emplace_back(name);
        }
    }
    std::string text = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ',';
        text += zephra::utils::dump_compact(Json(names[i]));
        text += ':';
        text += static_cast<char>('0' + i % 10);
    }
    return text + "}";
}

void BM_SameHashNames(benchmark::State& state) {
    const auto members = static_cast<std::size_t>(state.range(0));
    const std::string text = named_object_text(members, state.range(1) != 0);
    if (zephra::utils::parse_json_limited(text).size() != members) state.SkipWithError("the reader lost members");
    against_floor(
        state, text,
        [&] {
            Json value = zephra::utils::parse_json_limited(text);
            benchmark::DoNotOptimize(value);
        },
        [&] { return nlohmann::json::parse(text); });
    state.counters["same_hash"] = static_cast<double>(state.range(1));
}

void BM_LibraryOrdered(benchmark::State& state) {
    const std::string text = object_text(static_cast<std::size_t>(state.range(0)));
    against_floor(
        state, text,
        [&] {
            Json value = Json::parse(text);
            benchmark::DoNotOptimize(value);
        },
        [&] { return nlohmann::json::parse(text); });
}

// Fixed call counts: every case runs its pairs in one block; the benchmark
// program's repetitions (scripts/bench.sh: 5) repeat the block.
void pairs(benchmark::internal::Benchmark* b, int calls) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(calls);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10000)->Arg(100000)->Arg(370000);
    pairs(b, 10);
}

}  // namespace

BENCHMARK(BM_ReadObject)->Apply(sizes);
BENCHMARK(BM_ReadDiscarding)->Apply(sizes);
BENCHMARK(BM_LiteralMap)->Apply(sizes);
BENCHMARK(BM_McpPing)->Arg(80000)->Arg(370000)->Apply([](benchmark::internal::Benchmark* b) { pairs(b, 10); });
BENCHMARK(BM_SameHashNames)
    ->ArgsProduct({{10000, 40000, 120000}, {1, 0}})
    ->Apply([](benchmark::internal::Benchmark* b) { pairs(b, 10); });
BENCHMARK(BM_LibraryOrdered)->Arg(10000)->Apply([](benchmark::internal::Benchmark* b) { pairs(b, 5); });

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_load_average("before");
    benchmark::RunSpecifiedBenchmarks();
    print_load_average("after");
    benchmark::Shutdown();
    return 0;
}
