/*
 * Checks how ideas are chosen for a cram sheet: first the category of a single candidate, then the
 * selection over many. Candidates of categories 1 to 3 are taken in rank order, then the premises
 * of those already taken, marked 4, and then the rest as 5, until the cap is reached. Links tie
 * premises to a conclusion by id. Each test builds its candidates from one neutral default and
 * changes the fields that matter to it.
 */
#include "store/cram/selection.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvanel::store {
namespace {

// A category-3 candidate unless changed: two links, strength 3.
CramCandidate cram_candidate(std::string id, std::function<void(CramCandidate&)> change = {}) {
  CramCandidate c;
  c.id = id;
  // The id is copied first and moved here, as the move leaves the string unspecified. Name and id
  // start out equal, so a test of the name order has to set the name.
  c.name = std::move(id);
  c.link_count = 2;
  c.strength = 3;
  // The change runs last so that it can override a default. The check is needed because calling an
  // empty std::function throws.
  if (change) change(c);
  return c;
}

// Keeps the order and drops the categories, for tests in which the order is the point.
std::vector<std::string> picked_ids(const std::vector<CramPick>& picks) {
  std::vector<std::string> ids;
  for (const CramPick& pick : picks) ids.push_back(pick.id);
  return ids;
}

TEST(CramSelection, Categories) {
  struct Case {
    const char* what;
    CramCandidate candidate;
    int category;
  };
  // No case expects 4: that number depends on which conclusions were taken, so it comes from the
  // selection and not from one candidate. The edges are strength 1, which is weak, against
  // strength 2, which is not, and two links against one. With a single link a candidate falls to 5
  // unless something else, such as a key idea, lifts it.
  const Case cases[] = {
      {"exam important and confusing", cram_candidate("a", [](auto& c) { c.exam_important = c.confusing = true; }), 1},
      {"exam important with one link", cram_candidate("a", [](auto& c) { c.exam_important = true, c.link_count = 1; }), 1},
      {"confusing at strength 4", cram_candidate("a", [](auto& c) { c.confusing = true, c.strength = 4; }), 2},
      {"shaky", cram_candidate("a", [](auto& c) { c.shaky = true; }), 2},
      {"strength 1 and nothing else", cram_candidate("a", [](auto& c) { c.strength = 1, c.link_count = 0; }), 2},
      {"strength 2 is not weak", cram_candidate("a", [](auto& c) { c.strength = 2; }), 3},
      {"one link, nothing else", cram_candidate("a", [](auto& c) { c.link_count = 1; }), 5},
      {"no review item, no link", CramCandidate{.id = "a", .name = "a"}, 5},
      {"one link, a key idea", cram_candidate("a", [](auto& c) { c.link_count = 1, c.key_idea = true; }), 3},
      {"one link, concludes an entails chain", cram_candidate("a", [](auto& c) { c.link_count = 1, c.chain_conclusion = true; }), 3},
      {"two links", cram_candidate("a"), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(cram_category(c.candidate), c.category) << c.what;
}

TEST(CramSelection, NothingToPick) {
  // No candidates and a cap of 0 both give an empty list.
  EXPECT_TRUE(select_cram_nodes({}, {}, 15).empty());
  EXPECT_TRUE(select_cram_nodes({cram_candidate("a")}, {}, 0).empty());
}

TEST(CramSelection, RanksByCategoryStrengthLinksNameThenId) {
  // The candidates are listed out of order, so the input order cannot pass for the ranking. The
  // one in category 1 has strength 5 and still leads, because the category is compared before the
  // strength.
  const std::vector<CramCandidate> candidates = {
      cram_candidate("loose", [](auto& c) { c.link_count = 1; }),                   // 5
      cram_candidate("c3_weaker", [](auto& c) { c.strength = 2; }),                 // 3, weaker
      cram_candidate("c3_linked", [](auto& c) { c.link_count = 9; }),               // 3, more links
      cram_candidate("id_2", [](auto& c) { c.name = "Beta"; }),                     // 3, by name
      cram_candidate("id_1", [](auto& c) { c.name = "\xC3\x84pfel"; }),             // "Äpfel": after "beta" folded
      cram_candidate("id_4", [](auto& c) { c.name = "alpha"; }),                    // same name but for case:
      cram_candidate("id_3", [](auto& c) { c.name = "ALPHA"; }),                    //   by id
      cram_candidate("id_5", [](auto& c) { c.name = "alph"; }),                     // a prefix first
      cram_candidate("confused", [](auto& c) { c.confusing = true; }),              // 2
      cram_candidate("exam", [](auto& c) { c.exam_important = true, c.strength = 5; }),  // 1
  };
  // A cap of 100 is far above the ten candidates, so all of them come out and the whole order can
  // be seen.
  EXPECT_EQ(picked_ids(select_cram_nodes(candidates, {}, 100)),
            (std::vector<std::string>{"exam", "confused", "c3_weaker", "c3_linked", "id_5", "id_3", "id_4", "id_2",
                                      "id_1", "loose"}));
  const auto picks = select_cram_nodes(candidates, {}, 100);
  EXPECT_EQ(picks.front(), (CramPick{"exam", 1}));
  EXPECT_EQ(picks.back(), (CramPick{"loose", 5}));
}

TEST(CramSelection, TheCapTakesTheBestAndLeavesNoRoomForPremises) {
  std::vector<CramCandidate> candidates;
  for (int i = 0; i < 40; ++i) {
    // The ids run from n100 to n139. Starting at 100 keeps them the same length, so their text
    // order is also their number order.
    candidates.push_back(cram_candidate("n" + std::to_string(100 + i), [&](auto& c) {
      c.exam_important = true;
      c.strength = static_cast<std::uint8_t>(i % 5);
    }));
  }
  candidates.push_back(cram_candidate("premise"));
  // The premise belongs to n100, which is certain to be taken, so nothing but the full cap can
  // keep it out.
  const std::vector<CramLink> links = {{{"premise"}, "n100"}};
  const auto picks = select_cram_nodes(candidates, links, 30);
  ASSERT_EQ(picks.size(), 30u);
  for (const CramPick& pick : picks) {
    EXPECT_EQ(pick.category, 1) << pick.id;
    EXPECT_NE(pick.id, "premise");
  }
  // Strengths 0 to 4 come eight each: the 30 weakest are strengths 0 to 2 and six of strength 3.
  EXPECT_EQ(picks[0].id, "n100");
  // Picks 0 to 7 have strength 0: n100, n105 and so on to n135. Strength 1 therefore starts at
  // pick 8 with n101. Picks 24 to 29 are n103, n108, n113, n118, n123 and n128.
  EXPECT_EQ(picks[8].id, "n101");
  EXPECT_EQ(picks[29].id, "n128");
}

TEST(CramSelection, PremisesOfTakenConclusionsComeBeforeTheRest) {
  const std::vector<CramCandidate> candidates = {
      cram_candidate("other_loose", [](auto& c) { c.link_count = 0; }),  // 5
      cram_candidate("goal", [](auto& c) { c.exam_important = true; }),  // 1
      cram_candidate("p_loose", [](auto& c) { c.link_count = 1; }),      // 5, a premise of goal
      cram_candidate("p_inner", [](auto& c) { c.link_count = 1; }),      // 5, a premise of p_loose only
      cram_candidate("p_strong"),                                         // 3, a premise of goal, taken first
      cram_candidate("dup", [](auto& c) { c.link_count = 1; }),          // 5, twice among the candidates
      cram_candidate("dup", [](auto& c) { c.link_count = 1; }),
  };
  // The first pass takes goal and p_strong. The premise pass then walks the links to goal in
  // order: p_loose is added, p_strong is skipped as already taken, and dup is added once although
  // it is listed twice as a candidate. The rest are ranked as 5, where p_inner with one link comes
  // before other_loose with none.
  const std::vector<CramLink> links = {
      {{"outsider", "p_loose"}, "goal"},  // outsider is no candidate: never picked
      {{"p_inner"}, "p_loose"},           // p_loose is pulled in, so its own premises are not
      {{"p_strong", "p_loose", "dup"}, "goal"},
      {{"other_loose"}, "elsewhere"},
  };
  const auto picks = select_cram_nodes(candidates, links, 100);
  EXPECT_EQ(picks, (std::vector<CramPick>{{"goal", 1},
                                          {"p_strong", 3},
                                          {"p_loose", 4},
                                          {"dup", 4},
                                          {"p_inner", 5},
                                          {"other_loose", 5}}));

  // The cap stops the premise pass between two premises.
  EXPECT_EQ(select_cram_nodes(candidates, links, 3),
            (std::vector<CramPick>{{"goal", 1}, {"p_strong", 3}, {"p_loose", 4}}));
}

TEST(CramSelection, PremisePassFollowsThePickOrderAndTheLinkOrder) {
  const std::vector<CramCandidate> candidates = {
      cram_candidate("second", [](auto& c) { c.confusing = true; }),        // 2
      cram_candidate("first", [](auto& c) { c.exam_important = true; }),    // 1
      cram_candidate("x", [](auto& c) { c.link_count = 0; }),
      cram_candidate("y", [](auto& c) { c.link_count = 0; }),
      cram_candidate("z", [](auto& c) { c.link_count = 0; }),
  };
  // The link to "second" is listed first, yet z comes last, because the pass follows the picks and
  // "first" ranks higher. Within one link the premises keep their written order, so y comes before
  // x.
  const std::vector<CramLink> links = {{{"z"}, "second"}, {{"y", "x"}, "first"}};
  EXPECT_EQ(picked_ids(select_cram_nodes(candidates, links, 10)),
            (std::vector<std::string>{"first", "second", "y", "x", "z"}));
}

}  // namespace
}  // namespace corvanel::store
