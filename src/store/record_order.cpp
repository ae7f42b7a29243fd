/*
 * Supplies the comparisons and sorts behind the fixed list orders, all resting on one byte-wise
 * text comparison.
 */
#include "store/record_order.h"

#include "base/unicode.h"

#include <string_view>
#include <tuple>

namespace corvanel::store {

namespace {

bool bytes_less(std::string_view a, std::string_view b) { return base::compare_bytes(a, b) < 0; }

}  // namespace

void order_chat_ids(std::vector<std::string>& chat_ids) { std::ranges::stable_sort(chat_ids, bytes_less); }

void order_jobs(std::vector<JobRecord>& jobs) {
  std::ranges::stable_sort(jobs, [](const JobRecord& a, const JobRecord& b) { return bytes_less(a.id, b.id); });
}

// A positive comparison means `a` is the greater, which puts later times and greater ids first.
// Two sheets equal in both give false, as the sort needs from a strict ordering.
bool cram_sheet_before(const std::string& a_created_at, const std::string& a_id, const std::string& b_created_at,
                       const std::string& b_id) {
  if (auto by_time = base::compare_bytes(a_created_at, b_created_at); by_time != 0) return by_time > 0;
  return base::compare_bytes(a_id, b_id) > 0;
}

std::vector<std::string> sorted_premises(const std::vector<std::string>& premises) {
  std::vector<std::string> sorted = premises;
  std::ranges::stable_sort(sorted, bytes_less);
  return sorted;
}

}  // namespace corvanel::store
