/*
 * Sorts listing rows in place, with std::stable_sort and one comparator for each kind of list.
 * Newest-first comparators put the later text first rather than reversing a sorted list, so tied
 * rows keep the order they were built in. The functions share no state and can be called in any
 * order.
 */
#include "app/list_orders.h"

#include "app/text_helpers.h"

#include <algorithm>
#include <tuple>

namespace corvanel::app {
namespace {

std::uint64_t request_index(const Json& row) {
  if (!row.is_object()) return 0;
  const auto it = row.find("requestIndex");
  if (it == row.end() || !it->is_number_integer()) return 0;
  // Read unsigned directly: a value above the int64 maximum would not survive the signed read
  // below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Negative indexes clamp to 0 before the cast, so -3 sorts with the missing ones instead of
  // wrapping to a huge number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
}

}  // namespace

void sort_jobs_newest_first(std::vector<store::JobRecord>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const store::JobRecord& a, const store::JobRecord& b) {
    // With a time missing, a goes first only if it alone has one; two jobs without times compare
    // equal, which keeps the ordering strict.
    if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at.has_value();
    return *b.updated_at < *a.updated_at;
  });
}

void sort_session_rows(std::vector<Json>& rows) { std::stable_sort(rows.begin(), rows.end(), newest_updated_first); }

void sort_kb_sessions(std::vector<kb::KbSessionSummary>& rows) {
  auto activity = [](const kb::KbSessionSummary& row) -> std::string_view {
    if (row.updated_at) return *row.updated_at;
    if (row.created_at) return *row.created_at;
    return {};
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const kb::KbSessionSummary& a, const kb::KbSessionSummary& b) {
    const std::string_view left = activity(a);
    const std::string_view right = activity(b);
    // A row with neither time yields an empty view, which is less than any other text and so lands
    // last.
    if (left != right) return left > right;
    return a.id < b.id;
  });
}

void sort_cost_rows(std::vector<Json>& rows) { std::stable_sort(rows.begin(), rows.end(), newest_started_first); }

void sort_import_results(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return request_index(a) < request_index(b); });
}

void sort_exams(std::vector<store::review::ExamGoal>& exams) {
  std::stable_sort(exams.begin(), exams.end(), [](const store::review::ExamGoal& a, const store::review::ExamGoal& b) {
    return std::tie(a.date, a.created_at) < std::tie(b.date, b.created_at);
  });
}

void sort_bookmarks(std::vector<BookmarkEntry>& bookmarks) {
  std::stable_sort(bookmarks.begin(), bookmarks.end(), [](const BookmarkEntry& a, const BookmarkEntry& b) {
    // b's fields stand on the left, which makes all three keys descending at once.
    return std::tie(b.annotation.created_at, b.chat_id, b.annotation.id) <
           std::tie(a.annotation.created_at, a.chat_id, a.annotation.id);
  });
}

}  // namespace corvanel::app
