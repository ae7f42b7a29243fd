// The transcript scans that every turn of a practice session runs when it builds its tool
// context (the pending question, the open problem, the probe, the answered open response),
// over practice chats of 500 and 2,000 messages: rounds of a posed problem, the learner's
// thinking, its conclusion, and an open response answered and graded.
#include "store/learning/open_response.h"
#include "store/learning/transcript_state.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace corvanel;
using namespace corvanel::store::session;

AssistantMessage assistant(std::string id, std::string call_id, std::string name, Json arguments) {
  AssistantMessage m;
  m.id = std::move(id);
  m.stop_reason = "toolUse";
  m.content.emplace_back(TextBlock{"Let us try one.", {}});
  m.content.emplace_back(ToolCallBlock{std::move(call_id), std::move(name), std::move(arguments), {}});
  return m;
}

ToolResultMessage result(std::string id, std::string call_id, std::string name, Json details) {
  ToolResultMessage m;
  m.id = std::move(id);
  m.tool_call_id = std::move(call_id);
  m.tool_name = std::move(name);
  m.content.emplace_back(TextBlock{"ok", {}});
  m.details = std::move(details);
  return m;
}

SessionRecord practice_chat(std::size_t messages) {
  SessionRecord r;
  r.id = "chat_bench";
  r.kind = "practice";
  const Json rubric = store::learning::default_rubric(store::learning::RubricFamily::problem_solving);
  for (std::size_t round = 0; r.messages.size() < messages; ++round) {
    const std::string n = std::to_string(round);
    r.messages.emplace_back(assistant("a" + n, "p" + n, "problem",
                                      Json{{"statement", "Solve it."}, {"mode", "recall"}, {"modelSolution", "So."}}));
    r.messages.emplace_back(result("r" + n, "p" + n, "problem", Json{{"posed", true}, {"persist", true}}));
    r.messages.emplace_back(UserMessage{"u" + n, "my thinking so far", std::nullopt, {}});
    r.messages.emplace_back(assistant("c" + n, "k" + n, "conclude", Json{{"outcome", "solved"}, {"grade", "good"}}));
    r.messages.emplace_back(result("rc" + n, "k" + n, "conclude", Json{{"ok", true}}));
    r.messages.emplace_back(assistant("o" + n, "q" + n, "open_response",
                                      Json{{"kind", "short"}, {"prompt", "Why?"}, {"rubric", rubric}, {"modelAnswer", "Because."}}));
    r.messages.emplace_back(result("ro" + n, "q" + n, "open_response", Json{{"text", "Because of X."}}));
    r.messages.emplace_back(assistant("g" + n, "gr" + n, "grade_response", Json::object()));
    r.messages.emplace_back(result("rg" + n, "gr" + n, "grade_response", Json{{"ok", true}, {"forCallId", "q" + n}}));
  }
  return r;
}

void BM_TurnContextScans(benchmark::State& state) {
  const SessionRecord chat = practice_chat(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::learning::answered_open_response(chat));
    benchmark::DoNotOptimize(store::learning::pending_learner_question(chat));
    benchmark::DoNotOptimize(store::learning::is_probe_done(chat));
    benchmark::DoNotOptimize(store::learning::current_practice_problem(chat));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TurnContextScans)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
