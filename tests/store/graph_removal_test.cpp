// Node removal, chat forgetting and the import bookkeeping: what survives a whole-file
// rewrite, byte for byte.
#include "store/graph/removal.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace corvanel::store::graph {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::write_file;
using corvanel::testing::TempDir;

// A directory is listed in no particular order, so the names are sorted before they are compared
// with a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Each test gets its own fixture object, and with it a new folder and store. The folder is
// declared before the store because members are built in that order and the store takes the
// folder's path.
class GraphRemoval : public ::testing::Test {
 protected:
  GraphRemoval() : store(dir.path()) {}
  fs::path graph_file(std::string_view name) const { return store.file(name); }

  TempDir dir;
  GraphStore store;
};

TEST_F(GraphRemoval, RemovingANodeTakesItsChainsAndPositions) {
  // The lines cover each way a rewrite can meet one: A twice, once with an unknown field, a blank
  // line, a record without the fields of a node, and a last line torn off with no newline.
  write_file(graph_file(kNodesFile),
             "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"S\",\"note\":1}\n"
             "\n"
             "{\"id\":\"B\",\"name\":\"b\",\"statement\":\"T\"}\n"
             "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"S2\"}\n"
             "{\"id\":\"D\",\"kind\":\"a newer build's record\"}\n"
             "{\"id\":\"C\",\"na");
  // A is a premise of c1 and the conclusion of c2, and either is enough to remove the chain. c3
  // does not name A and carries a field the reader does not know.
  write_file(graph_file(kChainsFile),
             "{\"id\":\"c1\",\"premises\":[\"A\",\"B\"],\"conclusion\":\"C\"}\n"
             "{\"id\":\"c2\",\"premises\":[\"B\"],\"conclusion\":\"A\",\"relation\":\"supports\"}\n"
             "{\"id\":\"c3\",\"premises\":[\"B\"],\"conclusion\":\"C\",\"x\":[]}\n");
  // Nodes and chains share one table of positions, so the removal has to drop the ids of c1 and c2
  // along with A.
  write_file(graph_file(kPositionsFile),
             R"({"positions":{"A":{"x":1,"y":1},"B":{"x":2,"y":2},"c1":{"x":3,"y":3},"c2":{"x":4,"y":4},"c3":{"x":5,"y":5}}})");
  write_file(graph_file(kCoverageFile), "{\"chatId\":\"k\",\"fp\":\"f\",\"foldedAt\":\"t\"}\n");

  ASSERT_TRUE(remove_graph_nodes(store, "A"));
  // Both A lines and the blank one are gone. B is written in its encoded form, with the empty
  // lists spelled out; D stays as it was. The torn line is kept too and now ends in a newline, so
  // the next line appended does not run into it.
  EXPECT_EQ(read_file(graph_file(kNodesFile)),
            "{\"id\":\"B\",\"name\":\"b\",\"statement\":\"T\",\"aliases\":[],\"provenance\":[]}\n"
            "{\"id\":\"D\",\"kind\":\"a newer build's record\"}\n"
            "{\"id\":\"C\",\"na\n");
  EXPECT_EQ(read_file(graph_file(kChainsFile)),
            "{\"id\":\"c3\",\"premises\":[\"B\"],\"conclusion\":\"C\",\"provenance\":[],\"x\":[]}\n");
  auto positions = read_positions_json(graph_file(kPositionsFile));
  ASSERT_TRUE(positions && *positions);
  std::vector<std::string> kept;
  for (const auto& [id, position] : (*positions)->positions) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"B", "c3"}));
  // Coverage says which chats were read, not which nodes exist, so its bytes stay as they were,
  // without even the encoding the node lines went through.
  EXPECT_EQ(read_file(graph_file(kCoverageFile)), "{\"chatId\":\"k\",\"fp\":\"f\",\"foldedAt\":\"t\"}\n");

  // An id that no line carries changes nothing but the form of the lines.
  const std::string nodes = read_file(graph_file(kNodesFile));
  ASSERT_TRUE(remove_graph_nodes(store, "nobody"));
  // The first rewrite already left every line in encoded form, so a second one gives the same
  // bytes.
  EXPECT_EQ(read_file(graph_file(kNodesFile)), nodes);
  // Nothing is left over from the rewriting, such as a half-written copy. The test wrote four of
  // these files; format.json comes from the store.
  EXPECT_EQ(names_in(store.dir()), (std::vector<std::string>{"chains.jsonl", "coverage.jsonl", "format.json",
                                                              "nodes.jsonl", "positions.json"}));
}

TEST_F(GraphRemoval, ForgettingAChatWithoutItsNodesDropsOnlyItsRows) {
  const std::string nodes = "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"S\",\"provenance\":[{\"chatId\":\"X\"}]}\n";
  write_file(graph_file(kNodesFile), nodes);
  // The second X row has a negative token count and does not read as a row, but it still names the
  // chat and has to go. The torn Z row names another chat and stays.
  write_file(graph_file(kCoverageFile),
             "{\"chatId\":\"X\",\"fp\":\"f1\",\"foldedAt\":\"t\"}\n{\"chatId\":\"Y\",\"fp\":\"f2\",\"foldedAt\":\"t\"}\n"
             "{\"chatId\":\"X\",\"fp\":\"f3\",\"tokens\":-1,\"foldedAt\":\"t\"}\n{\"chatId\":\"Z\",\"fp\":");
  write_file(graph_file(kCheckpointsFile), "{\"chatId\":\"X\",\"foldedAt\":\"t\"}\n{\"chatId\":\"Y\",\"foldedAt\":\"u\"}\n");

  // The last argument chooses whether the chat's nodes go as well. With false the node file must
  // come through untouched, even though A has X as its only source.
  auto forgotten = forget_chat_in_graph(store, "X", false);
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->coverage_rows, 1u);  // the row that does not read goes uncounted
  EXPECT_EQ(forgotten->nodes_removed, 0u);
  // The Y row is encoded again and gains its default token count of 0, while the torn row only
  // gains a newline.
  EXPECT_EQ(read_file(graph_file(kCoverageFile)),
            "{\"chatId\":\"Y\",\"fp\":\"f2\",\"tokens\":0,\"foldedAt\":\"t\"}\n{\"chatId\":\"Z\",\"fp\":\n");
  EXPECT_EQ(read_file(graph_file(kCheckpointsFile)), "{\"chatId\":\"Y\",\"foldedAt\":\"u\"}\n");
  EXPECT_EQ(read_file(graph_file(kNodesFile)), nodes);
}

TEST_F(GraphRemoval, ForgettingAChatWithItsNodes) {
  // A has one line from X alone and one from X and Y; B comes from X alone; E has no source; F
  // names X only inside an unknown field, which is not a source. G and H do not read as nodes, yet
  // their provenance still decides whether they stay.
  write_file(graph_file(kNodesFile),
             "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"from X\",\"provenance\":[{\"chatId\":\"X\",\"messageId\":\"1\"}]}\n"
             "{\"id\":\"A\",\"name\":\"a2\",\"statement\":\"from Y\",\"provenance\":[{\"chatId\":\"X\",\"messageId\":\"2\"},{\"chatId\":\"Y\",\"messageId\":\"3\"}]}\n"
             "{\"id\":\"B\",\"name\":\"b\",\"statement\":\"T\",\"provenance\":[{\"chatId\":\"X\",\"messageId\":\"4\"}]}\n"
             "{\"id\":\"E\",\"name\":\"e\",\"statement\":\"no source\"}\n"
             "{\"id\":\"F\",\"name\":\"f\",\"statement\":\"U\",\"provenance\":[{\"chatId\":\"Y\"}],\"v\":2,\"w\":[\"X\"]}\n"
             "{\"id\":\"G\",\"provenance\":[{\"chatId\":\"X\"}],\"future\":true}\n"
             "{\"id\":\"H\",\"provenance\":[{\"chatId\":\"Y\"}],\"future\":true}\n");
  // Each chain tests one reason: c1 concludes in B, which goes; c2 keeps the source Y; c3 has X
  // alone; c4 concludes in a node that does not exist, so it goes although its source is Y.
  write_file(graph_file(kChainsFile),
             "{\"id\":\"c1\",\"premises\":[\"A\"],\"conclusion\":\"B\",\"provenance\":[{\"chatId\":\"Y\"}]}\n"
             "{\"id\":\"c2\",\"premises\":[\"A\"],\"conclusion\":\"F\",\"provenance\":[{\"chatId\":\"Y\"},{\"chatId\":\"X\"}]}\n"
             "{\"id\":\"c3\",\"premises\":[\"F\"],\"conclusion\":\"A\",\"provenance\":[{\"chatId\":\"X\"}]}\n"
             "{\"id\":\"c4\",\"premises\":[\"F\"],\"conclusion\":\"ghost\",\"provenance\":[{\"chatId\":\"Y\"}]}\n");
  write_file(graph_file(kPositionsFile),
             R"({"positions":{"A":{"x":1,"y":1},"B":{"x":2,"y":2},"c1":{"x":3,"y":3},"c2":{"x":4,"y":4}}})");

  auto forgotten = forget_chat_in_graph(store, "X", true);
  ASSERT_TRUE(forgotten);
  // A line that did not name the chat (F) is written back byte for byte; one that changed is
  // written in its encoded form.
  EXPECT_EQ(read_file(graph_file(kNodesFile)),
            "{\"id\":\"A\",\"name\":\"a2\",\"statement\":\"from Y\",\"aliases\":[],\"provenance\":[{\"chatId\":\"Y\",\"messageId\":\"3\"}]}\n"
            "{\"id\":\"F\",\"name\":\"f\",\"statement\":\"U\",\"provenance\":[{\"chatId\":\"Y\"}],\"v\":2,\"w\":[\"X\"]}\n"
            "{\"id\":\"H\",\"provenance\":[{\"chatId\":\"Y\"}],\"future\":true}\n");
  // Only the source X is taken out of c2. Because the line changed it is encoded again, which is
  // where the empty messageId comes from.
  EXPECT_EQ(read_file(graph_file(kChainsFile)),
            "{\"id\":\"c2\",\"premises\":[\"A\"],\"conclusion\":\"F\",\"provenance\":[{\"chatId\":\"Y\",\"messageId\":\"\"}]}\n");
  // B and E lost every line (A kept one); c1, c3 and c4 went. Unread lines are not counted.
  EXPECT_EQ(forgotten->nodes_removed, 2u);
  EXPECT_EQ(forgotten->chains_removed, 3u);
  // The folded node now shows its surviving line.
  auto folded = read_node_lines(store);
  ASSERT_TRUE(folded);
  // A and F. H is still in the file, but it does not read as a node.
  ASSERT_EQ(folded->records.size(), 2u);
  EXPECT_EQ(folded->records[0].statement, "from Y");
  auto positions = read_positions_json(graph_file(kPositionsFile));
  ASSERT_TRUE(positions && *positions);
  // Positions follow what is left: B went with its node and c1 with its chain.
  EXPECT_EQ((*positions)->positions.size(), 2u);
  EXPECT_TRUE((*positions)->positions.contains("A") && (*positions)->positions.contains("c2"));
}

TEST_F(GraphRemoval, RecordImportSource) {
  const auto path = graph_file(kSourcesFile);
  ASSERT_TRUE(record_import_source(store, {.id = "src_b", .file_path = "/b.md", .imported_at = "t1",
                                           .extractions = {Json{{"startedAt", "s1"}}}}));
  ASSERT_TRUE(record_import_source(store, {.id = "src_a", .file_path = "/a.md"}));
  // A known id with no extraction records keeps the old ones; other fields are replaced.
  ASSERT_TRUE(record_import_source(store, {.id = "src_b", .file_path = "/b2.md", .extra = {{"k", 1}}}));
  // Entries are written in order of id, so src_a comes first although src_b was recorded before
  // it.
  EXPECT_EQ(read_file(path),
            "{\n  \"src_a\": {\n    \"id\": \"src_a\",\n    \"filePath\": \"/a.md\"\n  },\n"
            "  \"src_b\": {\n    \"id\": \"src_b\",\n    \"filePath\": \"/b2.md\",\n    \"extractions\": [\n"
            "      {\n        \"startedAt\": \"s1\"\n      }\n    ],\n    \"k\": 1\n  }\n}\n");
  // A list that is not empty replaces the old one; s1 is not kept beside s2.
  ASSERT_TRUE(record_import_source(store, {.id = "src_b", .extractions = {Json{{"startedAt", "s2"}}}}));
  EXPECT_EQ(read_sources_doc(store)->at("src_b").extractions, (std::vector<Json>{Json{{"startedAt", "s2"}}}));
}

// Files queued for import are recorded unfinished before anything of them is read; those that
// leave the import unread lose the entry only their queueing made.
TEST_F(GraphRemoval, QueuedImportSourcesAreRecordedUnfinishedAndForgottenOnlyWhenNeverImported) {
  ASSERT_TRUE(record_import_source(store, {.id = "src_done", .file_path = "/done.md", .imported_at = "t1",
                                           .extractions = {Json{{"startedAt", "s1"}}}, .extra = {{"k", 1}}}));
  // One source that has been imported before and one that is new, queued in a single call.
  ASSERT_TRUE(record_queued_import_sources(store, {{"src_done", "/done.md"}, {"src_new", "/new.md"}}));
  auto doc = read_sources_doc(store);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("src_new").unfinished, true);
  EXPECT_EQ(doc->at("src_new").file_path, "/new.md");
  // The missing import date, together with no extractions, is what tells an entry made only by
  // queueing from one that has been imported.
  EXPECT_FALSE(doc->at("src_new").imported_at);
  // An entry already there keeps what it held.
  EXPECT_EQ(doc->at("src_done").unfinished, true);
  EXPECT_EQ(doc->at("src_done").extractions, (std::vector<Json>{Json{{"startedAt", "s1"}}}));
  EXPECT_EQ(doc->at("src_done").extra.size(), 1u);
  EXPECT_NE(read_file(graph_file(kSourcesFile)).find("\"unfinished\": true"), std::string::npos);

  // The ids cover the three cases: made by queueing, imported earlier, and not recorded at all.
  // The last is no error.
  ASSERT_TRUE(forget_unstarted_import_sources(store, {"src_new", "src_done", "src_none"}));
  doc = read_sources_doc(store);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contains("src_new"));
  ASSERT_TRUE(doc->contains("src_done"));
  // Forgetting does not clear the mark on an entry it keeps.
  EXPECT_EQ(doc->at("src_done").unfinished, true);
}

TEST_F(GraphRemoval, ADamagedSourcesFileIsMovedAsideAndTheEntryIsRecorded) {
  const auto path = graph_file(kSourcesFile);
  // This is valid JSON, but the entry has no id, so the document as a whole does not read.
  const std::string damaged = R"({"src_old":{"filePath":"/lost-id.md"}})";
  write_file(path, damaged);
  ASSERT_TRUE(record_import_source(store, {.id = "src_new", .file_path = "/new.md"}));
  auto doc = read_sources_doc(store);
  ASSERT_TRUE(doc) << doc.error().text();
  // Nothing of the damaged file is carried over: the new document starts empty and holds just the
  // entry being recorded.
  EXPECT_EQ(doc->size(), 1u);
  EXPECT_TRUE(doc->contains("src_new"));
  std::vector<std::string> aside;
  for (const auto& name : names_in(store.dir()))
    if (name.starts_with("sources.json.corrupt-")) aside.push_back(name);
  ASSERT_EQ(aside.size(), 1u);
  // The old bytes are kept under the new name, so what they held can still be recovered by hand.
  EXPECT_EQ(read_file(store.dir() / aside[0]), damaged);
}

// Rewrites and appends from several threads on one store: a rewrite that read the file before
// an append and replaced it after would lose the appended line.
TEST_F(GraphRemoval, RewritesNeverRaceAppends) {
  constexpr int kAppenders = 3;
  // The flag keeps the appenders going for as long as rewrites run, and the counter is what the
  // file is checked against at the end. Both are shared between threads and so are atomic.
  std::atomic<bool> rewriting{true};
  std::atomic<std::size_t> appended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&, t] {
      // Appends last as long as the rewriting does, so that the two overlap, and each thread makes
      // at least 20 even if the rewriter finishes first.
      for (int i = 0; rewriting || i < 20; ++i) {
        const std::string id = "n" + std::to_string(t) + "_" + std::to_string(i);
        // The id is unique to the thread and the turn, so a lost line cannot hide behind another
        // one. The source matters: forgetting a chat with its nodes also drops lines that have
        // none, as with E above.
        EXPECT_TRUE(write_node_lines(store, {NodeLine{.id = id, .name = id, .statement = id, .provenance = {{"k", ""}}}}));
        ++appended;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i) {
      // Neither the id nor the chat occurs in any line, so both calls rewrite the files without a
      // reason to drop anything, and every appended line must survive.
      EXPECT_TRUE(remove_graph_nodes(store, "nobody"));
      EXPECT_TRUE(forget_chat_in_graph(store, "other chat", true));
    }
    rewriting = false;
  });
  // All threads are joined before the file is read, so the counter and the lines are final.
  for (auto& thread : threads) thread.join();
  auto lines = read_node_lines_file(store);
  ASSERT_TRUE(lines);
  std::set<std::string> ids;
  for (const auto& line : lines->records) ids.insert(line.id);
  // Fewer ids than appends means a rewrite put back a file it had read before a line was added.
  // The next two checks rule out lines written twice and lines torn or run together.
  EXPECT_EQ(ids.size(), appended.load());
  EXPECT_EQ(lines->records.size(), ids.size());
  EXPECT_EQ(lines->skipped, 0u);
}

}  // namespace
}  // namespace corvanel::store::graph
