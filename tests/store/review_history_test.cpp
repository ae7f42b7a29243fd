#include "store/review.h"

#include "base/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::store {
namespace {

TEST(ReviewHistory, SinceKeepsTheMomentOnwardsInStoredOrder) {
  const std::int64_t moment = base::parse_iso_timestamp_ms("2025-03-01T10:00:00.000Z").value();
  const std::vector<ReviewHistoryEntry> history = {
      {"2025-03-02T00:00:00.000Z", ReviewGrade::good, 1, "c:1"},
      {"2025-03-01T10:00:00.000Z", ReviewGrade::miss, 1, "c:2"},   // exactly the moment
      {"2025-03-01T09:59:59.999Z", ReviewGrade::partial, 2, "c:3"},  // a millisecond earlier
      {"not a time", ReviewGrade::good, 1, "c:4"},
      {"2025-03-01T10:00:00.5Z", ReviewGrade::good, 3, "c:5"},
  };
  std::vector<std::string> kept;
  for (const ReviewHistoryEntry* entry : history_since(history, moment)) kept.push_back(entry->key);
  EXPECT_EQ(kept, (std::vector<std::string>{"c:1", "c:2", "c:5"}));
  EXPECT_EQ(history_since(history, moment)[0], &history[0]);  // views into the item's history

  EXPECT_EQ(history_since(history, -1).size(), 4u);  // every readable entry is after a moment before 1970
  EXPECT_TRUE(history_since({}, 0).empty());
}

}  // namespace
}  // namespace corvanel::store
