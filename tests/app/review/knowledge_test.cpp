/*
 * Checks that review knowledge (the map, plus marks and a latest activity for each node) agrees
 * with the files on disk, and that it is merged into review.json correctly. The tests write map
 * and chat files into a temporary data directory, load them through a Services, and in some cases
 * pass the result on to a refresh of the review file. Marks and activities run parallel to the
 * graph's nodes, so one index serves all three. Two tests wait just over two seconds after
 * writing, because a map is kept between reads only once its files have settled. The failure tests
 * put a directory where a file belongs.
 */
#include "app/review/knowledge.h"

#include "app/services.h"
#include "base/ids.h"
#include "store/review/document.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::app {
namespace {

using corvanel::testing::write_file;

// Builds the services over a temporary directory, with a review zone fixed at offset 0 so that day
// boundaries do not depend on the machine's time zone. dir_ must stay declared before services_,
// whose configuration takes its path.
class ReviewKnowledgeTest : public ::testing::Test {
 protected:
  ReviewKnowledgeTest()
      : services_(ServicesConfig{.data_dir = dir_.path(),
                                 .review_zone = std::make_shared<store::review::FixedOffsetZone>(0)}) {}

  std::filesystem::path graph_file(const char* name) const { return dir_.path() / "graph" / name; }
  std::filesystem::path review_file() const { return dir_.path() / "review.json"; }

  testing::TempDir dir_;
  Services services_;
};

// Later than every timestamp in the data it is used with; the newest highlight there is 26 hours
// older.
const std::int64_t kNow = base::parse_iso_timestamp_ms("2025-03-05T12:00:00.000Z").value();

// No map file is written here, so missing files read as an empty map, not as a refusal. The first
// refresh reports a change only because it creates the file; the second, with the same knowledge
// and the same time, has nothing left to write.
TEST_F(ReviewKnowledgeTest, AnEmptyMapGivesEmptyKnowledgeAndTheFirstRefreshStillWrites) {
  auto knowledge = load_review_knowledge(services_);
  ASSERT_TRUE(knowledge) << refusal_text(knowledge.error());
  EXPECT_TRUE(knowledge->graph->nodes.empty());
  EXPECT_TRUE(knowledge->marks.empty());
  EXPECT_TRUE(knowledge->last_activity.empty());

  auto first = refresh_review_doc(*services_.review, *knowledge, kNow);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed) << "review.json did not exist yet";
  EXPECT_TRUE(std::filesystem::exists(review_file()));
  auto second = refresh_review_doc(*services_.review, *knowledge, kNow);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->changed);
}

// n1 comes from c1, which exists, and from "gone", which does not; n2 comes from "gone" alone. So
// n1 gets its marks from c1 despite the missing chat, while n2 keeps default marks and no
// activity. Neither missing chat makes the load fail.
TEST_F(ReviewKnowledgeTest, MarksComeFromTheSessionsThatStillExist) {
  write_file(graph_file("nodes.jsonl"),
             R"({"id":"n1","name":"Entropy","statement":"s","createdAt":"2025-03-01T00:00:00.000Z","provenance":[{"chatId":"c1","messageId":"a1"},{"chatId":"gone","messageId":"x"}]})"
             "\n"
             R"({"id":"n2","name":"Heat","statement":"t","provenance":[{"chatId":"gone","messageId":"x"}]})"
             "\n");
  write_file(dir_.path() / "chats" / "c1.json",
             R"({"id":"c1","messages":[{"role":"assistant","id":"a1","content":[{"type":"text","text":"Entropy grows."}]}],)"
             R"("annotations":[{"id":"h1","kind":"highlight","color":"confusing","anchor":{"messageId":"a1","quote":"Entropy grows","prefix":"","suffix":".","start":0,"end":13},"createdAt":"2025-03-04T10:00:00.000Z"}]})");

  auto knowledge = load_review_knowledge(services_);
  ASSERT_TRUE(knowledge) << refusal_text(knowledge.error());
  ASSERT_EQ(knowledge->graph->nodes.size(), 2u);
  ASSERT_EQ(knowledge->marks.size(), 2u);  // n1, n2 in map order
  ASSERT_EQ(knowledge->last_activity.size(), 2u);
  EXPECT_EQ(knowledge->marks[0].confusing, 1u);
  EXPECT_TRUE(knowledge->marks[0].shaky);
  EXPECT_EQ(knowledge->marks[1], store::session::NodeMarks{}) << "a deleted chat marks nothing";
  // The activity is the highlight's time on 4 March, not the node's own createdAt on 1 March.
  EXPECT_EQ(knowledge->last_activity[0], base::parse_iso_timestamp_ms("2025-03-04T10:00:00.000Z").value());
  EXPECT_FALSE(knowledge->last_activity[1]);

  // The confusing node is seeded due now; the other one as new.
  auto refreshed = refresh_review_doc(*services_.review, *knowledge, kNow);
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(refreshed->changed);
  EXPECT_EQ(refreshed->doc.nodes.at("n1").seeded, store::review::SeededKind::confusing);
  EXPECT_EQ(refreshed->doc.nodes.size(), 2u);

  // Deleted, the file comes back even though every node is already known to the copy in hand.
  std::filesystem::remove(review_file());
  auto again = refresh_review_doc(*services_.review, *knowledge, kNow);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changed);
}

// The map the map view keeps is shared while it is current, and never once its files change.
TEST_F(ReviewKnowledgeTest, TheKeptMapIsSharedOnlyWhileItsFilesAreUnchanged) {
  const std::string one = R"({"id":"n1","name":"Entropy","statement":"s","provenance":[]})" "\n";
  write_file(graph_file("nodes.jsonl"), one);
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // settled: the view's read is kept
  auto kept = store::graph::read_kept_graph_model(*services_.graph);
  ASSERT_TRUE(kept);
  // Makes sure a map really is kept at this point; without one, the sharing check below would have
  // nothing to share.
  ASSERT_EQ(store::graph::current_kept_graph_model(*services_.graph), *kept);

  auto shared = load_review_knowledge(services_);
  ASSERT_TRUE(shared) << refusal_text(shared.error());
  // This compares the handles, not the contents: the load has to return the very map that was
  // kept, without building an equal one.
  EXPECT_EQ(shared->graph, *kept);

  write_file(graph_file("nodes.jsonl"), one + R"({"id":"n2","name":"Heat","statement":"t","provenance":[]})" "\n");
  auto fresh = load_review_knowledge(services_);
  ASSERT_TRUE(fresh) << refusal_text(fresh.error());
  EXPECT_NE(fresh->graph, *kept);
  ASSERT_EQ(fresh->graph->nodes.size(), 2u);
  EXPECT_EQ(fresh->graph->nodes[1].id, "n2");
  EXPECT_EQ(fresh->marks.size(), 2u);
}

// Each node with its marks and latest activity, in map order: what the review routes use.
std::string knowledge_summary(const std::expected<ReviewKnowledge, Refusal>& knowledge) {
  // A refusal becomes part of the text, so a failed load shows up as a readable mismatch and the
  // error is never dereferenced as a value.
  if (!knowledge) return "refused: " + refusal_text(knowledge.error());
  std::string out;
  const auto& nodes = knowledge->graph->nodes;
  // Guards the indexing in the loop, which reads all three lists at the same position.
  if (knowledge->marks.size() != nodes.size() || knowledge->last_activity.size() != nodes.size()) return "not one per node";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& marks = knowledge->marks[i];
    // The counts come in the order key, exam, confusing, then "s" when shaky. One confusing
    // highlight on n1 at 2025-03-04T10:00Z reads "n1:0/0/1s@1741082400000". A node without
    // activity has no "@" part, which keeps it distinct from a time of zero.
    out += nodes[i].id + ":" + std::to_string(marks.key) + "/" + std::to_string(marks.exam) + "/" +
           std::to_string(marks.confusing) + (marks.shaky ? "s" : "");
    if (const auto at = knowledge->last_activity[i]) out += "@" + std::to_string(*at);
    out += " ";
  }
  return out;
}

// A chat whose one reply is about `name` (a word that marks the node of that name), highlighted.
std::string highlighted_chat(std::string_view id, std::string_view name, std::string_view color,
                             std::string_view created_at) {
  // The quote leaves out the final full stop, which goes into the suffix, so the anchor's end is
  // the quote's length: "Heat grows" gives 10.
  const std::string quote = std::string(name) + " grows";
  return std::string(R"({"id":")") + std::string(id) +
         R"(","messages":[{"role":"assistant","id":"a1","content":[{"type":"text","text":")" + quote +
         R"(."}]}],"annotations":[{"id":"h1","kind":"highlight","color":")" + std::string(color) +
         R"(","anchor":{"messageId":"a1","quote":")" + quote + R"(","prefix":"","suffix":".","start":0,"end":)" +
         std::to_string(quote.size()) + R"(},"createdAt":")" + std::string(created_at) + R"("}]})";
}

// What the review routes keep between requests (the map, each chat's share of the marks) is
// always what a fresh read gives: every change after a kept read is seen, a rewrite of the same
// size within the same second too.
TEST(ReviewKnowledgeKeep, EveryChangeAfterAKeptReadIsSeen) {
  namespace fs = std::filesystem;
  // Each node has a chat of its own, and c3 is not written at the start, so one case can make it
  // appear.
  const std::string nodes =
      R"({"id":"n1","name":"Entropy","statement":"s","provenance":[{"chatId":"c1","messageId":"a1"}]})" "\n"
      R"({"id":"n2","name":"Heat","statement":"t","provenance":[{"chatId":"c2","messageId":"a1"}]})" "\n"
      R"({"id":"n3","name":"Work","statement":"u","provenance":[{"chatId":"c3","messageId":"a1"}]})" "\n";
  auto write_chat = [](const fs::path& data, std::string_view id, std::string_view name, std::string_view color,
                       std::string_view at) {
    write_file(data / "chats" / (std::string(id) + ".json"), highlighted_chat(id, name, color, at));
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> change;
  };
  // Each change must alter the summary in its own way. The first moves only the highlight's time,
  // from 10:00 to 11:00, so the file size gives nothing away. The added n4 draws on c1, whose kept
  // share was worked out before n4 existed. Pointing n1 at c2 leaves both chat files untouched, so
  // only the map shows the change.
  const Case cases[] = {
      {"a chat rewritten in place, same size",
       [&](const fs::path& data) { write_chat(data, "c1", "Entropy", "confusing", "2025-03-04T11:00:00.000Z"); }},
      {"a chat removed", [](const fs::path& data) { fs::remove(data / "chats" / "c2.json"); }},
      {"a chat that was missing written",
       [&](const fs::path& data) { write_chat(data, "c3", "Work", "key", "2025-03-04T12:00:00.000Z"); }},
      {"a chat replaced by a renamed file",
       [&](const fs::path& data) {
         write_file(data / "chats" / "c2.json.new", highlighted_chat("c2", "Heat", "exam", "2025-03-04T13:00:00.000Z"));
         fs::rename(data / "chats" / "c2.json.new", data / "chats" / "c2.json");
       }},
      {"a proposition added from a chat already read",
       [&](const fs::path& data) {
         write_file(data / "graph" / "nodes.jsonl",
                    nodes + R"({"id":"n4","name":"Grows","statement":"v","provenance":[{"chatId":"c1","messageId":"a1"}]})"
                            "\n");
       }},
      {"a proposition renamed, same size, so that its chat no longer names it",
       [&](const fs::path& data) {
         std::string renamed = nodes;
         // 13 is the length of the text found, "name":"Heat" with its quotes, and the replacement
         // is just as long, so the file size stays the same. If the text in nodes changed and find
         // failed, replace would throw.
         renamed.replace(renamed.find(R"("name":"Heat")"), 13, R"("name":"Hoat")");
         write_file(data / "graph" / "nodes.jsonl", renamed);
       }},
      {"the map's nodes rewritten, same size, naming another chat",
       [&](const fs::path& data) {
         std::string moved = nodes;
         moved.replace(moved.find(R"("chatId":"c1")"), 13, R"("chatId":"c2")");
         write_file(data / "graph" / "nodes.jsonl", moved);
       }},
  };
  // Every case gets its own directory, so no change leaks into the next case and all of them
  // settle during a single wait.
  std::vector<testing::TempDir> dirs(std::size(cases));
  for (const testing::TempDir& dir : dirs) {
    write_file(dir.path() / "graph" / "nodes.jsonl", nodes);
    write_chat(dir.path(), "c1", "Entropy", "confusing", "2025-03-04T10:00:00.000Z");
    write_chat(dir.path(), "c2", "Heat", "key", "2025-03-04T10:00:00.000Z");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // settled: what is read now is kept

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path& data = dirs[i].path();
    // This instance lives through the whole case and may keep what it reads. The temporary
    // Services made in the comparisons have read nothing before, so they supply the fresh answer
    // to measure against.
    Services services(ServicesConfig{.data_dir = data});
    auto first = load_review_knowledge(services);
    auto again = load_review_knowledge(services);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->graph, again->graph) << "an unchanged settled map is not read again";
    // Taken from the second load, the one that can be answered from what was kept.
    const std::string before = knowledge_summary(again);
    ASSERT_EQ(before, knowledge_summary(load_review_knowledge(Services(ServicesConfig{.data_dir = data}))));

    cases[i].change(data);
    const std::string after = knowledge_summary(load_review_knowledge(services));
    // Shows that the change matters at all; a case that altered nothing visible would pass the
    // next comparison even with a stale answer.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, knowledge_summary(load_review_knowledge(Services(ServicesConfig{.data_dir = data}))));
    // Read again straight after the change (nothing settled yet): still the fresh answer.
    EXPECT_EQ(knowledge_summary(load_review_knowledge(services)), after);
  }
}

// The nodes file is valid, so the refusal comes from chains.jsonl alone: half a map is not
// accepted. The message names what failed but must not contain the data directory's path.
TEST_F(ReviewKnowledgeTest, AMapFileThatCannotBeReadRefusesWithoutAServerPath) {
  write_file(graph_file("nodes.jsonl"), R"({"id":"n1","name":"a","statement":"s","provenance":[]})" "\n");
  std::filesystem::create_directories(graph_file("chains.jsonl"));  // unreadable as a file, even for root
  auto knowledge = load_review_knowledge(services_);
  ASSERT_FALSE(knowledge);
  EXPECT_EQ(knowledge.error().kind, RefusalKind::store_failure);
  const auto text = refusal_text(knowledge.error());
  EXPECT_TRUE(text.starts_with("the knowledge map could not be read")) << text;
  EXPECT_EQ(text.find(dir_.path().string()), std::string::npos) << text;
}

// A directory at review.json exists but cannot be read as a file, which must not be treated like
// the absent file that a refresh creates. The update is refused, and the directory still being
// there shows that nothing replaced it.
TEST_F(ReviewKnowledgeTest, AReviewFileThatCannotBeReadIsNeitherReadAsEmptyNorWrittenOver) {
  std::filesystem::create_directories(review_file());
  ReviewKnowledge knowledge;
  auto refreshed = update_review_and_notify(services_, knowledge, kNow);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refusal_text(refreshed.error()).starts_with("your input could not be saved")) << refusal_text(refreshed.error());
  EXPECT_TRUE(std::filesystem::is_directory(review_file()));
}

}  // namespace
}  // namespace corvanel::app
