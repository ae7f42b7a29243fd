// The knowledge base's tools over a data folder: graph lines, sessions with highlights and
// bookmarks, review.json and sources.json, read through the store adapter.
#include "app/kb/knowledge.h"

#include "kb/tools.h"
#include "platform/clock.h"
#include "store/graph/store.h"
#include "store/review/document.h"
#include "store/review/days.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace corvanel::app {
namespace {

using corvanel::testing::write_file;

std::string anchor(const std::string& id, const std::string& kind, const std::string& color, const std::string& message,
                   const std::string& quote, std::size_t start) {
  return R"({"id":")" + id + R"(","kind":")" + kind + R"(",)" + (color.empty() ? "" : R"("color":")" + color + R"(",)") +
         R"("createdAt":"2026-01-05T00:00:00.000Z","anchor":{"messageId":")" + message + R"(","quote":")" + quote +
         R"(","prefix":"","suffix":"","start":)" + std::to_string(start) + R"(,"end":)" +
         std::to_string(start + quote.size()) + R"(},"label":"L"})";
}

std::string attachment(const std::string& id, const std::string& name, const std::string& kind, bool sent) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","kind":")" + kind + R"(","size":1,"skipped":[],"sent":)" +
         (sent ? "true" : "false") + R"(,"importToNotes":false,"createdAt":"2026-01-05T00:00:00.000Z","path":")" + id +
         "/" + name + R"("})";
}

// Facts from a session, a notes file and a missing chat; sessions of every kind; review state.
void write_kb_folder(const std::filesystem::path& dir) {
  write_file(dir / "graph" / "nodes.jsonl",
             R"({"id":"f1","name":"Cell wall","statement":"A rigid layer around plant cells.","aliases":["Wall"],"discipline":"biology","createdAt":"2026-01-05T10:00:00.000Z","provenance":[{"chatId":"c1","messageId":"m1"},{"chatId":"src_1","messageId":""},{"chatId":"c1","messageId":"m1"},{"chatId":"gone","messageId":"m1"}]})"
             "\n"
             R"({"id":"f2","name":"Osmosis","statement":"Water crosses the cell membrane.","aliases":[],"provenance":[]})"
             "\n"
             "not a line\n");
  write_file(dir / "graph" / "chains.jsonl",
             R"({"id":"k1","premises":["f2"],"conclusion":"f1","relation":"supports","topic":"Plant Cells","provenance":[]})"
             "\n"
             R"({"id":"k2","premises":["f2","nope"],"conclusion":"f1","provenance":[]})"
             "\n");
  write_file(dir / "graph" / "sources.json",
             R"({"src_1":{"id":"src_1","filePath":"/notes/bio.md","importedAt":"2026-01-02T00:00:00.000Z"}})");
  write_file(dir / "chats" / "c1.json",
             R"({"id":"c1","title":"Cells","createdAt":"2026-01-05T09:00:00.000Z","updatedAt":"2026-01-06T09:00:00.000Z",)"
             R"("subject":{"discipline":"biology","book":null,"level":null,"kind":"general","source":"user"},"messages":[)"
             R"({"role":"user","id":"u0","content":"What is a cell wall?","timestamp":"2026-01-05T09:00:00.000Z"},)"
             R"({"role":"assistant","id":"m1","content":[{"type":"text","text":"The cell wall is rigid."}]},)"
             R"({"role":"assistant","id":"a1","content":[{"type":"text","text":"cut short"}],"stopReason":"aborted"}],)"
             R"("annotations":[)" +
                 anchor("h1", "highlight", "key", "m1", "cell wall", 4) + "," + anchor("h2", "highlight", "", "a1", "cut", 0) +
                 "," + anchor("b1", "bookmark", "", "u0", "What", 0) + R"(],"attachments":[)" +
                 attachment("att_1", "notes.pdf", "file", true) + "," + attachment("att_2", "draft.txt", "file", false) + "," +
                 attachment("att_3", "lab", "folder", true) + "]}");
  write_file(dir / "chats" / "c2.json", R"({"id":"c2","title":"","messages":[]})");
  write_file(dir / "chats" / "c3.json", R"({"id":"c3","title":"Waves","createdAt":"2026-02-01T00:00:00.000Z","kind":"practice","messages":[]})");
  write_file(dir / "chats" / "newer.json", R"({"id":"newer","title":"x","messages":[],"version":2})");
  write_file(dir / "chats" / "broken.json", "{not json");
  write_file(dir / "review.json",
             R"({"version":1,"nodes":{"f1":{"strength":3,"lastReviewed":"2026-01-07T00:00:00.000Z","nextDue":"2026-01-14T00:00:00.000Z","seeded":"existing","seededAt":null,"history":[]}}})");
}

class KbKnowledgeFolder : public ::testing::Test {
 protected:
  // The day after the review: its item is due a week after it, as the ladder has it.
  KbKnowledgeFolder() {
    platform::set_clock_for_testing([] { return std::uint64_t{1'768'003'200'000}; });  // 2026-01-10
    write_kb_folder(dir.path());
  }
  ~KbKnowledgeFolder() override { platform::set_clock_for_testing({}); }

  Json tool(std::string_view name, std::string_view arguments) {
    auto outcome = kb::call_kb_tool(*knowledge, name, Json::parse(arguments));
    EXPECT_EQ(outcome.kind, kb::KbToolOutcome::Kind::object) << outcome.text;
    return outcome.object;
  }

  testing::TempDir dir;
  std::shared_ptr<StoreKnowledge> knowledge = std::make_shared<StoreKnowledge>(
      std::make_shared<store::graph::GraphStore>(dir.path()), std::make_shared<store::session::ChatStore>(dir.path()),
      std::make_shared<store::review::ReviewStore>(dir / "review.json",
                                                   std::make_shared<store::review::FixedOffsetZone>(0)));
};

TEST_F(KbKnowledgeFolder, SearchAndGetNodeReadTheWholeMap) {
  EXPECT_EQ(tool("search_knowledge", R"({"query":"cell"})"), Json::parse(R"({"results":[
    {"id":"f1","name":"Cell wall","statement":"A rigid layer around plant cells.","discipline":"biology",
     "marks":{"highlights":{"key":1,"exam":0,"confusing":0},"shaky":false},
     "review":{"strength":3,"nextDue":"2026-01-14T00:00:00.000Z"},
     "sources":[{"kind":"session","sessionId":"c1","title":"Cells","date":"2026-01-05"},
                {"kind":"notes","title":"bio.md","date":"2026-01-02"}]},
    {"id":"f2","name":"Osmosis","statement":"Water crosses the cell membrane.","discipline":null,
     "marks":{"highlights":{"key":0,"exam":0,"confusing":0},"shaky":false},"review":null,"sources":[]}],
    "total":2,"nextCursor":null})"));
  // The topic of the argument the fact takes part in matches too.
  EXPECT_EQ(tool("search_knowledge", R"({"query":"plant"})")["total"], 2);

  EXPECT_EQ(tool("get_node", R"({"id":"f1"})"), Json::parse(R"({"id":"f1","name":"Cell wall",
    "statement":"A rigid layer around plant cells.","aliases":["Wall"],"discipline":"biology",
    "createdAt":"2026-01-05T10:00:00.000Z",
    "marks":{"highlights":{"key":1,"exam":0,"confusing":0},"shaky":false},
    "review":{"strength":3,"nextDue":"2026-01-14T00:00:00.000Z"},
    "sources":[{"kind":"session","sessionId":"c1","title":"Cells","date":"2026-01-05"},
               {"kind":"notes","title":"bio.md","date":"2026-01-02"}],
    "concludedBy":[{"premises":[{"id":"f2","name":"Osmosis"}],"topic":"Plant Cells","relation":"supports","attribution":null}],
    "premiseOf":[],"concludedByTotal":1,"premiseOfTotal":0,"nextCursor":null,
    "provenance":[{"sessionId":"c1","sessionTitle":"Cells","messageId":"m1","messageIndex":1,"quote":"cell wall"},
                  {"sessionId":"c1","sessionTitle":"Cells","messageId":"m1","messageIndex":1,"quote":"cell wall"}]})"));
}

// A fact whose stored discipline is a text the table does not know ("unsorted" itself here) is
// not one without a discipline: the search's "unsorted" filter leaves it out, as the notebook's
// does.
TEST(KbKnowledgeDisciplines, AnUnknownStoredDisciplineIsNotUnsorted) {
  testing::TempDir dir;
  write_file(dir / "graph" / "nodes.jsonl",
             R"({"id":"odd","name":"Cell odd","statement":"s","aliases":[],"discipline":"unsorted","provenance":[]})" "\n"
             R"({"id":"bare","name":"Cell bare","statement":"s","aliases":[],"provenance":[]})" "\n"
             R"({"id":"bio","name":"Cell bio","statement":"s","aliases":[],"discipline":"biology","provenance":[]})" "\n");
  const auto graph = std::make_shared<store::graph::GraphStore>(dir.path());
  const auto chats = std::make_shared<store::session::ChatStore>(dir.path());
  StoreKnowledge knowledge(graph, chats,
                           std::make_shared<store::review::ReviewStore>(
                               dir / "review.json", std::make_shared<store::review::FixedOffsetZone>(0)));
  auto ids = [&](std::string_view arguments) {
    auto outcome = kb::call_kb_tool(knowledge, "search_knowledge", Json::parse(arguments));
    std::vector<std::string> out;
    for (const Json& hit : outcome.object["results"]) out.push_back(hit["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(R"({"query":"cell","discipline":"unsorted"})"), (std::vector<std::string>{"bare"}));
  EXPECT_EQ(ids(R"({"query":"cell","discipline":"biology"})"), (std::vector<std::string>{"bio"}));
  EXPECT_EQ(ids(R"({"query":"cell"})").size(), 3u);
  // The notebook's filter reads the node the same way.
  auto notebook = kb::call_kb_tool(knowledge, "get_notebook", Json::parse(R"({"discipline":"unsorted"})"));
  EXPECT_NE(notebook.text.find("Cell bare"), std::string::npos) << notebook.text;
  EXPECT_EQ(notebook.text.find("Cell odd"), std::string::npos) << notebook.text;
}

// The knowledge map reads a chat that did not load again at each later mention: a chat stored by
// a newer build, named by two points, is read twice by the marks' fold and twice for the facts.
TEST(KbKnowledgeDisciplines, AChatThatDidNotLoadIsReadAgainAtItsNextMention) {
  testing::TempDir dir;
  write_file(dir / "graph" / "nodes.jsonl",
             R"({"id":"a","name":"A","statement":"s","aliases":[],"provenance":[{"chatId":"newer","messageId":"m"}]})" "\n"
             R"({"id":"b","name":"B","statement":"s","aliases":[],"provenance":[{"chatId":"newer","messageId":"m"}]})" "\n");
  write_file(dir / "chats" / "newer.json", R"({"id":"newer","title":"x","messages":[],"version":99})");
  StoreKnowledge knowledge(std::make_shared<store::graph::GraphStore>(dir.path()),
                           std::make_shared<store::session::ChatStore>(dir.path()),
                           std::make_shared<store::review::ReviewStore>(
                               dir / "review.json", std::make_shared<store::review::FixedOffsetZone>(0)));
  corvanel::testing::LogCapture logs;
  auto map = knowledge.read_knowledge_map();
  ASSERT_TRUE(map) << map.error();
  const std::string logged = logs.text();
  std::size_t reads = 0;
  for (auto at = logged.find("downgrade refusal) chat=newer"); at != std::string::npos;
       at = logged.find("downgrade refusal) chat=newer", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 4u) << logged;
  EXPECT_TRUE(map->facts[0].sources.empty());
}

TEST_F(KbKnowledgeFolder, SessionsListAndPage) {
  EXPECT_EQ(tool("list_sessions", R"({})"), Json::parse(R"({"sessions":[
    {"id":"c3","title":"Waves","kind":"practice","createdAt":"2026-02-01T00:00:00.000Z","messageCount":0},
    {"id":"c1","title":"Cells","kind":"teach","discipline":"biology","createdAt":"2026-01-05T09:00:00.000Z",
     "updatedAt":"2026-01-06T09:00:00.000Z","messageCount":2},
    {"id":"c2","title":"","kind":"teach","messageCount":0}],"total":3,"nextCursor":null})"));

  EXPECT_EQ(tool("get_session", R"({"id":"c1"})"), Json::parse(R"({
    "session":{"id":"c1","title":"Cells","kind":"teach","discipline":"biology","createdAt":"2026-01-05T09:00:00.000Z",
               "updatedAt":"2026-01-06T09:00:00.000Z","messageCount":2},
    "attachments":["notes.pdf","lab/"],"totalMessages":2,"fromMessage":0,
    "messages":[{"index":0,"id":"u0","role":"learner","text":"What is a cell wall?","time":"2026-01-05T09:00:00.000Z"},
                {"index":1,"id":"m1","role":"tutor","text":"The cell wall is rigid."}],
    "highlights":[{"messageIndex":1,"messageId":"m1","kind":"key","quote":"cell wall","label":"L"}],
    "bookmarks":[{"messageIndex":0,"messageId":"u0","quote":"What","label":"L"}],
    "nextFromMessage":null})"));
  for (std::string id : {"newer", "broken", "missing", "../c1", "c1.json"}) {
    EXPECT_EQ(kb::call_kb_tool(*knowledge, "get_session", Json{{"id", id}}).text, "no session with id \"" + id + "\"");
    EXPECT_EQ(knowledge->read_session_markdown(id).value(), std::nullopt) << id;
  }
  auto markdown = knowledge->read_session_markdown("c1");
  ASSERT_TRUE(markdown && *markdown);
  EXPECT_NE((*markdown)->find("Cells"), std::string::npos);
}

TEST_F(KbKnowledgeFolder, UnreadableReviewGivesFactsWithoutReviewAndMissingFilesGiveNothing) {
  std::filesystem::remove(dir / "review.json");
  std::filesystem::create_directories(dir / "review.json");  // a folder: unreadable as a file
  EXPECT_TRUE(tool("get_node", R"({"id":"f1"})")["review"].is_null());

  testing::TempDir empty;
  StoreKnowledge bare(std::make_shared<store::graph::GraphStore>(empty.path()),
                      std::make_shared<store::session::ChatStore>(empty.path()),
                      std::make_shared<store::review::ReviewStore>(empty / "review.json"));
  auto map = bare.read_knowledge_map();
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->facts.empty());
  EXPECT_TRUE(bare.list_kb_sessions().value().empty());
  EXPECT_TRUE(bare.is_known_discipline("unsorted"));
  EXPECT_TRUE(bare.is_known_discipline("biology"));
  EXPECT_FALSE(bare.is_known_discipline("Biology"));
  EXPECT_FALSE(bare.is_known_discipline(" biology"));
}

// The map's records are kept between calls; a change to any file they were built from, made
// after they were kept (the files settled first), is in the next call's answer, which is the
// one a fresh reader gives.
std::string kb_map_text(const kb::KbKnowledgeMap& map) {
  Json facts = Json::array();
  for (const kb::KbFact& fact : map.facts) facts.push_back(base::to_json_value(fact));
  Json arguments = Json::array();
  for (const kb::KbChain& chain : map.arguments) arguments.push_back(base::to_json_value(chain));
  return Json{{"facts", std::move(facts)}, {"arguments", std::move(arguments)}}.dump();
}

StoreKnowledge folder_knowledge(const std::filesystem::path& dir) {
  return StoreKnowledge(std::make_shared<store::graph::GraphStore>(dir), std::make_shared<store::session::ChatStore>(dir),
                        std::make_shared<store::review::ReviewStore>(dir / "review.json",
                                                                     std::make_shared<store::review::FixedOffsetZone>(0)));
}

// Rewrites a file in place with the same length (one text put for another of its size), so
// that only its times tell the change.
void replace_in_place(const std::filesystem::path& path, std::string_view from, std::string_view to) {
  ASSERT_EQ(from.size(), to.size());
  std::string text = corvanel::testing::read_file(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

TEST(KbKeptMap, EveryChangeToAFileTheFactsCameFromIsSeenByTheNextCall) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;
  };
  const Case cases[] = {
      {"a fact renamed", [](const fs::path& dir) { replace_in_place(dir / "graph" / "nodes.jsonl", "Osmosis", "Osmosys"); }},
      {"an argument added",
       [](const fs::path& dir) {
         write_file(dir / "graph" / "chains.jsonl",
                    corvanel::testing::read_file(dir / "graph" / "chains.jsonl") +
                        R"({"id":"k3","premises":["f1"],"conclusion":"f2","topic":"Water","provenance":[]})" "\n");
       }},
      {"a notes file renamed", [](const fs::path& dir) { replace_in_place(dir / "graph" / "sources.json", "bio.md", "bot.md"); }},
      {"sources.json removed", [](const fs::path& dir) { fs::remove(dir / "graph" / "sources.json"); }},
      {"a session retitled", [](const fs::path& dir) { replace_in_place(dir / "chats" / "c1.json", "Cells", "Celts"); }},
      {"a session's highlight recoloured",
       [](const fs::path& dir) {
         std::string text = corvanel::testing::read_file(dir / "chats" / "c1.json");
         text.replace(text.find(R"("color":"key")"), 13, R"("color":"exam")");
         write_file(dir / "chats" / "c1.json", text);
       }},
      {"a missing session written",
       [](const fs::path& dir) {
         write_file(dir / "chats" / "gone.json", R"({"id":"gone","title":"Back","createdAt":"2026-03-01T00:00:00.000Z","messages":[]})");
       }},
      {"a session removed", [](const fs::path& dir) { fs::remove(dir / "chats" / "c1.json"); }},
      {"a review strength changed",
       [](const fs::path& dir) { replace_in_place(dir / "review.json", R"("strength":3)", R"("strength":4)"); }},
      {"review.json removed", [](const fs::path& dir) { fs::remove(dir / "review.json"); }},
  };
  std::vector<corvanel::testing::TempDir> dirs(std::size(cases));
  for (const auto& dir : dirs) write_kb_folder(dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // past the clock's coarsest tick: reads are kept

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path dir = dirs[i].path();
    StoreKnowledge knowledge = folder_knowledge(dir);
    auto first = knowledge.read_shared_knowledge_map();
    auto again = knowledge.read_shared_knowledge_map();
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get()) << "unchanged files: the records kept are answered again";
    const std::string before = kb_map_text(**first);
    EXPECT_EQ(before, kb_map_text(folder_knowledge(dir).read_knowledge_map().value()));

    cases[i].change(dir);
    auto after = knowledge.read_shared_knowledge_map();
    ASSERT_TRUE(after);
    const std::string after_text = kb_map_text(**after);
    EXPECT_NE(after_text, before);
    EXPECT_EQ(after_text, kb_map_text(folder_knowledge(dir).read_knowledge_map().value()));
  }
}

}  // namespace
}  // namespace corvanel::app
