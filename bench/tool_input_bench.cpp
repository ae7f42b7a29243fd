// What a teaching tool call costs before the tool runs: the repair and check of its arguments
// against the quiz schema, and the prose repair of a learner-facing text of 2 KB without a
// backslash (one byte scan), with real line breaks (one scan more) and escaped twice (rebuilt).
#include "agents/prose/field_repair.h"
#include "agents/tools/question_tools.h"
#include "tools/validate.h"

#include <benchmark/benchmark.h>

namespace {

using namespace corvanel;

Json quiz_arguments() {
  return Json::parse(R"({"type":"check","nodeId":"newtons-second-law","question":"A net force accelerates a cart of mass $\\SI{2}{kg}$ at $\\SI{3}{m/s^2}$. How large is the net force?",
    "options":[{"label":"$\\SI{6}{N}$"},{"label":"$\\SI{1.5}{N}$"},{"label":"$\\SI{5}{N}$"}],
    "explanation":"$F = m \\cdot a$","correctAnswer":"$\\SI{6}{N}$"})");
}

void BM_ValidateQuizArguments(benchmark::State& state) {
  const Json schema = agents::tools::choice_tool_schema(true);
  const Json arguments = quiz_arguments();
  for (auto _ : state) {
    Json repaired = tools::coerce_tool_arguments(arguments, schema);
    benchmark::DoNotOptimize(tools::validate_tool_arguments(schema, repaired));
  }
}
BENCHMARK(BM_ValidateQuizArguments);

std::string prose(std::string_view break_text) {
  std::string text;
  while (text.size() < 2048) {
    text += "Newton's second law ties force, mass and acceleration: $F = m \\cdot a$, with $\\nabla$ kept.";
    text += break_text;
  }
  return text;
}

void repair(benchmark::State& state, std::string text) {
  for (auto _ : state) benchmark::DoNotOptimize(agents::prose::repair_literal_escapes(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RepairProseNoBackslash(benchmark::State& state) {
  std::string text(2048, 'a');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = ' ';
  repair(state, text);
}
BENCHMARK(BM_RepairProseNoBackslash);

void BM_RepairProseRealBreaks(benchmark::State& state) { repair(state, prose("\n")); }
BENCHMARK(BM_RepairProseRealBreaks);

void BM_RepairProseEscapedTwice(benchmark::State& state) { repair(state, prose("\\n\\n")); }
BENCHMARK(BM_RepairProseEscapedTwice);

}  // namespace

BENCHMARK_MAIN();
