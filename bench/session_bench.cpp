// The session store on a realistic load: a session of 1,000 messages (about 2 MB of JSON) is
// read, encoded, and loaded, changed and saved through the merged save; 500 stored sessions
// are listed (every file read and parsed, one row each, newest first). Reader and encoder
// speeds are compared with Python's json module on the same document in the same run.
#include "python_json_reference.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/temp_dir.h"

#include "sample_chat.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace corvanel;
using namespace corvanel::store::session;
using Clock = std::chrono::steady_clock;

SessionRecord make_session(std::string id, std::size_t messages, std::size_t text_bytes, std::mt19937& rng) {
  SessionRecord r;
  r.id = std::move(id);
  r.title = "Photosynthesis " + r.id;
  r.created_at = "2026-01-02T03:04:05.000Z";
  r.updated_at = "2026-01-" + std::to_string(10 + rng() % 18) + "T03:04:05.000Z";
  for (std::size_t i = 0; i < messages; ++i) {
    const std::string mid = "msg_" + std::to_string(i);
    if (i % 2 == 0) {
      UserMessage m;
      m.id = mid;
      m.content = corvanel::bench::sample_words(rng, text_bytes / 3);
      m.timestamp = "2026-01-02T03:04:05.000Z";
      r.messages.emplace_back(std::move(m));
    } else {
      AssistantMessage m;
      m.id = mid;
      ThinkingBlock thinking;
      thinking.text = corvanel::bench::sample_words(rng, text_bytes / 3);
      TextBlock text;
      text.text = corvanel::bench::sample_words(rng, text_bytes);
      ToolCallBlock call;
      call.id = "call_" + std::to_string(i);
      call.name = "quiz";
      call.arguments = Json{{"nodeId", "n1"}, {"question", "Why?"}, {"choices", {"a", "b", "c"}}};
      m.content.emplace_back(std::move(thinking));
      m.content.emplace_back(std::move(text));
      m.content.emplace_back(std::move(call));
      m.provider = "anthropic";
      m.model = "claude-sonnet";
      m.usage = Json{{"inputTokens", 1200 + i}, {"outputTokens", 300}, {"cacheReadTokens", 0}};
      m.stop_reason = "toolUse";
      m.context_window = 200000;
      r.messages.emplace_back(std::move(m));
    }
  }
  return r;
}

using corvanel::bench::seconds_per_call;

// The listing's work without the live-turn flags and transcript facts: every file read and
// parsed, one row per session, newest first, the answer encoded.
std::string list_rows(const ChatStore& chats) {
  Json rows = Json::array();
  const std::vector<std::string> ids = chats.list_session_ids().value();
  for (const std::string& id : ids) {
    auto loaded = chats.load_session(id);
    if (!loaded || !*loaded) continue;
    const SessionRecord& r = **loaded;
    rows.push_back(Json{{"id", r.id},
                        {"title", r.title},
                        {"createdAt", r.created_at ? Json(*r.created_at) : Json()},
                        {"updatedAt", r.updated_at ? Json(*r.updated_at) : Json()},
                        {"kind", r.kind == "practice" ? "practice" : "teach"},
                        {"messageCount", r.messages.size()},
                        {"settings", serialize_session_model_settings(r.settings)},
                        {"attachmentsBytes", r.attachments_bytes}});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["updatedAt"].is_string() && (!b["updatedAt"].is_string() || a["updatedAt"] > b["updatedAt"]);
  });
  return base::encode_json_compact(Json{{"chats", std::move(rows)}});
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  // A folder of this run's own: two runs at once must not share files.
  const testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  ChatStore chats(dir);

  const SessionRecord big = make_session("chat_big", 1000, 2000, rng);
  const std::string text = encode_session_record(big) + "\n";
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("session: %zu bytes, %zu messages\n", text.size(), big.messages.size());

  const double read_s = seconds_per_call([&] { benchmark::DoNotOptimize(parse_session_record(text)); });
  const double encode_s = seconds_per_call([&] { benchmark::DoNotOptimize(encode_session_record(big)); });
  std::printf("read    %8.3f ms  %7.1f MB/s\n", read_s * 1e3, mb / read_s);
  std::printf("encode  %8.3f ms  %7.1f MB/s\n", encode_s * 1e3, mb / encode_s);

  (void)chats.save_session(big);
  int turn = 0;
  const double cycle_s = seconds_per_call([&] {
    auto record = chats.load_session("chat_big").value().value();
    record.title = "changed " + std::to_string(++turn);
    (void)chats.save_session_merged(record);
  });
  std::printf("load + change + merged save  %8.3f ms\n", cycle_s * 1e3);

  for (int i = 0; i < 500; ++i) {
    (void)chats.save_session(make_session("chat_" + std::to_string(i), 4 + rng() % 40, 600, rng));
  }
  (void)chats.delete_session("chat_big");
  std::size_t answer_bytes = 0;
  const double list_s = seconds_per_call([&] { answer_bytes = list_rows(chats).size(); });
  std::printf("list 500 sessions  %8.3f ms  (answer %zu bytes; goal under 200 ms)\n", list_s * 1e3, answer_bytes);

  const auto sample = dir / "sample.json";
  std::ofstream(sample, std::ios::binary) << text;
  // Against Python, batch for batch: the read beside json.loads, the encode beside json.dumps.
  bench::PythonJson python(sample);
  auto loads = bench::compare_with_python(python, "loads", [&] { benchmark::DoNotOptimize(parse_session_record(text)); });
  auto dumps = bench::compare_with_python(python, "dumps", [&] { benchmark::DoNotOptimize(encode_session_record(big)); });
  if (loads && dumps) {
    std::printf("python json.loads  %8.3f ms  %7.1f MB/s   ours/python %.2fx\n", loads->python * 1e3, mb / loads->python,
                loads->ratio());
    std::printf("python json.dumps  %8.3f ms  %7.1f MB/s   ours/python %.2fx  (goal 2x)\n", dumps->python * 1e3,
                mb / dumps->python, dumps->ratio());
  } else {
    std::printf("python3 not available: no reference\n");
  }
}
