// The notebook document (GET /api/notebook/document's build) and the notebook Markdown of a map
// of 20,000 facts over 500 sessions, read from a data folder on disk: best of 5 (goal: the
// document under 200 ms), laid out afresh; then as the server builds it, kept while its files
// are unchanged, and just after each change to the map.
#include "base/json.h"
#include "notebook/document.h"
#include "notebook/document_layout.h"
#include "notebook/export.h"
#include "store/graph/store.h"
#include "store/session/store.h"

#include "timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::best_of;

constexpr int kSessions = 500;
constexpr int kFacts = 20000;
constexpr int kMessages = 40;

void write_fixture(const fs::path& data) {
  fs::create_directories(data / "graph");
  fs::create_directories(data / "chats");
  const char* disciplines[] = {"biology", "chemistry", "physics", "history", "economics"};
  std::ofstream nodes(data / "graph" / "nodes.jsonl", std::ios::binary);
  std::ofstream chains(data / "graph" / "chains.jsonl", std::ios::binary);
  for (int i = 0; i < kFacts; ++i) {
    const int chat = i % kSessions;
    const int message = (i / kSessions) % kMessages;
    Json node{{"id", "prop_" + std::to_string(i)}, {"name", "Fact " + std::to_string(i)},
              {"statement", "Statement of fact " + std::to_string(i) + " with a little more text."},
              {"aliases", Json::array()}, {"discipline", disciplines[i % 5]},
              {"provenance", Json::array({Json{{"chatId", "chat_" + std::to_string(chat)}, {"messageId", "a" + std::to_string(message)}},
                                          Json{{"chatId", "chat_" + std::to_string((chat + 1) % kSessions)},
                                               {"messageId", "a" + std::to_string((message + 1) % kMessages)}}})}};
    nodes << node.dump() << '\n';
    if (i > 0) {
      Json chain{{"id", "arg_" + std::to_string(i)}, {"premises", Json::array({"prop_" + std::to_string(i - 1)})},
                 {"conclusion", "prop_" + std::to_string(i)}, {"relation", i % 2 ? "entails" : "supports"},
                 {"topic", "Topic"}, {"provenance", Json::array()}};
      chains << chain.dump() << '\n';
    }
  }
  for (int s = 0; s < kSessions; ++s) {
    Json messages = Json::array();
    for (int m = 0; m < kMessages; ++m) {
      messages.push_back(Json{{"role", "user"}, {"id", "u" + std::to_string(m)}, {"content", "A question?"}});
      messages.push_back(Json{{"role", "assistant"}, {"id", "a" + std::to_string(m)},
                              {"content", Json::array({Json{{"type", "text"}, {"text", std::string(800, 'w') + " $$x$$"}}})}});
    }
    std::ofstream(data / "chats" / ("chat_" + std::to_string(s) + ".json"), std::ios::binary)
        << Json{{"id", "chat_" + std::to_string(s)}, {"title", "Session " + std::to_string(s)},
                {"createdAt", "2026-01-01T00:00:00.000Z"}, {"messages", messages}}.dump();
  }
}

}  // namespace

int main() {
  const fs::path data = fs::temp_directory_path() / ("corvanel-notebook-bench-" + std::to_string(::getpid()));
  write_fixture(data);
  const store::graph::GraphStore graph(data);
  const store::session::ChatStore chats(data);
  std::size_t bytes = 0;
  const double document = best_of(5, [&] {
    auto built = notebook::build_notebook_document(graph, chats, "2026-04-02T00:00:00.000Z");
    std::string out;
    if (built) (void)notebook::serialize_notebook_document(*built, out);
    bytes = out.size();
  });
  std::printf("notebook document: %d facts over %d sessions, %.1f KB of JSON in %.1f ms (goal < 200 ms)\n", kFacts,
              kSessions, bytes / 1024.0, document * 1e3);
  {
    // What is kept is kept only for files that settled before they were read.
    std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
    const auto keep = notebook::new_notebook_document_keep();
    auto kept_build = [&] {
      auto built = notebook::build_notebook_document(graph, chats, "2026-04-02T00:00:00.000Z", keep.get());
      std::string out;
      if (built) (void)notebook::serialize_notebook_document(*built, out);
      if (out.size() != bytes) std::abort();
    };
    kept_build();
    const double kept = best_of(5, kept_build);
    const double changed = best_of(5, [&] {
      fs::last_write_time(data / "graph" / "nodes.jsonl", fs::file_time_type::clock::now());
      kept_build();
    });
    std::printf("  kept while the files are unchanged: %.1f ms; just after each change to the map: %.1f ms\n", kept * 1e3,
                changed * 1e3);
  }
  const double markdown = best_of(5, [&] {
    bytes = notebook::render_notebook_markdown(graph, chats, std::nullopt, "2026-04-02T00:00:00.000Z").value_or("").size();
  });
  std::printf("notebook Markdown: %.1f KB in %.1f ms\n", bytes / 1024.0, markdown * 1e3);
  // Where the document's time goes.
  notebook::NotebookSessions sessions;
  const double gather = best_of(3, [&] {
    sessions.clear();
    (void)notebook::gather_notebook_knowledge(graph, chats, std::nullopt, &sessions);
  });
  const double facts = best_of(3, [&] { (void)notebook::gather_notebook_knowledge(graph, chats, "none"); });
  const auto knowledge = notebook::gather_notebook_knowledge(graph, chats, std::nullopt);
  notebook::NotebookDocument laid;
  const double layout = best_of(3, [&] { laid = notebook::layout_notebook_document(*knowledge, sessions, "2026-04-02"); });
  const double bare = best_of(3, [&] { laid = notebook::layout_notebook_document(*knowledge, {}, "2026-04-02"); });
  laid = notebook::layout_notebook_document(*knowledge, sessions, "2026-04-02");
  const double serialize = best_of(3, [&] {
    std::string out;
    (void)notebook::serialize_notebook_document(laid, out);
  });
  std::printf("  of which: map files %.1f ms, sessions %.1f ms, layout %.1f ms (%.1f ms without passages), JSON %.1f ms\n",
              facts * 1e3, (gather - facts) * 1e3, layout * 1e3, bare * 1e3, serialize * 1e3);
  fs::remove_all(data);
  return 0;
}
