// The graph model: kept chains, drawing edges, entailment pairs, first chats, depths and counts.
#include "store/graph/model.h"

#include "store/graph/files.h"
#include "store/graph/flat_index.h"
#include "store/graph/store.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace corvanel::store::graph {
namespace {

using R = ChainRelation;

// Only the id and first chat are set. A depth or edge test needs no more, and the first chat stays
// empty unless a test passes one.
GraphNode node(std::string id, std::optional<std::string> first_chat = std::nullopt) {
  GraphNode n;
  n.id = std::move(id);
  n.first_chat = std::move(first_chat);
  return n;
}

// The relation defaults to entails, the one relation that feeds entailment pairs and depths, so a
// test has to name the relation when it wants a chain that leaves them alone. Provenance, date,
// topic and attribution stay at their defaults and are set on the returned chain where a test
// needs them.
GraphChain chain(std::string id, std::vector<std::string> premises, std::string conclusion, R relation = R::entails) {
  GraphChain c;
  c.id = std::move(id);
  c.premises = std::move(premises);
  c.conclusion = std::move(conclusion);
  c.relation = relation;
  return c;
}

// An edge as the ids it joins, to compare against a table.
struct NamedEdge {
  std::string from;
  std::string to;
  R relation;
  bool operator==(const NamedEdge&) const = default;
};

// Turns index pairs into ids through model.id, which resolves both kinds of end: a plain node
// index gives the node's id, and an index carrying kChainEnd gives the chain's id. The same helper
// therefore reads chain_nodes, edges and entailment_edges. Order and repeats are kept, so a
// comparison against a table checks those as well.
std::vector<NamedEdge> named(const GraphModel& model, const std::vector<GraphEdge>& edges) {
  std::vector<NamedEdge> out;
  for (const GraphEdge& edge : edges) {
    out.push_back({std::string(model.id(edge.from)), std::string(model.id(edge.to)), edge.relation});
  }
  return out;
}

// Keyed by id, so an expected table does not depend on node order. The size check does not stop
// the test, which is why the loop is also bounded by the depth list: a short list then gives a
// failed comparison and not a read past its end.
std::map<std::string, std::uint32_t> depths(const GraphModel& model) {
  std::map<std::string, std::uint32_t> out;
  EXPECT_EQ(model.depth.size(), model.nodes.size());
  for (std::size_t i = 0; i < model.nodes.size() && i < model.depth.size(); ++i) out[model.nodes[i].id] = model.depth[i];
  return out;
}

std::vector<GraphNode> nodes(std::initializer_list<const char*> ids) {
  std::vector<GraphNode> out;
  for (const char* id : ids) out.push_back(node(id));
  return out;
}

// The depth passes as first specified: scan the entailment pairs, restart after every raise,
// until a pass changes nothing or as many passes as nodes have run.
std::vector<std::uint32_t> depth_by_passes(std::uint32_t n,
                                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  // Every depth starts at 0 and is only ever raised, never above n, so the restarts must end even
  // on a cycle. With n = 3 and pairs 0>1, 1>2, the first pass raises node 1 to 1, restarts, raises
  // node 2 to 2, restarts and finds nothing more; the second pass changes nothing and breaks out.
  std::vector<std::uint32_t> depth(n, 0);
  for (std::uint32_t pass = 0; pass < n; ++pass) {
    bool changed_in_pass = false;
    for (std::size_t i = 0; i < edges.size(); ++i) {
      auto [from, to] = edges[i];
      // Adding one to UINT32_MAX would wrap to 0, so the largest value is held where it is.
      std::uint32_t candidate = depth[from] == UINT32_MAX ? UINT32_MAX : depth[from] + 1;
      // The first condition is the cap: a candidate of n + 1 is refused, which is what stops a
      // cycle from climbing for good.
      if (candidate <= n && candidate > depth[to]) {
        depth[to] = candidate;
        changed_in_pass = true;
        // The loop's own increment wraps this largest value round to 0, which unsigned arithmetic
        // defines, so the next pair looked at is the first.
        i = static_cast<std::size_t>(-1);  // from the first pair again
      }
    }
    if (!changed_in_pass) break;
  }
  return depth;
}

TEST(GraphModel, EmptyGraph) {
  // The one chain names A and B, which no node carries, so it is dropped, and it must not be
  // counted under its relation either.
  GraphModel model = build_graph_model({}, {chain("c", {"A"}, "B")});
  EXPECT_TRUE(model.nodes.empty() && model.chains.empty() && model.edges.empty() && model.chain_nodes.empty());
  EXPECT_TRUE(model.entailment_edges.empty() && model.depth.empty());
  EXPECT_EQ(model.relation_counts, (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
}

TEST(GraphModel, EdgesPerChainKind) {
  // Six chains go in and five stay, since "gone" names a ghost. The kept indices are s 0, e 1, x
  // 2, e2 3 and r 4. A supports chain with one premise is drawn as a direct edge and gets no chain
  // node, so only the other four appear in chain_nodes.
  GraphModel model = build_graph_model(
      {node("A", "chat1"), node("B"), node("C", "chat2")},
      {chain("s", {"A"}, "B", R::supports), chain("e", {"A"}, "B"), chain("x", {"A", "B"}, "C", R::contradicts),
       chain("e2", {"A", "C", "A"}, "B"), chain("gone", {"A", "ghost"}, "C"), chain("r", {}, "C", R::responds_to)});
  EXPECT_EQ(model.chains.size(), 5u);
  // These stop the test on a short list, because the lines below index into both.
  ASSERT_EQ(model.chain_nodes.size(), 4u);
  ASSERT_FALSE(model.edges.empty());
  // A chain end names the chain: a chain node's two ends are its own index.
  EXPECT_EQ(model.chain_nodes[1], (GraphEdge{2 | kChainEnd, 2 | kChainEnd, R::contradicts}));
  // Node ends are bare indices into the nodes, A being 0 and B being 1, with no kChainEnd bit.
  EXPECT_EQ(model.edges[0], (GraphEdge{0, 1, R::supports}));
  EXPECT_EQ(named(model, model.chain_nodes), (std::vector<NamedEdge>{{"e", "e", R::entails},
                                                       {"x", "x", R::contradicts},
                                                       {"e2", "e2", R::entails},
                                                       {"r", "r", R::responds_to}}));
  // Edges follow chain order: first each premise into the chain node, then the chain node into the
  // conclusion. The repeated premise A of e2 is drawn twice, and r, which has no premises, has
  // only its outgoing edge.
  EXPECT_EQ(named(model, model.edges), (std::vector<NamedEdge>{{"A", "B", R::supports},
                                                 {"A", "e", R::entails},
                                                 {"e", "B", R::entails},
                                                 {"A", "x", R::contradicts},
                                                 {"B", "x", R::contradicts},
                                                 {"x", "C", R::contradicts},
                                                 {"A", "e2", R::entails},
                                                 {"C", "e2", R::entails},
                                                 {"A", "e2", R::entails},
                                                 {"e2", "B", R::entails},
                                                 {"r", "C", R::responds_to}}));
  // Here repeats do collapse: e and e2 both give A to B, and e2 names A twice, yet the pair is
  // listed once. Supports, contradicts and responds-to chains add no pair.
  EXPECT_EQ(named(model, model.entailment_edges), (std::vector<NamedEdge>{{"A", "B", R::entails}, {"C", "B", R::entails}}));
  // The first slot counts the entails chains, e and e2. Chains are counted, not edges, and "gone"
  // is in no slot.
  EXPECT_EQ(model.relation_counts, (std::array<std::uint64_t, 4>{2, 1, 1, 1}));
  // C stays at 0 although x and r conclude in it, because neither of them is an entailment.
  EXPECT_EQ(depths(model), (std::map<std::string, std::uint32_t>{{"A", 0}, {"B", 1}, {"C", 0}}));
}

// A kept chain names its premises and conclusion as nodes, in the stored order (repeats kept),
// and carries everything else the stored chain had.
TEST(GraphModel, KeptChainsNameTheirNodesAndCarryTheRest) {
  GraphChain dated = chain("e2", {"C", "A", "C"}, "B");
  dated.provenance = {{"chat1", "m1"}};
  dated.created_at = "2026-01-02T00:00:00.000Z";
  dated.topic = "heat";
  dated.attribution = "Carnot";
  // The dropped chain comes first on purpose of position: the kept chains close up, so e is index
  // 0 and the dated e2 is index 1, and a premise range that still allowed for "gone" would show up
  // as wrong ids below.
  const GraphModel model = build_graph_model(nodes({"A", "B", "C"}),
                                             {chain("gone", {"ghost"}, "A"), chain("e", {"A"}, "B"), dated,
                                              chain("r", {}, "C", R::responds_to)});
  // The loop below indexes chains by the rows of the table, so the count has to hold first.
  ASSERT_EQ(model.chains.size(), 3u);
  struct Want {
    const char* id;
    std::vector<std::string> premises;
    const char* conclusion;
  };
  const Want want[] = {{"e", {"A"}, "B"}, {"e2", {"C", "A", "C"}, "B"}, {"r", {}, "C"}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(model.chains[i].id, want[i].id);
    EXPECT_EQ(model.premise_ids(model.chains[i]), want[i].premises) << want[i].id;
    EXPECT_EQ(model.conclusion_id(model.chains[i]), want[i].conclusion) << want[i].id;
  }
  const ModelChain& carried = model.chains[1];
  EXPECT_EQ(carried.provenance, dated.provenance);
  EXPECT_EQ(carried.created_at, dated.created_at);
  EXPECT_EQ(carried.topic, dated.topic);
  EXPECT_EQ(carried.attribution, dated.attribution);
  EXPECT_EQ(carried.relation, R::entails);
}

// A model for the propositions alone holds no chains and no drawing, and everything else as
// the whole model has it; its edges and maps still read after the chains are gone.
TEST(GraphModel, PropositionsAloneKeepTheDepthsEntailmentsAndCounts) {
  // Each call builds its own lists, so the two models compared below share no input.
  auto make_chains = [] {
    return std::vector<GraphChain>{chain("s", {"A"}, "B", R::supports), chain("1", {"A"}, "B"),
                                   chain("2", {"B", "C"}, "D"), chain("x", {"A", "D"}, "C", R::contradicts),
                                   chain("gone", {"ghost"}, "D"), chain("3", {"D"}, "A")};
  };
  auto make_nodes = [] {
    return std::vector<GraphNode>{node("A", "chat1"), node("B"), node("C", "chat2"), node("D"), node("E")};
  };
  const GraphModel whole = build_graph_model(make_nodes(), make_chains());
  const GraphModel alone = build_graph_model(make_nodes(), make_chains(), GraphModelUse::propositions);
  EXPECT_TRUE(alone.chains.empty() && alone.chain_nodes.empty() && alone.edges.empty());
  // None of the three lists may be empty in the whole model; otherwise their being empty in the
  // other one would show nothing.
  EXPECT_FALSE(whole.chains.empty() || whole.chain_nodes.empty() || whole.edges.empty());
  ASSERT_EQ(alone.nodes.size(), whole.nodes.size());
  for (std::size_t i = 0; i < whole.nodes.size(); ++i) EXPECT_EQ(alone.nodes[i].id, whole.nodes[i].id);
  EXPECT_EQ(alone.entailment_edges, whole.entailment_edges);
  // These pairs resolve with no chains present because both ends of an entailment pair are nodes.
  // The chain naming a ghost adds no pair for D.
  EXPECT_EQ(named(alone, alone.entailment_edges), (std::vector<NamedEdge>{{"A", "B", R::entails}, {"B", "D", R::entails},
                                                                          {"C", "D", R::entails}, {"D", "A", R::entails}}));
  // The chains close the cycle A, B, D, so this comparison covers capped depths as well as the
  // zeros of C and E.
  EXPECT_EQ(alone.depth, whole.depth);
  EXPECT_EQ(alone.relation_counts, whole.relation_counts);
}

TEST(GraphModel, DepthIsTheLongestEntailmentPath) {
  // C is reached directly from A, which would give 1, and through B, which gives 2; the longer
  // path wins. D hangs on C by a supports chain only and so stays at 0.
  GraphModel model = build_graph_model(nodes({"A", "B", "C", "D"}),
                                       {chain("1", {"A"}, "B"), chain("2", {"B"}, "C"), chain("3", {"A"}, "C"),
                                        chain("4", {"C"}, "D", R::supports)});
  EXPECT_EQ(depths(model), (std::map<std::string, std::uint32_t>{{"A", 0}, {"B", 1}, {"C", 2}, {"D", 0}}));
}

// On a cycle the longest path has no end: every node of the cycle, and every node it reaches,
// takes the cap (the number of nodes).
TEST(GraphModel, DepthOnACycleIsTheCap) {
  // A and B form the cycle, C is only reached from it, and E entails itself, so all four take 5,
  // the number of nodes. D is touched by no chain.
  GraphModel model = build_graph_model(nodes({"A", "B", "C", "D", "E"}),
                                       {chain("1", {"A"}, "B"), chain("2", {"B"}, "A"), chain("3", {"B"}, "C"),
                                        chain("4", {"E"}, "E")});
  EXPECT_EQ(depths(model), (std::map<std::string, std::uint32_t>{{"A", 5}, {"B", 5}, {"C", 5}, {"D", 0}, {"E", 5}}));
  // The passes stop at the cap too, but leave the cycle's nodes at different heights.
  auto passes = depth_by_passes(3, {{0, 1}, {1, 0}});
  EXPECT_LE(passes[0], 3u);
  EXPECT_LE(passes[1], 3u);
  // Node 2 is on no pair, so it keeps 0 while the cycle takes the cap.
  EXPECT_EQ(entailment_depths(3, {{0, 1}, {1, 0}}), (std::vector<std::uint32_t>{3, 3, 0}));
}

TEST(GraphModel, DepthMatchesThePassesOnRandomAcyclicGraphs) {
  // A fixed seed, so a failing round comes up again on the next run and can be found by its
  // number.
  std::mt19937 random(20261217);
  for (int round = 0; round < 300; ++round) {
    // Between 1 and 40 nodes. The single-node graph is included, and every pair drawn for it is
    // dropped below as a self-loop.
    const std::uint32_t n = 1 + random() % 40;
    // Edges only from a lower to a higher rank of a shuffled order: acyclic, in any edge order.
    std::vector<std::uint32_t> rank(n);
    for (std::uint32_t i = 0; i < n; ++i) rank[i] = i;
    std::ranges::shuffle(rank, random);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    // From no pairs up to three per node. The same pair may be drawn more than once, so repeated
    // pairs are covered too.
    const std::uint32_t edge_count = random() % (3 * n + 1);
    for (std::uint32_t e = 0; e < edge_count; ++e) {
      std::uint32_t a = random() % n, b = random() % n;
      // A self-loop is a cycle, on which the two methods need not agree.
      if (a == b) continue;
      if (a > b) std::swap(a, b);
      // After the swap a is below b, so every edge runs forward in the shuffled order and no path
      // can return to its start. The node numbers themselves may go either way.
      edges.emplace_back(rank[a], rank[b]);
    }
    // Without a cycle the longest path has at most n - 1 edges, so the cap is never reached and
    // both methods must give the same depths exactly.
    EXPECT_EQ(entailment_depths(n, edges), depth_by_passes(n, edges)) << "round " << round;
  }
}

// One path through 200,000 nodes: a walk that called itself once per node would need as many stack
// frames. The last node's depth is 199,999, one less than the number of nodes.
TEST(GraphModel, DeepChainsDoNotExhaustTheStack) {
  const std::uint32_t n = 200'000;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  for (std::uint32_t i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
  auto depth = entailment_depths(n, edges);
  EXPECT_EQ(depth.back(), n - 1);
  // The closing edge turns the whole path into one cycle, so first and last node alike go to the
  // cap. The walk has to stay off the stack on cycles as well.
  edges.emplace_back(n - 1, 0);
  depth = entailment_depths(n, edges);
  EXPECT_EQ(depth.front(), n);
  EXPECT_EQ(depth.back(), n);
}

// The id lookup of the folds and the model: equal hashes are told apart by the caller's
// comparison, and a table sized too small grows.
TEST(GraphModel, FlatIndexKeepsEveryKey) {
  std::vector<std::string> keys;
  // Sized for a single entry, so the thousand insertions below force it to grow while it already
  // holds keys.
  detail::FlatIndex index(1);
  // The index holds entry numbers, not keys, and the caller decides equality by looking the number
  // up in keys. The comparison refers to the key it was given without copying it, so that key has
  // to outlive the lookup; a temporary in the same call does.
  auto same = [&keys](const std::string& key) { return [&](std::uint32_t entry) { return keys[entry] == key; }; };
  for (int i = 0; i < 1000; ++i) {
    std::string key = "k" + std::to_string(i);
    const std::uint64_t hash = i % 7;  // many keys per hash
    // An empty result means the key was new and the entry number was stored. That number is the
    // place the key takes in keys on the next line, so the two must stay in this order and move
    // together.
    EXPECT_FALSE(index.find_or_insert(hash, static_cast<std::uint32_t>(keys.size()), same(key)));
    keys.push_back(key);
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(index.find(i % 7, same(key)), std::optional<std::uint32_t>(i));
    // 5000 is offered as the number for a new entry and must not be used: the key is there, so the
    // old number comes back.
    EXPECT_EQ(index.find_or_insert(i % 7, 5000, same(key)), std::optional<std::uint32_t>(i));
  }
  // "k4" was stored under hash 4. Asking for it under 3 finds nothing, although the comparison
  // alone would match it: the hash counts as well.
  EXPECT_FALSE(index.find(3, same("k4")));
}

// Everything a model holds, with ids for indices, to compare two models whole.
std::string whole_summary(const GraphModel& model) {
  // Lists are written in their stored order, so two models that differ only in the order of nodes,
  // chains or edges give different texts.
  std::string out;
  // Quotes around a value and a bare dash for none keep an empty string apart from an absent one.
  auto text = [&out](const std::optional<std::string>& value) { out += value ? "'" + *value + "'" : "-"; };
  for (std::size_t i = 0; i < model.nodes.size(); ++i) out += model.nodes[i].id + "@" + std::to_string(model.depth[i]) + " ";
  out += "|";
  for (const ModelChain& c : model.chains) {
    out += c.id + ":" + std::string(model.conclusion_id(c)) + "<";
    for (const std::string& premise : model.premise_ids(c)) out += premise + ",";
    out += std::to_string(static_cast<int>(c.relation)) + " ";
    text(c.created_at);
    text(c.topic);
    text(c.attribution);
    for (const ProvenancePoint& point : c.provenance) out += " " + point.chat_id + "/" + point.message_id;
    out += "; ";
  }
  out += "|";
  for (const auto& edges : {model.chain_nodes, model.edges, model.entailment_edges}) {
    for (const NamedEdge& e : named(model, edges)) out += e.from + ">" + e.to + std::to_string(static_cast<int>(e.relation)) + " ";
    out += "|";
  }
  for (std::uint64_t count : model.relation_counts) out += std::to_string(count) + " ";
  // The length of the shared premise list, which shows premises left behind by chains that were
  // folded or dropped even when every kept chain reads correctly.
  out += std::to_string(model.premise_nodes.size());
  return out;
}

// The map read as the views read it (the chain lines folded straight into the model) is the
// model of the folded lists, whatever the lines repeat, leave out or name.
TEST(GraphModel, ReadingTheFilesBuildsTheModelOfTheFoldedLists) {
  // The newline stands in an ordinary literal beside each raw one, since a raw string would hold a
  // backslash and an n.
  const std::string nodes_jsonl =
      R"({"id":"A","name":"a","statement":"","provenance":[]})" "\n"
      R"({"id":"B","name":"b","statement":"","provenance":[]})" "\n"
      R"({"id":"C","name":"c","statement":"","provenance":[]})" "\n"
      R"({"id":"D","name":"d","statement":"","provenance":[]})" "\n";
  struct Case {
    const char* name;
    std::vector<std::string> chain_lines;
  };
  // No expected model is written down: each case is read by both routes and the results are
  // compared. In the second case all three lines have the premise set A, B and the conclusion C,
  // so they are one chain, and the order B, A of c1 stands.
  const Case cases[] = {
      {"no chains", {}},
      {"a repeat with premises reordered and doubled folds into the first, which gives its order",
       {R"({"id":"c1","premises":["B","A"],"conclusion":"C","provenance":[{"chatId":"x","messageId":"1"}]})",
        R"({"id":"c2","premises":["A","B","A"],"conclusion":"C","topic":"t2","attribution":"Ann","provenance":[{"chatId":"x","messageId":"1"},{"chatId":"y","messageId":"2"}]})",
        R"({"id":"c3","premises":["A","B"],"conclusion":"C","topic":"t3","provenance":[{"chatId":"z","messageId":"3"}]})"}},
      {"another relation or conclusion is another chain",
       {R"({"id":"c1","premises":["A"],"conclusion":"B","provenance":[]})",
        R"({"id":"c2","premises":["A"],"conclusion":"B","relation":"supports","provenance":[]})",
        R"({"id":"c3","premises":["A"],"conclusion":"C","provenance":[]})",
        R"({"id":"c4","premises":["A"],"conclusion":"B","relation":"supports","topic":"late","provenance":[]})"}},
      {"chains naming unknown nodes are left out, and so are their repeats",
       {R"({"id":"c1","premises":["A","X"],"conclusion":"B","provenance":[]})",
        R"({"id":"c2","premises":["A"],"conclusion":"Y","provenance":[]})",
        R"({"id":"c3","premises":["X","A"],"conclusion":"B","topic":"t","provenance":[]})",
        R"({"id":"c4","premises":["A"],"conclusion":"B","provenance":[]})"}},
      {"lines without premises or that do not read are passed over",
       {R"({"id":"c1","premises":[],"conclusion":"B","provenance":[]})", R"({"id":"c2","premises":["A"])",
        R"({"id":"c3","premises":["A"],"conclusion":"B","relation":"sideways","provenance":[]})",
        R"({"id":"c4","premises":["C"],"conclusion":"D","createdAt":"2026-01-01T00:00:00.000Z","provenance":[]})"}},
      {"cycles and self-loops", {R"({"id":"c1","premises":["A"],"conclusion":"B","provenance":[]})",
                                 R"({"id":"c2","premises":["B"],"conclusion":"A","provenance":[]})",
                                 R"({"id":"c3","premises":["C","C"],"conclusion":"C","provenance":[]})",
                                 R"({"id":"c4","premises":["A","B"],"conclusion":"D","relation":"contradicts","provenance":[]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string chains_jsonl;
    for (const std::string& line : c.chain_lines) chains_jsonl += line + "\n";
    testing::write_file(dir.path() / "graph" / "nodes.jsonl", nodes_jsonl);
    // With no lines the file is not written at all, so the first case reads a folder without a
    // chains file, not one with an empty file.
    if (!c.chain_lines.empty()) testing::write_file(dir.path() / "graph" / "chains.jsonl", chains_jsonl);
    const GraphStore store(dir.path());
    // Both uses are read from the same folder, since the chain lines are folded for the
    // propositions too, although the chains are not kept in the result.
    for (GraphModelUse use : {GraphModelUse::whole, GraphModelUse::propositions}) {
      auto read = read_graph_model(store, use);
      ASSERT_TRUE(read);
      const GraphModel built =
          build_graph_model(read_node_lines(store)->records, read_chain_lines(store)->records, use);
      EXPECT_EQ(whole_summary(*read), whole_summary(built));
    }
  }
}

// The same on random maps: many repeats, unknown ids and every relation.
TEST(GraphModel, ReadingRandomFilesBuildsTheModelOfTheFoldedLists) {
  std::mt19937 random(5);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing::TempDir dir;
    // Between 2 and 13 nodes, few enough that 60 chains often repeat a premise set and conclusion.
    const int node_count = 2 + static_cast<int>(random() % 12);
    std::string nodes_jsonl;
    for (int i = 0; i < node_count; ++i) {
      nodes_jsonl += R"({"id":"n)" + std::to_string(i) + R"(","name":"x","statement":"","provenance":[]})" "\n";
    }
    static const char* const kRelations[] = {"entails", "supports", "contradicts", "respondsTo"};
    std::string chains_jsonl;
    for (int c = 0; c < 60; ++c) {
      std::string premises;
      // Zero to three premises, with repeats possible inside one chain.
      for (int p = static_cast<int>(random() % 4); p > 0; --p) {
        // The range goes one past the last node: with 5 nodes the ids are n0 to n4, and a drawn n5
        // names a node that does not exist. The conclusion is drawn the same way.
        premises += std::string(premises.empty() ? "" : ",") + "\"n" + std::to_string(random() % (node_count + 1)) + "\"";
      }
      // About one chain in three has a topic, named after the chain so that a comparison shows
      // which line it came from. The three possible chats let repeats bring both known and new
      // provenance to the fold.
      chains_jsonl += R"({"id":"c)" + std::to_string(c) + R"(","premises":[)" + premises + R"(],"conclusion":"n)" +
                      std::to_string(random() % (node_count + 1)) + R"(","relation":")" + kRelations[random() % 4] +
                      R"(",)" + (random() % 3 == 0 ? R"("topic":"t)" + std::to_string(c) + R"(",)" : "") +
                      R"("provenance":[{"chatId":"k)" + std::to_string(random() % 3) + R"(","messageId":"m"}]})" "\n";
    }
    testing::write_file(dir.path() / "graph" / "nodes.jsonl", nodes_jsonl);
    testing::write_file(dir.path() / "graph" / "chains.jsonl", chains_jsonl);
    const GraphStore store(dir.path());
    for (GraphModelUse use : {GraphModelUse::whole, GraphModelUse::propositions}) {
      auto read = read_graph_model(store, use);
      ASSERT_TRUE(read);
      EXPECT_EQ(whole_summary(*read),
                whole_summary(build_graph_model(read_node_lines(store)->records, read_chain_lines(store)->records, use)));
    }
  }
}

}  // namespace
}  // namespace corvanel::store::graph
