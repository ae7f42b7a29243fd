// The items of a review turn: one per requested proposition id, with its chain context, the
// general-learning flag and the argue rule; and the provider that reads the map afresh.
#include "app/review/items.h"

#include "api/state.h"
#include "app/turns/turn_tool_services.h"

#include "store/graph/model.h"
#include "store/graph/store.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::app {
namespace {

using store::graph::ChainRelation;
using store::graph::GraphChain;
using store::graph::GraphModel;
using store::graph::GraphNode;
using store::session::SessionsById;

// Derives the statement from the name, so "Entropy" gives "Entropy holds.", and adds one
// provenance entry per chat. Every entry points at message a1, the id of the reply in
// review_item_session, so a node and a session meet when the chat ids agree. An empty chat list
// gives a node with no source at all.
GraphNode review_item_node(std::string id, std::string name, std::vector<std::string> chats = {"c1"},
                           std::optional<std::string> discipline = std::nullopt) {
  GraphNode node;
  node.id = std::move(id);
  node.name = std::move(name);
  node.statement = node.name + " holds.";
  for (auto& chat : chats) node.provenance.push_back({std::move(chat), "a1"});
  node.discipline = std::move(discipline);
  return node;
}

GraphChain review_item_chain(std::string id, std::vector<std::string> premises, std::string conclusion,
                             ChainRelation relation = ChainRelation::entails,
                             std::optional<std::string> topic = std::nullopt) {
  GraphChain chain;
  chain.id = std::move(id);
  chain.premises = std::move(premises);
  chain.conclusion = std::move(conclusion);
  chain.relation = relation;
  chain.topic = std::move(topic);
  return chain;
}

// A session whose reply a1 says "Entropy grows.", with a subject and, when asked, a confusing
// highlight on that sentence.
store::session::SessionRecord review_item_session(std::string id, std::string discipline, std::string kind,
                                                  bool confusing) {
  // The text is put together by concatenation and nothing is escaped, so discipline and kind have
  // to be plain words without quotes or backslashes. The outer object stays open here so that
  // annotations can still be added before the closing brace.
  std::string json = R"({"id":")" + id + R"(","messages":[
    {"role":"assistant","id":"a1","content":[{"type":"text","text":"Entropy grows."}]}],
    "subject":{"discipline":")" + discipline + R"(","book":null,"level":null,"kind":")" + kind +
                     R"(","source":"user"})";
  if (confusing) {
    // The offsets cover the whole reply: "Entropy grows." is 14 characters, so start 0 and end 14
    // leave no prefix and no suffix.
    json += R"(,"annotations":[{"id":"h1","kind":"highlight","color":"confusing","createdAt":"2025-03-01T09:00:00.000Z",
      "anchor":{"messageId":"a1","quote":"Entropy grows.","prefix":"","suffix":"","start":0,"end":14}}])";
  }
  json += "}";
  auto record = store::session::parse_session_record(json);
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns a record. After a parse failure the test is already marked as failed and
  // goes on with an empty record.
  EXPECT_TRUE(record) << record.error().text();
  return record ? std::move(*record) : store::session::SessionRecord{};
}

SessionsById review_item_sessions(std::vector<store::session::SessionRecord> records) {
  SessionsById sessions;
  for (auto& record : records) {
    std::string id = record.id;
    sessions.emplace(std::move(id), std::move(record));
  }
  return sessions;
}

// An unknown id is answered, not dropped: the item echoes "zzz", and its name, statement, chain
// and flags stay empty or false.
TEST(ReviewItems, AnIdOutsideTheMapIsListedAsGone) {
  const GraphModel graph = store::graph::build_graph_model({review_item_node("a", "Entropy")}, {});
  const ReviewSessionItem item = build_review_item("zzz", graph, node_name_index(graph), {});
  EXPECT_EQ(item.id, "zzz");
  EXPECT_FALSE(item.in_map);
  EXPECT_TRUE(item.name.empty());
  EXPECT_TRUE(item.statement.empty());
  EXPECT_FALSE(item.chain);
  EXPECT_FALSE(item.argue_it);
  EXPECT_FALSE(item.general_learning);
}

// Worked through for t: k1 gives c, then p1 and p2, with t itself left out. k2 repeats p1, which
// is skipped, and adds p3 as the fourth name, so p4 and p5 are cut off. The topic is "Heat"
// because k1 has none and k2 is the next entailment.
TEST(ReviewItems, LinkedNamesComeInChainOrderOnceEachAndAtMostFour) {
  std::vector<GraphNode> nodes;
  for (std::string id : {"t", "p1", "p2", "p3", "p4", "p5", "c"}) nodes.push_back(review_item_node(id, "Name " + id));
  // Two chains share p1; the first without a topic, the second with one; a third (supports)
  // is no entailment and gives no names.
  const GraphModel graph = store::graph::build_graph_model(
      std::move(nodes), {review_item_chain("k1", {"p1", "t", "p2"}, "c"),
                         review_item_chain("k2", {"p1", "p3", "p4", "p5"}, "t", ChainRelation::entails, "Heat"),
                         review_item_chain("k3", {"t"}, "p5", ChainRelation::supports, "Other")});
  const ReviewSessionItem item = build_review_item("t", graph, node_name_index(graph), {});
  ASSERT_TRUE(item.in_map);
  ASSERT_TRUE(item.chain);
  EXPECT_EQ(item.chain->linked_names, (std::vector<std::string>{"Name c", "Name p1", "Name p2", "Name p3"}));
  EXPECT_EQ(item.chain->topic, "Heat");
  EXPECT_EQ(item.name, "Name t");

  // A proposition in no entailment is a lone idea.
  const GraphModel lone = store::graph::build_graph_model({review_item_node("x", "X")}, {});
  EXPECT_FALSE(build_review_item("x", lone, node_name_index(lone), {}).chain);
}

// In the first two rows the chain relation is enough by itself. The entailment rows need both a
// confusing highlight and a discipline on the humanities or social side. The node's own discipline
// wins over the session's: history in a physics session argues, physics in a history session does
// not. The session's discipline decides only when the node has none.
TEST(ReviewItems, TheArgueRules) {
  struct Case {
    const char* what;
    ChainRelation relation;         // of a chain x -> y
    std::optional<std::string> discipline;
    std::string subject_discipline;
    bool confusing;
    bool argue;
  };
  const Case cases[] = {
      {"the conclusion of a supports chain", ChainRelation::supports, std::nullopt, "physics", false, true},
      {"a premise of a contradicts chain", ChainRelation::contradicts, std::nullopt, "physics", false, true},
      {"confusing, its own discipline humanities", ChainRelation::entails, "history", "physics", true, true},
      {"confusing, its own discipline social", ChainRelation::entails, "law", "physics", true, true},
      {"confusing, its own discipline stem", ChainRelation::entails, "physics", "history", true, false},
      {"not confusing, humanities", ChainRelation::entails, "history", "history", false, false},
      {"confusing, no discipline, session humanities", ChainRelation::entails, std::nullopt, "philosophy", true, true},
      {"confusing, no discipline, session stem", ChainRelation::entails, std::nullopt, "biology", true, false},
  };
  for (const Case& c : cases) {
    // The node "Entropy" is y for a supports chain and x otherwise, so the rule of the first
    // two cases sees it in either place.
    const bool as_conclusion = c.relation == ChainRelation::supports;
    // The node under test keeps the id x in either place, so one build_review_item call serves
    // every row. A supports row gets the chain y -> x, the others x -> y.
    GraphNode entropy = review_item_node("x", "Entropy", {"c1"}, c.discipline);
    const GraphModel graph = store::graph::build_graph_model(
        {as_conclusion ? review_item_node("y", "Other") : entropy, as_conclusion ? entropy : review_item_node("y", "Other")},
        {as_conclusion ? review_item_chain("k", {"y"}, "x", c.relation) : review_item_chain("k", {"x"}, "y", c.relation)});
    // The session id c1 matches the node's provenance and the highlighted sentence contains the
    // name Entropy, which ties a confusing row's highlight to the node.
    const SessionsById sessions =
        review_item_sessions({review_item_session("c1", c.subject_discipline, "course", c.confusing)});
    EXPECT_EQ(build_review_item("x", graph, node_name_index(graph), sessions).argue_it, c.argue) << c.what;
  }
}

// Each node shows one way the flag is decided. g1 and g2 are both general, so "both" passes; k1 is
// a course, so "mixed" fails. The chat "gone" has no loaded session and counts against the flag. A
// node with no provenance fails too, rather than passing because nothing contradicts it.
TEST(ReviewItems, GeneralLearningNeedsEverySessionToBeGeneralInterest) {
  const GraphModel graph = store::graph::build_graph_model(
      {review_item_node("both", "A", {"g1", "g2"}), review_item_node("mixed", "B", {"g1", "k1"}),
       review_item_node("unread", "C", {"g1", "gone"}), review_item_node("none", "D", {})},
      {});
  const SessionsById sessions = review_item_sessions({review_item_session("g1", "history", "general", false),
                                                      review_item_session("g2", "physics", "general", false),
                                                      review_item_session("k1", "physics", "course", false)});
  const NodeNameIndex names = node_name_index(graph);
  EXPECT_TRUE(build_review_item("both", graph, names, sessions).general_learning);
  EXPECT_FALSE(build_review_item("mixed", graph, names, sessions).general_learning);
  EXPECT_FALSE(build_review_item("unread", graph, names, sessions).general_learning);
  EXPECT_FALSE(build_review_item("none", graph, names, sessions).general_learning);
}

class GraphReviewItemsTest : public ::testing::Test {
 protected:
  void write_graph(const std::string& nodes, const std::string& chains) {
    testing::write_file(dir.path() / "graph" / "nodes.jsonl", nodes);
    testing::write_file(dir.path() / "graph" / "chains.jsonl", chains);
  }
  // Appends "?" to the id of an item that is not in the map, so one list comparison checks order,
  // repeats and the in_map flag together.
  std::vector<std::string> ids_of(const std::vector<ReviewSessionItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id + (item.in_map ? "" : "?"));
    return ids;
  }

  // Members are initialised in this order: the stores need the directory's path and the provider
  // needs the stores. Destruction runs backwards, so the directory goes last.
  testing::TempDir dir;
  std::shared_ptr<store::graph::GraphStore> graph = std::make_shared<store::graph::GraphStore>(dir.path());
  std::shared_ptr<store::session::ChatStore> chats = std::make_shared<store::session::ChatStore>(dir.path());
  GraphReviewItems provider{graph, chats};
};

// The repeated a gives two items and nope keeps its slot, so b sits at index 3. Chain k states no
// relation, yet Alpha appears as a linked name of b, so such a chain counts as an entailment.
TEST_F(GraphReviewItemsTest, OneItemPerRequestedIdInRequestOrder) {
  write_graph(R"({"id":"a","name":"Alpha","statement":"A.","aliases":[],"provenance":[{"chatId":"c1","messageId":"m"}]})"
              "\n"
              R"({"id":"b","name":"Beta","statement":"B.","aliases":[],"provenance":[]})"
              "\n",
              R"({"id":"k","premises":["a"],"conclusion":"b","provenance":[]})"
              "\n");
  const auto items = provider.items({"a", "a", "nope", "b"});
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"a", "a", "nope?", "b"}));
  EXPECT_EQ(items[0].name, "Alpha");
  ASSERT_TRUE(items[3].chain);
  EXPECT_EQ(items[3].chain->linked_names, std::vector<std::string>{"Alpha"});
  EXPECT_TRUE(provider.items({}).empty());

  // Through the resolver a turn is given.
  const auto resolver = review_item_resolver(std::make_shared<GraphReviewItems>(graph, chats));
  EXPECT_EQ(ids_of(resolver({"b"})), std::vector<std::string>{"b"});
}

TEST_F(GraphReviewItemsTest, AMapThatDoesNotReadGivesBareItems) {
  write_graph(R"({"id":"a","name":"Alpha","statement":"A.","aliases":[],"provenance":[]})"
              "\n",
              "");
  // A graph format stamped newer than this build refuses every read of the map.
  testing::write_file(dir.path() / "graph" / "format.json", R"({"version": 999})");
  // The nodes file does hold a, yet a comes back as not in the map, just like b: a failed read
  // yields one bare item per id instead of an error or an empty list.
  const auto items = provider.items({"a", "b"});
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"a?", "b?"}));
}

// Every turn gets the provider: a review turn's prompt lists its items by name.
TEST_F(GraphReviewItemsTest, EveryTurnIsHandedTheProvider) {
  write_graph(R"({"id":"a","name":"Alpha","statement":"A.","aliases":[],"provenance":[]})"
              "\n",
              "");
  const auto state = api::new_app_state(api::core_config(dir.path()), std::string(64, 'a'));
  const auto services = turns::turn_tool_services(state->services);
  ASSERT_TRUE(services.review_item_resolver);
  const auto items = services.review_item_resolver({"a"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "Alpha");
}

}  // namespace
}  // namespace corvanel::app
