#include "store/record_order.h"

#include <gtest/gtest.h>

namespace corvanel::store {
namespace {

TEST(RecordOrder, ChatIdsAndJobsInByteOrder) {
  std::vector<std::string> ids = {"b", "a_1", "A", "\xC3\xA9t\xC3\xA9", "a"};
  order_chat_ids(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "a", "a_1", "b", "\xC3\xA9t\xC3\xA9"}));

  std::vector<JobRecord> jobs(3);
  jobs[0].id = "job_b";
  jobs[1].id = "job_a";
  jobs[2].id = "Job_c";
  order_jobs(jobs);
  EXPECT_EQ(jobs[0].id, "Job_c");
  EXPECT_EQ(jobs[1].id, "job_a");
  EXPECT_EQ(jobs[2].id, "job_b");
}

struct Sheet {
  std::string id;
  std::string created_at;
};

TEST(RecordOrder, CramSheetsNewestFirstAndPruningDropsTheOldest) {
  std::vector<Sheet> sheets;
  for (int i = 0; i < 25; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-%02dT00:00:00.000Z", i + 1);
    sheets.push_back({"s" + std::to_string(100 + i), stamp});
  }
  sheets.push_back({"s900", "2026-01-25T00:00:00.000Z"});  // same time as s124: the greater id first
  order_cram_sheets(sheets);
  EXPECT_EQ(sheets[0].id, "s900");
  EXPECT_EQ(sheets[1].id, "s124");
  EXPECT_EQ(sheets.back().id, "s100");

  auto pruned = cram_sheets_to_prune(sheets);
  ASSERT_EQ(pruned.size(), 6u);
  std::vector<std::string> pruned_ids;
  for (const Sheet& s : pruned) pruned_ids.push_back(s.id);
  EXPECT_EQ(pruned_ids, (std::vector<std::string>{"s105", "s104", "s103", "s102", "s101", "s100"}));
  EXPECT_TRUE(cram_sheets_to_prune(std::vector<Sheet>(20)).empty());
}

CramCandidate cram(std::string id, std::uint8_t strength = 2, std::uint64_t chains = 2) {
  CramCandidate c;
  c.node_id = id;
  c.name = id;
  c.strength = strength;
  c.chain_count = chains;
  return c;
}

TEST(RecordOrder, CramClasses) {
  struct Case {
    std::string what;
    CramCandidate candidate;
    int cram_class;
  };
  auto with = [](CramCandidate c, auto change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {"partial whatever its strength", with(cram("p", 5), [](auto& c) { c.has_partial = true; }), 1},
      {"weak without partial answers", cram("w", 1), 2},
      {"missed", with(cram("m"), [](auto& c) { c.has_miss = true; }), 2},
      {"struggled", with(cram("s"), [](auto& c) { c.struggled = true; }), 2},
      {"only good answers, in no chain", with(cram("g", 2, 0), [](auto& c) { c.has_good = true; }), 3},
      {"no answers, one chain, not entailed", cram("n", 2, 1), 5},
      {"no answers, one chain, entailed", with(cram("e", 2, 1), [](auto& c) { c.entailed = true; }), 3},
      {"no answers, two chains", cram("t", 3, 2), 3},
      {"no review item counts as strength 2", CramCandidate{.node_id = "x", .name = "x", .chain_count = 2}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(cram_class(c.candidate), c.cram_class) << c.what;
}

TEST(RecordOrder, CramSelectionTakesTheFirstInOrderOnceEachAndNeverClassFive) {
  std::vector<CramCandidate> candidates;
  for (int i = 0; i < 20; ++i) candidates.push_back(cram("n" + std::to_string(10 + i), 3, 2));  // class 3
  candidates.push_back(cram("loose", 2, 1));                                                  // class 5
  auto weak = cram("weak", 1, 2);                                                             // class 2
  candidates.push_back(weak);
  candidates.push_back(weak);  // the same node twice: taken once
  auto partial = cram("partial", 4, 0);
  partial.has_partial = true;
  candidates.push_back(partial);
  auto linked = cram("n99", 3, 7);  // class 3, more chains: first among its class
  candidates.push_back(linked);

  auto picks = rank_cram_candidates(candidates, 15);
  ASSERT_EQ(picks.size(), 15u);
  EXPECT_EQ(picks[0], (CramPick{"partial", 1}));
  EXPECT_EQ(picks[1], (CramPick{"weak", 2}));
  EXPECT_EQ(picks[2], (CramPick{"n99", 3}));
  EXPECT_EQ(picks[3], (CramPick{"n10", 3}));
  EXPECT_EQ(picks[14], (CramPick{"n21", 3}));

  auto all = rank_cram_candidates(candidates, 100);
  EXPECT_EQ(all.size(), 23u);  // every distinct node but the class 5 one
  for (const CramPick& pick : all) EXPECT_NE(pick.node_id, "loose");
}

TEST(RecordOrder, CramNamesCompareFolded) {
  auto b = cram("id_1");
  b.name = "beta";
  auto a = cram("id_2");
  a.name = "Alpha";
  auto picks = rank_cram_candidates({b, a}, 15);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0].node_id, "id_2");
}

struct Chain {
  std::string id;
  std::vector<std::string> premises;
};

TEST(RecordOrder, ChainsMergeFewestPremisesFirstAndPremisesMatchInAnyOrder) {
  std::vector<Chain> chains = {{"c3", {"a", "b", "c"}}, {"c1a", {"a"}}, {"c2", {"a", "b"}}, {"c1b", {"b"}}};
  order_chains_for_merge(chains);
  std::vector<std::string> order;
  for (const Chain& c : chains) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c1a", "c1b", "c2", "c3"}));

  const std::vector<std::string> written = {"p2", "p1"};
  EXPECT_EQ(sorted_premises(written), sorted_premises({"p1", "p2"}));
  EXPECT_EQ(written, (std::vector<std::string>{"p2", "p1"}));  // the chain's own list is untouched
}

}  // namespace
}  // namespace corvanel::store
