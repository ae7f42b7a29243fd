// The small list builders other routes share: book rows, drill item ids and numbered dialogue.
#include "app/sessions/text.h"
#include "store/cram/sheet.h"
#include "tools/openstax/book_list.h"

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

TEST(ListBuilders, BookRowsKeepTheListsOrderAndEmptyTitles) {
  using corvanel::tools::openstax::BookEntry;
  EXPECT_EQ(corvanel::tools::openstax::book_entry_json({}), Json::array());
  const Json rows = corvanel::tools::openstax::book_entry_json({{"osbooks-physics", "Physics"}, {"osbooks-x", ""}});
  EXPECT_EQ(rows.dump(), R"([{"id":"osbooks-physics","title":"Physics"},{"id":"osbooks-x","title":""}])");
}

TEST(ListBuilders, DrillItemsAreNumberedFromOneInTheModelsOrder) {
  std::vector<store::DrillItem> answered = {{"stale", "n2", "p2", "a2"}, {"", "n1", "p1", "a1"}};
  auto numbered = store::number_drill_items(answered);
  ASSERT_EQ(numbered.size(), 2u);
  EXPECT_EQ(numbered[0].id, "d1");
  EXPECT_EQ(numbered[0].node_id, "n2");
  EXPECT_EQ(numbered[1].id, "d2");
  EXPECT_EQ(numbered[1].answer, "a1");
  EXPECT_TRUE(store::number_drill_items({}).empty());
}

TEST(ListBuilders, DialogueRowsCarryTheirPositionFromZero) {
  std::vector<DialogueTurn> turns = {{"hi", "m1", "learner", "2026-01-01T00:00:00.000Z"}, {"hello", "m2", "tutor", std::nullopt}};
  auto rows = number_dialogue_pieces(turns);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].index, 0u);
  EXPECT_EQ(rows[0].message_id, "m1");
  EXPECT_EQ(rows[0].time, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(rows[1].index, 1u);
  EXPECT_EQ(rows[1].speaker, "tutor");
  EXPECT_EQ(rows[1].time, std::nullopt);
}

}  // namespace
}  // namespace corvanel::app
