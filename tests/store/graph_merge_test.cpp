// The merge of an audited batch: which links hold, which chains land, what the files get.
#include "store/graph/merge.h"

#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace corvanel::store::graph {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::write_file;
using corvanel::testing::TempDir;

// The name is derived from the id, so `id` is copied and not moved. Propositions made without a
// message all share "m1", which matters where the merge recognises a repeated one by message and
// statement.
ExtractedProposition prop(std::string id, std::string statement, std::optional<std::string> message = "m1") {
  return {.id = id, .name = "name " + id, .statement = std::move(statement), .aliases = {}, .message_id = message};
}

// Premises and conclusion may be ids from the same batch, like "p1", or ids of stored nodes, like
// "A". The merge turns the first kind into graph ids before it writes the chain.
ExtractedChain chain(std::vector<std::string> premises, std::string conclusion,
                     ChainRelation relation = ChainRelation::entails) {
  return {.premises = std::move(premises), .conclusion = std::move(conclusion), .relation = relation};
}

// All five counters go into one string, so a single comparison also catches a proposition or chain
// counted in the wrong column and a failure shows the full picture.
std::string counts(const Merged& m) {
  return "new " + std::to_string(m.new_propositions) + " linked " + std::to_string(m.linked_propositions) +
         " appended " + std::to_string(m.chains_appended) + " dropped " + std::to_string(m.chains_dropped) +
         " revoked " + std::to_string(m.links_revoked);
}

// Each test gets a fresh fixture, hence an empty temporary folder. Tests that expect a failure or
// a vanished chat call merge_extraction_into_graph themselves, because the merge helper treats
// anything but Merged as a test failure.
class GraphMerge : public ::testing::Test {
 protected:
  GraphMerge() : store(dir.path()) {}

  // Stored nodes: A (physics), B (no discipline), C (chemistry).
  void store_nodes() {
    // These three lines take indexes 0 to 2, so the first node line a merge appends is at index 3.
    // The tests below rely on that position to find the new ids.
    write_file(store.file(kNodesFile),
               "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"SA\",\"provenance\":[{\"chatId\":\"old\"}],\"discipline\":\"physics\"}\n"
               "{\"id\":\"B\",\"name\":\"b\",\"statement\":\"SB\"}\n"
               "{\"id\":\"C\",\"name\":\"c\",\"statement\":\"SC\",\"discipline\":\"chemistry\"}\n");
  }

  // Fills in the chat and the time when a test leaves them empty, so expected provenance is chat
  // "k" with the proposition's message. A failed merge is reported and gives zeroed counts, which
  // lets the calling test run on.
  Merged merge(AuditedBatch batch) {
    if (batch.chat_id.empty()) batch.chat_id = "k";
    if (batch.created_at.empty()) batch.created_at = "2026-01-01T00:00:00.000Z";
    auto outcome = merge_extraction_into_graph(store, std::move(batch));
    // The streamed text is evaluated only if the check fails, so error() is not called on a
    // successful outcome.
    EXPECT_TRUE(outcome) << outcome.error().text();
    if (!outcome) return {};
    EXPECT_TRUE(std::holds_alternative<Merged>(*outcome));
    return std::get<Merged>(*outcome);
  }

  // These two return the file's lines as they stand, in file order and with repeats.
  // read_node_lines and read_chain_lines instead fold lines that belong together, so the two kinds
  // of count differ on purpose.
  std::vector<NodeLine> node_lines() { return read_node_lines_file(store)->records; }
  std::vector<ChainLine> chain_lines() { return read_chain_lines_file(store)->records; }

  // `dir` must stay declared before `store`: members are built in this order, and the constructor
  // passes dir.path() to the store.
  TempDir dir;
  GraphStore store;
};

// A vanished chat is a successful outcome of its own kind, not an error. The batch holds both a
// proposition and a coverage row, so the missing folder shows that neither got written.
TEST_F(GraphMerge, AVanishedChatMergesNothing) {
  AuditedBatch batch{.chat_id = "k", .propositions = {prop("p1", "S")},
                     .coverage_rows = {{"k", "fp", 1, "t", {}}}, .chat_alive = false};
  auto outcome = merge_extraction_into_graph(store, std::move(batch));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<ChatVanished>(*outcome));
  EXPECT_FALSE(fs::exists(store.dir()));
}

// Even with nothing to add, the merge stamps the folder with its format version. The data files
// come into being only with a first line to hold.
TEST_F(GraphMerge, AnEmptyBatchAppendsNothing) {
  EXPECT_EQ(counts(merge({})), "new 0 linked 0 appended 0 dropped 0 revoked 0");
  EXPECT_EQ(read_file(store.file(kFormatFile)), "{\n  \"version\": 1\n}\n");
  EXPECT_FALSE(fs::exists(store.file(kNodesFile)));
  EXPECT_FALSE(fs::exists(store.file(kChainsFile)));
  EXPECT_FALSE(fs::exists(store.file(kCoverageFile)));
}

// A refused link does not lose its proposition: p1 and p5 become new nodes instead, which gives
// new 2 and linked 3.
TEST_F(GraphMerge, LinksAcrossDisciplines) {
  store_nodes();
  Merged m = merge({.propositions = {prop("p1", "S1"), prop("p2", "S2"), prop("p3", "S3"), prop("p4", "S4"),
                                     prop("p5", "S5")},
                    .discipline = "chemistry",
                    .links = {{"p1", "A"}, {"p2", "A"}, {"p3", "B"}, {"p4", "C"}, {"p5", "nowhere"}},
                    .cross_discipline = {"p2"}});
  // p1: physics target refused; p2: allowed across; p3: target without discipline; p4: same;
  // p5: unknown target.
  EXPECT_EQ(counts(m), "new 2 linked 3 appended 0 dropped 0 revoked 0");
  // Every proposition adds one line in batch order, linked or new: 3 stored plus 5 appended makes
  // 8. A linked one is written under its target's id, so index 4 is p2 as "A".
  auto lines = node_lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(lines[3].id.starts_with("prop_"));
  EXPECT_EQ(lines[4].id, "A");
  EXPECT_EQ(lines[5].id, "B");
  EXPECT_EQ(lines[6].id, "C");
  EXPECT_TRUE(lines[7].id.starts_with("prop_"));
  // The appended line describes this batch and does not copy the stored node: it says chemistry
  // although A is stored as physics, and its provenance lacks the point from chat "old".
  EXPECT_EQ(lines[4].discipline, "chemistry");
  EXPECT_EQ(lines[4].created_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(lines[4].provenance, (std::vector<ProvenancePoint>{{"k", "m1"}}));
  // Without a batch discipline every known target is accepted.
  EXPECT_EQ(counts(merge({.propositions = {prop("p1", "S6")}, .links = {{"p1", "A"}}})),
            "new 0 linked 1 appended 0 dropped 0 revoked 0");
}

// With both links kept, the chain would say that B contradicts B. Dropping both links turns p1 and
// p2 into nodes of their own, so the chain can land between two different ids.
TEST_F(GraphMerge, AContradictionBetweenTwoLinksToOneNodeRevokesBoth) {
  store_nodes();
  Merged m = merge({.propositions = {prop("p1", "X"), prop("p2", "Y")},
                    .chains = {chain({"p1"}, "p2", ChainRelation::contradicts)},
                    .links = {{"p1", "B"}, {"p2", "B"}}});
  EXPECT_EQ(counts(m), "new 2 linked 0 appended 1 dropped 0 revoked 2");
  auto nodes = node_lines();
  auto chains = chain_lines();
  ASSERT_EQ(chains.size(), 1u);
  // The chain must use the ids given after the links were revoked. Indexes 3 and 4 are the lines
  // of p1 and p2, right behind the three stored nodes.
  EXPECT_EQ(chains[0].premises, (std::vector<std::string>{nodes[3].id}));
  EXPECT_EQ(chains[0].conclusion, nodes[4].id);
  EXPECT_EQ(chains[0].relation, ChainRelation::contradicts);
  EXPECT_TRUE(chains[0].id.starts_with("arg_"));
}

// The four drops are, in order, a conclusion that is among its own premises, an unknown premise,
// no premises at all, and an unknown conclusion. One bad premise drops the whole chain; it is not
// shortened to the premises that resolve.
TEST_F(GraphMerge, ChainsThatDoNotResolveOrLoopAreDropped) {
  store_nodes();
  Merged m = merge({.propositions = {prop("p1", "X")},
                    .chains = {chain({"p1", "B"}, "p1"), chain({"p1", "ghost"}, "A"), chain({}, "A"),
                               chain({"p1"}, "ghost"), chain({"A"}, "p1", ChainRelation::supports),
                               chain({"p1"}, "B", ChainRelation::responds_to)}});
  EXPECT_EQ(counts(m), "new 1 linked 0 appended 2 dropped 4 revoked 0");
  auto chains = chain_lines();
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0].premises, (std::vector<std::string>{"A"}));
  EXPECT_EQ(chains[1].conclusion, "B");
}

TEST_F(GraphMerge, RedundantEntailmentsAreDropped) {
  store_nodes();
  write_file(store.file(kChainsFile), "{\"id\":\"s1\",\"premises\":[\"A\"],\"conclusion\":\"C\"}\n");
  Merged m = merge({.chains = {
                        chain({"A", "B"}, "C"),                            // implied by stored {A} -> C
                        chain({"B", "A"}, "C", ChainRelation::supports),   // not an entailment: kept
                        chain({"A"}, "C"),                                 // same set: kept, folded on read
                        chain({"A", "C"}, "B"),                            // listed first, longer:
                        chain({"C"}, "B"),                                 // sorted after this one, dropped
                    }});
  // New chains are tried with the fewest premises first. {A} -> C and {C} -> B land; then {A, B}
  // -> C falls to the stored {A} -> C, and {A, C} -> B falls to the {C} -> B just accepted. The
  // supports chain is exempt, giving 3 appended and 2 dropped.
  EXPECT_EQ(counts(m), "new 0 linked 0 appended 3 dropped 2 revoked 0");
  auto chains = chain_lines();
  ASSERT_EQ(chains.size(), 4u);
  EXPECT_EQ(chains[1].premises, (std::vector<std::string>{"A"}));  // fewest premises first
  EXPECT_EQ(chains[2].premises, (std::vector<std::string>{"C"}));
  EXPECT_EQ(chains[3].relation, ChainRelation::supports);
  // The file holds four lines, but the appended {A} -> C folds into stored s1, leaving three.
  EXPECT_EQ(read_chain_lines(store)->records.size(), 3u);
  // A stored {A, B} -> C does not hold back a new {A} -> C.
  write_file(store.file(kChainsFile), "{\"id\":\"s1\",\"premises\":[\"A\",\"B\"],\"conclusion\":\"C\"}\n");
  EXPECT_EQ(counts(merge({.chains = {chain({"A"}, "C")}})), "new 0 linked 0 appended 1 dropped 0 revoked 0");
  // A stored entailment line without premises (which the folded map leaves out) holds back any
  // new entailment of its conclusion.
  write_file(store.file(kChainsFile), "{\"id\":\"s0\",\"premises\":[],\"conclusion\":\"B\"}\n");
  // Only the entailment is held back. The contradicts chain has the same premise and conclusion
  // and still lands, because subsumption is a rule between entailments.
  EXPECT_EQ(counts(merge({.chains = {chain({"A"}, "B"), chain({"A"}, "B", ChainRelation::contradicts)}})),
            "new 0 linked 0 appended 1 dropped 1 revoked 0");
}

// The exact bytes also show that the empty last field of the row adds no key to the line.
TEST_F(GraphMerge, CoverageRowsAreAppendedAfterTheLines) {
  Merged m = merge({.propositions = {prop("p1", "X")}, .coverage_rows = {{"k", "fp1", 3, "t", {}}}});
  EXPECT_EQ(m.new_propositions, 1u);
  EXPECT_EQ(read_file(store.file(kCoverageFile)), "{\"chatId\":\"k\",\"fp\":\"fp1\",\"tokens\":3,\"foldedAt\":\"t\"}\n");
}

// A merge that stopped after its node lines (coverage rows never written) leads a later batch
// to extract the same stretch again under a new run: its propositions must not land twice.
TEST_F(GraphMerge, AStretchMergedAgainDoesNotDuplicateItsPropositions) {
  store_nodes();
  // A lambda, because each merge consumes its batch and the test needs the same one twice.
  auto batch = [] {
    ExtractedProposition with_alias = prop("p2", "Y", "m2");
    with_alias.aliases = {"why"};
    return AuditedBatch{.propositions = {prop("p1", "X"), with_alias, prop("p3", "SB", "m3")},
                        .chains = {chain({"p1"}, "p2")},
                        .links = {{"p3", "B"}}};
  };
  EXPECT_EQ(counts(merge(batch())), "new 2 linked 1 appended 1 dropped 0 revoked 0");
  const std::string nodes_after_first = read_file(store.file(kNodesFile));
  auto folded = read_node_lines(store)->records;
  // Three stored nodes plus p1 and p2; the line appended for p3 carries the id B and folds into
  // that node.
  ASSERT_EQ(folded.size(), 5u);

  // The same batch again (new run, the audit found no links for the new propositions).
  EXPECT_EQ(counts(merge(batch())), "new 0 linked 3 appended 1 dropped 0 revoked 0");
  // p1 and p2 are recognised by message and statement and count as linked, together with p3.
  // Comparing the whole file shows that p3's repeated link adds no line either.
  EXPECT_EQ(read_file(store.file(kNodesFile)), nodes_after_first) << "no node line appended";
  auto again = read_node_lines(store)->records;
  ASSERT_EQ(again.size(), 5u);
  // The chain line is appended again, and folds only because p1 and p2 resolve to the ids they
  // already hold. With fresh ids it would count as a second chain.
  EXPECT_EQ(read_chain_lines(store)->records.size(), 1u) << "the repeated chain folds into the first";

  // Another message, or another statement, is another proposition.
  EXPECT_EQ(counts(merge({.propositions = {prop("p1", "X", "m9"), prop("p2", "X2")}})),
            "new 2 linked 0 appended 0 dropped 0 revoked 0");
  // A new alias for a held proposition is still recorded, under the held id.
  ExtractedProposition more = prop("p1", "X");
  more.aliases = {"ex"};
  EXPECT_EQ(counts(merge({.propositions = {more}})), "new 0 linked 1 appended 0 dropped 0 revoked 0");
  auto nodes = node_lines();
  // Index 3 in the folded list is p1's node from the first merge, behind A, B and C. The new line
  // carries just the added alias; joining it with what is held is left to the reading side.
  EXPECT_EQ(nodes.back().id, folded[3].id);
  EXPECT_EQ(nodes.back().aliases, (std::vector<std::string>{"ex"}));
}

// A merge whose last append fails (its coverage rows, the disk full) takes back the lines it
// appended before: answered as failed, it leaves the map as it was, not nodes served without
// the rows that say their stretch is in.
TEST_F(GraphMerge, AMergeThatFailsPartWayTakesBackItsLines) {
  // The helper is not used here since this merge must fail. The original node bytes are kept for
  // comparison, as the node lines are among those already appended when the failure comes.
  store_nodes();
  const std::string nodes = read_file(store.file(kNodesFile));
  // The coverage file is the one past the limit; the others have room.
  const std::string coverage(8192, '\n');
  write_file(store.file(kCoverageFile), coverage);
  AuditedBatch batch{.chat_id = "k", .propositions = {prop("p1", "S1"), prop("p2", "S2")},
                     .chains = {chain({"p1"}, "p2")}, .coverage_rows = {{"k", "fp", 1, "t", {}}},
                     .created_at = "2026-01-01T00:00:00.000Z"};
  {
    // The limit equals the coverage file's present size, 8192 bytes, so one more byte there is too
    // many while the small node and chain files can still grow. The object lives just for the
    // merge call.
    testing::FileSizeLimit disk_fills(coverage.size());
    auto outcome = merge_extraction_into_graph(store, std::move(batch));
    ASSERT_FALSE(outcome);
  }
  EXPECT_EQ(read_file(store.file(kNodesFile)), nodes);
  // The chains file did not exist before, and either result is accepted: it may be gone, or be
  // left behind empty. What counts is that no chain line remains.
  EXPECT_TRUE(!fs::exists(store.file(kChainsFile)) || read_file(store.file(kChainsFile)).empty());
  EXPECT_EQ(read_file(store.file(kCoverageFile)), coverage);
}

// The merge in these tests stamps version 1, so 2 stands for a folder from a newer format. The
// check must come before the first append, or lines in the older form would end up in it.
TEST_F(GraphMerge, ANewerFolderIsRefusedBeforeAnythingIsWritten) {
  write_file(store.file(kFormatFile), "{\"version\":2}");
  auto outcome = merge_extraction_into_graph(store, {.chat_id = "k", .propositions = {prop("p1", "X")}});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<StoreError::NewerGraphFormat>());
  EXPECT_FALSE(fs::exists(store.file(kNodesFile)));
}

// A directory in the place of the chains file makes reading it fail. The nodes file is itself
// fine, so its unchanged bytes show that trouble with one file leaves no node lines behind in the
// other.
TEST_F(GraphMerge, AnUnreadableChainsFileWritesNothing) {
  store_nodes();
  fs::create_directories(store.file(kChainsFile));
  const std::string nodes = read_file(store.file(kNodesFile));
  auto outcome = merge_extraction_into_graph(store, {.chat_id = "k", .propositions = {prop("p1", "X")}});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<StoreError::Io>());
  EXPECT_EQ(read_file(store.file(kNodesFile)), nodes);
}

// Every chain made here has the same id. The subsumption cases differ in premises, conclusion and
// relation alone, so the id plays no part in what they expect.
ChainLine stored_chain(std::vector<std::string> premises, std::string conclusion,
                       ChainRelation relation = ChainRelation::entails) {
  return {.id = "arg", .premises = std::move(premises), .conclusion = std::move(conclusion), .relation = relation};
}

// A stored entailment subsumes a new one if it has the same conclusion and its distinct premises
// are a proper subset. Equal sets are excluded on purpose: those chains are repeats, which fold on
// read. {a, a} counts as {a}, so it lies properly within {a, b}.
TEST(ChainSubsumption, FewerDistinctPremisesOfOneEntailedConclusion) {
  using S = std::unordered_set<std::string>;
  const struct {
    const char* name;
    ChainLine stored;
    std::string conclusion;
    S premises;
    bool subsumes;
  } cases[] = {
      {"{a} -> c subsumes {a, b} -> c", stored_chain({"a"}, "c"), "c", {"a", "b"}, true},
      {"an equal set does not", stored_chain({"a", "b"}, "c"), "c", {"a", "b"}, false},
      {"{a, d} is not within {a, b}", stored_chain({"a", "d"}, "c"), "c", {"a", "b"}, false},
      {"a supports chain never does", stored_chain({"a"}, "c", ChainRelation::supports), "c", {"a", "b"}, false},
      {"a repeated premise counts once", stored_chain({"a", "a"}, "c"), "c", {"a", "b"}, true},
      {"no premises subsume any chain with one", stored_chain({}, "c"), "c", {"x"}, true},
      {"another conclusion does not", stored_chain({"a"}, "C"), "c", {"a", "b"}, false},
      {"a larger set does not", stored_chain({"a", "b", "d"}, "c"), "c", {"a", "b"}, false},
  };
  for (const auto& c : cases) {
    // The span views the one stored record in place, without building a vector for each case.
    EXPECT_EQ(stored_chain_subsumes(std::span(&c.stored, 1), c.conclusion, c.premises), c.subsumes) << c.name;
  }
  // The search must not stop at a chain that fails the test: the first has the wrong relation, the
  // second needs x, and the third, {b}, lies within {a, b}.
  const std::vector<ChainLine> several = {stored_chain({"a"}, "c", ChainRelation::contradicts), stored_chain({"x"}, "c"),
                                          stored_chain({"b"}, "c")};
  EXPECT_TRUE(stored_chain_subsumes(several, "c", S{"a", "b"}));
  EXPECT_FALSE(stored_chain_subsumes({}, "c", S{"a"}));
}

// Resolution is all or nothing: one unknown id, in any position, gives no list. Order and repeats
// are kept, so {s, s, p} becomes {s, s, q}. An empty list resolves to an empty list, not to
// nothing; turning away chains without premises is therefore a separate step of the merge.
TEST(PremiseResolution, BatchIdsFirstThenStoredNodesElseNothing) {
  // "s2" is both a batch id and a stored node, which is what lets a case below show which lookup
  // comes first.
  const std::unordered_map<std::string, std::string> batch_ids = {{"p", "q"}, {"s2", "prop_new"}};
  const StoredNodeIndex stored = {{"s", 0}, {"s2", 1}};
  using Ids = std::vector<std::string>;
  const struct {
    Ids premises;
    std::optional<Ids> resolved;
  } cases[] = {
      {{"p", "s"}, Ids{"q", "s"}},
      {{"p", "x"}, std::nullopt},
      {{"x", "p"}, std::nullopt},
      {{"s2"}, Ids{"prop_new"}},  // the batch's id wins over a stored node of that id
      {{"s", "s", "p"}, Ids{"s", "s", "q"}},
      {{}, Ids{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_premise_ids(c.premises, batch_ids, stored), c.resolved) << c.premises.size();
  }
}

}  // namespace
}  // namespace corvanel::store::graph
