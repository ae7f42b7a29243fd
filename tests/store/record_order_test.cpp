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

  // The newest sheet was just saved: the 20 first stay.
  EXPECT_EQ(cram_sheets_to_prune(sheets, "s900"),
            (std::vector<std::string>{"s105", "s104", "s103", "s102", "s101", "s100"}));
  // The oldest sheet was just saved: it keeps a place and the oldest of the others go.
  EXPECT_EQ(cram_sheets_to_prune(sheets, "s100"),
            (std::vector<std::string>{"s106", "s105", "s104", "s103", "s102", "s101"}));
  // A saved sheet the listing does not show (it does not read back) takes no place.
  EXPECT_EQ(cram_sheets_to_prune(sheets, "gone"),
            (std::vector<std::string>{"s105", "s104", "s103", "s102", "s101", "s100"}));
  sheets.resize(20);
  EXPECT_TRUE(cram_sheets_to_prune(sheets, "s900").empty());
  EXPECT_TRUE(cram_sheets_to_prune(sheets, "new").empty());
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
