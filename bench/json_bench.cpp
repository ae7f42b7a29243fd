// Reading and writing a ~2 MB session-like JSON file, against Python's json module on the same
// file in the same run. Prints the time ratios (Python / ours; above 1 means we are faster).
#include "python_json_reference.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <vector>

namespace {

using namespace corvanel;
using base::Presence;
using base::Reading;

// A session record shaped like the stored one, enough to exercise typed reading.
// Text and thinking blocks differ only in their tag.
template <base::FixedString Tag>
struct TextLikeBlock {
  static constexpr std::string_view json_tag = Tag.view();
  std::string text;
  base::JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("text", text);
    v.extra(extra);
  }
};
using TextBlock = TextLikeBlock<"text">;
using ThinkingBlock = TextLikeBlock<"thinking">;
struct ToolCallBlock {
  static constexpr std::string_view json_tag = "toolCall";
  std::string id, name;
  Json arguments;
  base::JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("arguments", arguments, Presence::always, Reading::defaulted);
    v.extra(extra);
  }
};
using Block = base::KnownOrRaw<base::TaggedUnion<"type", TextBlock, ThinkingBlock, ToolCallBlock>>;

struct UserMessage {
  static constexpr std::string_view json_tag = "user";
  std::string id, content;
  std::optional<std::string> timestamp;
  base::JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("content", content);
    v("timestamp", timestamp);
    v.extra(extra);
  }
};
struct AssistantMessage {
  static constexpr std::string_view json_tag = "assistant";
  std::string id;
  std::vector<Block> content;
  std::optional<std::string> timestamp, provider, model;
  std::optional<Json> usage;
  std::optional<std::string> stop_reason;
  std::optional<std::uint64_t> context_window;
  base::JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("content", content, Presence::always, Reading::defaulted);
    v("timestamp", timestamp);
    v("provider", provider);
    v("model", model);
    v("usage", usage);
    v("stopReason", stop_reason);
    v("contextWindow", context_window);
    v.extra(extra);
  }
};
struct ToolResultMessage {
  static constexpr std::string_view json_tag = "toolResult";
  std::string id, tool_call_id, tool_name;
  std::vector<Block> content;
  std::optional<Json> details;
  bool is_error = false;
  std::optional<std::string> timestamp;
  base::JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("toolCallId", tool_call_id);
    v("toolName", tool_name, Presence::always, Reading::defaulted);
    v("content", content, Presence::always, Reading::defaulted);
    v("details", details);
    v("isError", is_error, Presence::always, Reading::defaulted);
    v("timestamp", timestamp);
    v.extra(extra);
  }
};
using Message = base::KnownOrRaw<base::TaggedUnion<"role", UserMessage, AssistantMessage, ToolResultMessage>>;

struct Session {
  std::string id, title, created_at, updated_at;
  std::vector<Message> messages;
  base::JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("title", title);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
    v("messages", messages);
    v.extra(extra);
  }
};

std::string words(std::mt19937& rng, int count) {
  static const char* kWords[] = {"the", "derivative", "of", "a", "function", "measures", "how", "fast", "it",
                                 "changes", "é", "integral", "λ-calculus", "proof", "\"quoted\"", "line\nbreak",
                                 "tab\there", "matrix", "eigenvalue", "→", "convergence", "series"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

Json make_session(std::size_t target_bytes) {
  std::mt19937 rng(7);
  Json session = Json::object();
  session["id"] = "chat_mjuohs00_0a1b2c3d";
  session["title"] = "Calculus review";
  session["createdAt"] = "2026-01-01T00:00:00.000Z";
  session["updatedAt"] = "2026-01-02T00:00:00.000Z";
  session["messages"] = Json::array();
  std::size_t approx = 0;
  for (int n = 0; approx < target_bytes; ++n) {
    Json user = {{"role", "user"}, {"id", "m" + std::to_string(3 * n)}, {"content", words(rng, 40)},
                 {"timestamp", "2026-01-01T00:00:00.000Z"}, {"attachmentIds", Json::array({"att_1", "att_2"})}};
    Json assistant = {{"role", "assistant"},
                      {"id", "m" + std::to_string(3 * n + 1)},
                      {"content", Json::array({Json{{"type", "thinking"}, {"text", words(rng, 60)}},
                                               Json{{"type", "text"}, {"text", words(rng, 150)}},
                                               Json{{"type", "toolCall"},
                                                    {"id", "call_" + std::to_string(n)},
                                                    {"name", "search_graph"},
                                                    {"arguments", {{"query", words(rng, 5)}, {"limit", 10},
                                                                   {"weights", {0.5, 1.25, -3.0}}}}}})},
                      {"provider", "anthropic"},
                      {"model", "claude-x"},
                      {"usage", {{"inputTokens", 1200 + n}, {"outputTokens", 300}, {"costUsd", 0.0123 * n}}},
                      {"stopReason", "toolUse"},
                      {"contextWindow", 200000}};
    Json result = {{"role", "toolResult"},
                   {"id", "m" + std::to_string(3 * n + 2)},
                   {"toolCallId", "call_" + std::to_string(n)},
                   {"toolName", "search_graph"},
                   {"content", Json::array({Json{{"type", "text"}, {"text", words(rng, 80)}}})},
                   {"details", {{"hits", Json::array({{{"id", "n1"}, {"score", 0.93}}, {{"id", "n2"}, {"score", 0.5}}})}}},
                   {"isError", false}};
    for (Json* m : {&user, &assistant, &result}) {
      approx += base::encode_json_compact(*m).size() * 13 / 10;  // pretty adds indentation
      session["messages"].push_back(std::move(*m));
    }
  }
  return session;
}

std::string& sample_text() {
  static std::string text = base::encode_json_pretty(make_session(2'000'000));
  return text;
}

void BM_ReadIntoJson(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_json(text).value());
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ReadIntoJson)->Unit(benchmark::kMillisecond);

// The parse alone (the soundness checks included), without building any value from it.
void BM_ParseDocument(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) benchmark::DoNotOptimize(base::JsonDocument::parse(text).has_value());
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

void BM_ReadIntoRecord(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) benchmark::DoNotOptimize(base::read_json<Session>(text).value());
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ReadIntoRecord)->Unit(benchmark::kMillisecond);

void BM_WritePrettyFromJson(benchmark::State& state) {
  Json value = base::parse_json(sample_text()).value();
  for (auto _ : state) benchmark::DoNotOptimize(base::encode_json_pretty(value));
  state.SetBytesProcessed(state.iterations() * sample_text().size());
}
BENCHMARK(BM_WritePrettyFromJson)->Unit(benchmark::kMillisecond);

void BM_WritePrettyFromRecord(benchmark::State& state) {
  Session session = base::read_json<Session>(sample_text()).value();
  for (auto _ : state) benchmark::DoNotOptimize(base::encode_json_pretty(session));
  state.SetBytesProcessed(state.iterations() * sample_text().size());
}
BENCHMARK(BM_WritePrettyFromRecord)->Unit(benchmark::kMillisecond);

// Many small texts, as the map's JSON-lines logs are read: one document per line, so what
// each parse costs beyond its bytes counts here.
const std::vector<std::string>& sample_lines() {
  static const std::vector<std::string> lines = [] {
    std::mt19937 rng(11);
    std::vector<std::string> out;
    for (int i = 0; i < 2000; ++i) {
      Json line = {{"id", "prop_" + std::to_string(100000 + i)},
                   {"name", words(rng, 4)},
                   {"statement", words(rng, 25)},
                   {"aliases", Json::array({words(rng, 2)})},
                   {"provenance", Json::array({{{"chatId", "chat_" + std::to_string(i % 300)},
                                                {"messageId", "msg_" + std::to_string(i)}}})},
                   {"createdAt", "2026-01-01T00:00:00.000Z"}};
      out.push_back(base::encode_json_compact(line));
    }
    return out;
  }();
  return lines;
}

void BM_ReadSmallLines(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const std::string& line : sample_lines()) bytes += line.size();
  for (auto _ : state) {
    for (const std::string& line : sample_lines()) benchmark::DoNotOptimize(base::parse_json(line).value());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ReadSmallLines)->Unit(benchmark::kMillisecond);

// The same lines written back one by one, as wire texts and JSON-lines records are: what each
// small text costs beyond its bytes counts here.
void BM_WriteCompactSmallLines(benchmark::State& state) {
  std::vector<Json> values;
  std::size_t bytes = 0;
  for (const std::string& line : sample_lines()) {
    values.push_back(base::parse_json(line).value());
    bytes += line.size();
  }
  for (auto _ : state) {
    for (const Json& value : values) benchmark::DoNotOptimize(base::encode_json_compact(value));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_WriteCompactSmallLines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A folder of this run's own: two runs at once must not share the sample.
  const testing::TempDir temp;
  const std::filesystem::path sample = temp / "sample.json";
  std::ofstream(sample, std::ios::binary) << sample_text();
  std::printf("sample: %zu bytes, %zu messages\n", sample_text().size(),
              base::parse_json(sample_text())->at("messages").size());
  benchmark::RunSpecifiedBenchmarks();

  // The ratios: the work of the benchmarks above, batch for batch with Python's.
  const std::string& text = sample_text();
  const Json value = base::parse_json(text).value();
  const Session session = base::read_json<Session>(text).value();
  struct Compared {
    const char* name;
    const char* python_call;
    std::function<void()> ours;
  };
  const Compared rows[] = {
      {"BM_ReadIntoJson", "loads", [&] { benchmark::DoNotOptimize(base::parse_json(text).value()); }},
      {"BM_ReadIntoRecord", "loads", [&] { benchmark::DoNotOptimize(base::read_json<Session>(text).value()); }},
      {"BM_WritePrettyFromJson", "dumps", [&] { benchmark::DoNotOptimize(base::encode_json_pretty(value)); }},
      {"BM_WritePrettyFromRecord", "dumps", [&] { benchmark::DoNotOptimize(base::encode_json_pretty(session)); }},
  };
  bench::PythonJson python(sample);
  std::printf("\nagainst Python's json.loads / json.dumps(indent=2), batch for batch, best of each\n");
  for (const Compared& row : rows) {
    auto compared = bench::compare_with_python(python, row.python_call, row.ours);
    if (!compared) {
      std::printf("python3 not available: no ratios\n");
      break;
    }
    std::printf("%-26s %8.3f ms   python %8.3f ms   python/ours %6.2fx\n", row.name, compared->ours * 1e3,
                compared->python * 1e3, compared->ratio());
  }
  benchmark::Shutdown();
  return 0;
}
