#include "app/list_orders.h"

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

template <typename T, typename Key>
std::vector<std::string> ids(const std::vector<T>& items, Key key) {
  std::vector<std::string> out;
  for (const T& item : items) out.push_back(key(item));
  return out;
}

TEST(ListOrders, JobsNewestFirstWithoutUpdatedAtLast) {
  auto job = [](std::string id, std::optional<std::string> updated) {
    store::JobRecord j;
    j.id = std::move(id);
    j.updated_at = std::move(updated);
    return j;
  };
  std::vector<store::JobRecord> jobs = {job("none1", std::nullopt), job("old", "2025-01-01"), job("empty", ""),
                                        job("none2", std::nullopt), job("new", "2025-02-01"), job("old2", "2025-01-01")};
  sort_jobs_newest_first(jobs);
  EXPECT_EQ(ids(jobs, [](const auto& j) { return j.id; }),
            (std::vector<std::string>{"new", "old", "old2", "empty", "none1", "none2"}));
}

TEST(ListOrders, SessionAndCostRowsNewestFirst) {
  std::vector<Json> sessions = {
      {{"id", "a"}, {"updatedAt", "2025-01-01"}}, {{"id", "n"}, {"updatedAt", 7}},
      {{"id", "b"}, {"updatedAt", "2025-03-01"}}, {{"id", "c"}, {"updatedAt", "2025-01-01"}},
  };
  sort_session_rows(sessions);
  EXPECT_EQ(ids(sessions, [](const Json& r) { return r["id"].get<std::string>(); }),
            (std::vector<std::string>{"b", "a", "c", "n"}));

  std::vector<Json> costs = {{{"id", "x"}}, {{"id", "y"}, {"startedAt", "2025-01-01"}},
                             {{"id", "z"}, {"startedAt", "2025-05-01"}}};
  sort_cost_rows(costs);
  EXPECT_EQ(ids(costs, [](const Json& r) { return r["id"].get<std::string>(); }),
            (std::vector<std::string>{"z", "y", "x"}));
}

TEST(ListOrders, ImportResultsByRequestIndex) {
  std::vector<Json> rows = {
      {{"id", "two"}, {"requestIndex", 2}}, {{"id", "neg"}, {"requestIndex", -1}},
      {{"id", "zero"}, {"requestIndex", 0}}, {{"id", "frac"}, {"requestIndex", 1.5}},
      {{"id", "one"}, {"requestIndex", 1}},  {{"id", "none"}},
  };
  sort_import_results(rows);
  EXPECT_EQ(ids(rows, [](const Json& r) { return r["id"].get<std::string>(); }),
            (std::vector<std::string>{"neg", "zero", "frac", "none", "one", "two"}));
}

TEST(ListOrders, ExamsByDateThenCreation) {
  auto exam = [](std::string id, std::string date, std::string created_at) {
    store::review::ExamGoal goal;
    goal.id = std::move(id);
    goal.date = std::move(date);
    goal.created_at = std::move(created_at);
    return goal;
  };
  std::vector<store::review::ExamGoal> exams = {exam("late", "2025-07-01", "2025-01-01T00:00:00.000Z"),
                                                exam("newer", "2025-06-01", "2025-02-01T00:00:00.000Z"),
                                                exam("older", "2025-06-01", "2025-01-01T00:00:00.000Z")};
  sort_exams(exams);
  EXPECT_EQ(ids(exams, [](const auto& e) { return e.id; }), (std::vector<std::string>{"older", "newer", "late"}));
}

TEST(ListOrders, BookmarksNewestThenLargerChatThenLargerId) {
  auto bookmark = [](std::string chat, std::string id, std::string created) {
    BookmarkEntry entry;
    entry.chat_id = std::move(chat);
    entry.annotation.id = std::move(id);
    entry.annotation.created_at = std::move(created);
    return entry;
  };
  std::vector<BookmarkEntry> rows = {bookmark("chat_a", "ann_1", "2025-01-01"), bookmark("chat_b", "ann_1", "2025-01-01"),
                                     bookmark("chat_b", "ann_2", "2025-01-01"), bookmark("chat_a", "ann_9", "2025-03-01")};
  sort_bookmarks(rows);
  EXPECT_EQ(ids(rows, [](const auto& b) { return b.chat_id + "/" + b.annotation.id; }),
            (std::vector<std::string>{"chat_a/ann_9", "chat_b/ann_2", "chat_b/ann_1", "chat_a/ann_1"}));
}

}  // namespace
}  // namespace corvanel::app
