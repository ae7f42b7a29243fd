#include "app/sessions/lookups.h"

#include "store/graph/model.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::app {
namespace {

using corvanel::testing::write_file;

TEST(StoreHooks, SessionTitleAndDisciplineLookups) {
  testing::TempDir dir;
  store::session::ChatStore chats(dir.path());
  write_file(dir / "chats" / "plain.json", R"({"id":"plain","title":"","messages":[]})");
  write_file(dir / "chats" / "subj.json",
             R"({"id":"subj","title":"Waves","subject":{"discipline":"physics","book":null,"level":null,"kind":"general","source":"user"},"messages":[]})");
  write_file(dir / "chats" / "broken.json", "{not json");
  write_file(dir / "chats" / "newer.json", R"({"id":"newer","title":"x","messages":[],"version":2})");

  EXPECT_EQ(lookup_session_title(chats, "plain"), "");  // empty title is a title
  EXPECT_EQ(lookup_session_title(chats, "subj"), "Waves");
  EXPECT_EQ(lookup_session_discipline(chats, "subj"), "physics");
  EXPECT_EQ(lookup_session_discipline(chats, "plain"), std::nullopt);
  for (std::string_view id : {"broken", "newer", "missing", "../x", ""}) {
    EXPECT_EQ(lookup_session_title(chats, id), std::nullopt) << id;
    EXPECT_EQ(lookup_session_discipline(chats, id), std::nullopt) << id;
  }
}

TEST(StoreHooks, NodeReferenceMatchesIdThenFoldedName) {
  const std::vector<NodeIdentity> nodes = {
      {"prop_a", "Newton's Second Law"},
      {"prop_b", "prop_c"},  // a name equal to another node's id
      {"prop_c", "Entropy"},
      {"prop_d", "entropy"},
      {"prop_e", "\xC3\x9C" "ber"},  // "Über"
      {"", "Unnamed"},
  };
  struct Case {
    std::string_view reference;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"prop_a", "prop_a"},
      {"  prop_a\t\n", "prop_a"},                // trimmed
      {"\xE2\x80\x83prop_a", "prop_a"},          // an em space is white space too
      {"PROP_A", std::nullopt},                   // ids match exactly
      {"newton's second law", "prop_a"},
      {"NEWTON'S SECOND LAW", "prop_a"},
      {"prop_c", "prop_c"},                       // the id wins over another node's name
      {"ENTROPY", "prop_c"},                      // the first matching name wins
      {"\xC3\x9C" "ber", "prop_e"},
      {"\xC3\xBC" "ber", std::nullopt},              // no folding beyond ASCII
      {"   ", ""},                                // empty after trimming: the node with an empty id
      {"Entropy!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_node_reference(nodes, c.reference), c.id) << c.reference;
}

TEST(StoreHooks, NodeNameLookupReadsTheMapsNodeLines) {
  testing::TempDir dir;
  const store::graph::GraphStore graph(dir.path());
  EXPECT_EQ(lookup_node_name(graph, "prop_a"), std::nullopt) << "no map yet";
  testing::write_file(dir.path() / "graph" / "nodes.jsonl",
                      R"({"id":"prop_a","name":"Entropy","statement":"s","aliases":[],"provenance":[]})" "\n"
                      "torn line\n"
                      R"({"id":"prop_b","name":"Heat","statement":"t","aliases":[],"provenance":[]})" "\n");
  EXPECT_EQ(lookup_node_name(graph, " prop_b "), "prop_b");
  EXPECT_EQ(lookup_node_name(graph, "ENTROPY"), "prop_a");
  EXPECT_EQ(lookup_node_name(graph, "Work"), std::nullopt);
}

// A chat whose read failed once (a file being replaced, a passing I/O error) is read at its next
// mention; one that read is not read again.
TEST(StoreHooks, NodeSessionsRetryAChatAtItsNextMention) {
  auto node = [](std::string id, std::vector<std::string> chats) {
    store::graph::GraphNode out;
    out.id = std::move(id);
    for (std::string& chat : chats) out.provenance.push_back({.chat_id = std::move(chat), .message_id = "m"});
    return out;
  };
  const std::vector<store::graph::GraphNode> nodes = {node("n1", {"c1"}), node("n2", {"c2", "c1"}), node("n3", {"c1"})};
  std::map<std::string, int, std::less<>> reads;
  const NodeSessionLoader load = [&reads](std::string_view chat_id) -> std::optional<store::session::SessionRecord> {
    const int n = ++reads[std::string(chat_id)];
    if (chat_id == "c1" && n == 1) return std::nullopt;  // the first read fails
    store::session::SessionRecord record;
    record.id = std::string(chat_id);
    return record;
  };
  const store::session::SessionsById sessions = load_node_sessions(load, nodes);
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions.contains("c1"));
  EXPECT_TRUE(sessions.contains("c2"));
  EXPECT_EQ(reads, (std::map<std::string, int, std::less<>>{{"c1", 2}, {"c2", 1}}));
}

// The marks' fold reads a chat that did not load again at each later mention, with and without
// what it keeps between calls: a chat stored by a newer build, named by three points, is read
// three times (each read logs its downgrade refusal).
TEST(StoreHooks, TheMarksFoldRetriesAChatAtEachMention) {
  testing::TempDir dir;
  write_file(dir / "graph" / "nodes.jsonl",
             R"({"id":"n1","name":"A","statement":"s","aliases":[],"provenance":[{"chatId":"newer","messageId":"m"},{"chatId":"c1","messageId":"m"}]})" "\n"
             R"({"id":"n2","name":"B","statement":"s","aliases":[],"provenance":[{"chatId":"newer","messageId":"m"},{"chatId":"newer","messageId":"x"}]})" "\n");
  write_file(dir / "chats" / "newer.json", R"({"id":"newer","title":"x","messages":[],"version":99})");
  write_file(dir / "chats" / "c1.json", R"({"id":"c1","title":"x","messages":[]})");
  const store::graph::GraphStore graph(dir.path());
  const store::session::ChatStore chats(dir.path());
  auto model = store::graph::read_kept_graph_model(graph);
  ASSERT_TRUE(model);
  const auto refusals = [](const std::string& logged) {
    std::size_t count = 0;
    for (auto at = logged.find("downgrade refusal) chat=newer"); at != std::string::npos;
         at = logged.find("downgrade refusal) chat=newer", at + 1)) {
      ++count;
    }
    return count;
  };
  {
    corvanel::testing::LogCapture logs;
    (void)fold_node_sessions_kept(chats, *model, nullptr);
    EXPECT_EQ(refusals(logs.text()), 3u) << logs.text();
  }
  {
    corvanel::testing::LogCapture logs;
    const auto keep = new_node_session_fold_keep();
    (void)fold_node_sessions_kept(chats, *model, keep.get());
    EXPECT_EQ(refusals(logs.text()), 3u) << logs.text();
  }
}

}  // namespace
}  // namespace corvanel::app
