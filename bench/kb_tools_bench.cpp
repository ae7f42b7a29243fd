// The knowledge-base tools over a large data folder, through the store adapter as the server
// runs them: 20,000 facts, 40,000 arguments and 500 cited sessions (about 50 MB), and one
// session of 1,000 messages. Goals: search_knowledge and get_node under 50 ms a call while the
// map is unchanged (its records kept between calls) and under 250 ms just after each change to
// the map (its node file touched, or a fact appended as the writer appends), list_sessions
// under 150 ms, get_session under 20 ms.
#include "app/kb/knowledge.h"
#include "kb/tools.h"
#include "map_fixture.h"
#include "store/graph/store.h"
#include "store/review/document.h"
#include "store/session/store.h"
#include "timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace corvanel;

namespace {

constexpr std::size_t kFacts = 20'000;
constexpr std::size_t kArguments = 40'000;
constexpr std::size_t kSessions = 500;
constexpr std::size_t kMessagesPerSession = 40;
constexpr std::size_t kLongSession = 1'000;

std::string session_id(std::size_t i) { return bench::record_id("chat", i); }

std::string session_json(std::mt19937& random, const std::string& id, std::size_t messages, std::size_t words) {
  std::string json = R"({"id":")" + id + R"(","title":")" + bench::random_words(random, 4) +
                     R"(","createdAt":"2026-01-05T09:00:00.000Z","updatedAt":"2026-01-0)" +
                     std::to_string(1 + random() % 9) + R"(T09:00:00.000Z","messages":[)";
  for (std::size_t m = 0; m < messages; ++m) {
    if (m) json += ',';
    const std::string text = bench::random_words(random, words);
    if (m % 2 == 0) {
      json += R"({"role":"user","id":"m)" + std::to_string(m) + R"(","content":")" + text + R"("})";
    } else {
      json += R"({"role":"assistant","id":"m)" + std::to_string(m) + R"(","content":[{"type":"text","text":")" + text +
              R"("}]})";
    }
  }
  json += R"(],"annotations":[)";
  for (std::size_t h = 0; h < 4; ++h) {
    if (h) json += ',';
    json += R"({"id":"h)" + std::to_string(h) + R"(","kind":"highlight","color":"key","createdAt":"2026-01-05T00:00:00.000Z",)"
            R"("anchor":{"messageId":"m)" + std::to_string(2 * h + 1) + R"(","quote":"energy","prefix":"","suffix":"","start":0,"end":6}})";
  }
  return json + "]}";
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("corvanel-kb-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "chats");
  std::filesystem::create_directories(dir / "graph");
  std::mt19937 random(7);
  std::uintmax_t bytes = 0;
  for (std::size_t s = 0; s < kSessions; ++s) {
    std::ofstream(dir / "chats" / (session_id(s) + ".json")) << session_json(random, session_id(s), kMessagesPerSession, 260);
  }
  const std::string long_id = session_id(kSessions);
  std::ofstream(dir / "chats" / (long_id + ".json")) << session_json(random, long_id, kLongSession, 20);
  {
    std::ofstream nodes(dir / "graph" / "nodes.jsonl");
    for (std::size_t f = 0; f < kFacts; ++f) {
      const std::string chat = session_id(random() % kSessions);
      nodes << R"({"id":")" << bench::record_id("prop", f) << R"(","name":")" << bench::random_words(random, 3) << ' ' << f
            << R"(","statement":")" << bench::random_words(random, 14) << R"(","aliases":[],"discipline":"physics",)"
            << R"("createdAt":"2026-01-05T10:00:00.000Z","provenance":[{"chatId":")" << chat << R"(","messageId":"m1"},{"chatId":")"
            << chat << R"(","messageId":"m3"}]})" << '\n';
    }
    std::ofstream chains(dir / "graph" / "chains.jsonl");
    for (std::size_t c = 0; c < kArguments; ++c) {
      chains << R"({"id":")" << bench::record_id("chain", c) << R"(","premises":[")" << bench::record_id("prop", random() % kFacts)
             << R"("],"conclusion":")" << bench::record_id("prop", random() % kFacts) << R"(","topic":")"
             << bench::random_words(random, 2) << R"(","provenance":[]})" << '\n';
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }

  app::StoreKnowledge knowledge(std::make_shared<store::graph::GraphStore>(dir),
                                std::make_shared<store::session::ChatStore>(dir),
                                std::make_shared<store::review::ReviewStore>(dir / "review.json"));
  std::printf("data folder: %.1f MB, %zu facts, %zu arguments, %zu sessions\n", static_cast<double>(bytes) / 1e6, kFacts,
              kArguments, kSessions + 1);
  // What is kept between calls is kept only for files that settled before they were read.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  const std::filesystem::path nodes_file = dir / "graph" / "nodes.jsonl";
  // Before each call: nothing; the map's node file touched (its time moved, its text the
  // same); or one fact appended to it, as the writer appends.
  enum class Change { none, touched, fact_added };
  struct Case {
    const char* tool;
    Json arguments;
    double goal_ms;
    Change change = Change::none;
  };
  const Case cases[] = {
      {"search_knowledge", Json{{"query", "energy cell"}}, 50},
      {"get_node", Json{{"id", bench::record_id("prop", 1234)}}, 50},
      {"search_knowledge", Json{{"query", "energy cell"}}, 250, Change::touched},
      {"get_node", Json{{"id", bench::record_id("prop", 1234)}}, 250, Change::touched},
      {"search_knowledge", Json{{"query", "energy cell"}}, 250, Change::fact_added},
      {"get_node", Json{{"id", bench::record_id("prop", 1234)}}, 250, Change::fact_added},
      {"list_sessions", Json::object(), 150},
      {"get_session", Json{{"id", long_id}}, 20},
  };
  std::size_t added = 0;
  auto add_fact = [&] {
    std::ofstream(nodes_file, std::ios::app)
        << R"({"id":"prop_added_)" << added << R"(","name":"added concept )" << added
        << R"(","statement":"A fact added after the map was read.","aliases":[],"discipline":"physics",)"
        << R"("createdAt":"2026-01-14T00:00:00.000Z","provenance":[{"chatId":")" << session_id(added % kSessions)
        << R"(","messageId":"m1"}]})" << '\n';
    ++added;
  };
  std::printf("load average at start %.1f\n", [] {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : 0.0;
  }());
  for (const Case& c : cases) {
    std::size_t answer = 0;
    const double seconds = bench::seconds_per_call([&] {
      if (c.change == Change::touched) {
        std::filesystem::last_write_time(nodes_file, std::filesystem::file_time_type::clock::now());
      } else if (c.change == Change::fact_added) {
        add_fact();
      }
      auto outcome = kb::call_kb_tool(knowledge, c.tool, c.arguments);
      answer = outcome.kind == kb::KbToolOutcome::Kind::object ? outcome.object.size() : 0;
    });
    std::printf("%-17s %8.1f ms a call%s  (goal < %.0f ms)%s\n", c.tool, seconds * 1e3,
                c.change == Change::touched      ? " just after the map's file was touched"
                : c.change == Change::fact_added ? " just after a fact was added to the map"
                                                 : "",
                c.goal_ms, answer == 0 ? "  NO ANSWER" : "");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
