#include "store/review/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::store::review {
namespace {

using Ids = std::vector<std::string>;
constexpr std::int64_t kDay = 86'400'000;

ReviewCandidate due(std::string id, std::int64_t overdue_ms = 0, std::optional<std::string> discipline = std::nullopt,
                    std::uint32_t count = 0, bool priority = false) {
  return {.id = std::move(id), .discipline = std::move(discipline), .overdue_ms = overdue_ms, .count = count,
          .priority = priority};
}

TEST(ReviewQueue, UrgencyPicksAndCutsBeforeAnyLinkOrdering) {
  const std::vector<ReviewCandidate> candidates = {
      due("far_overdue", 10 * kDay),        due("exam", kDay, std::nullopt, 4, true),
      due("deep", 2 * kDay, std::nullopt, 3), due("shallow", 2 * kDay, std::nullopt, 1),
      due("tie_b"),                           due("tie_a"),
  };
  EXPECT_EQ(order_review_queue(candidates, {}, 5), (Ids{"exam", "far_overdue", "shallow", "deep", "tie_a"}));
  // The dropped one is dropped before the links are looked at: its link orders nothing.
  const std::vector<ReviewEdge> edges = {{"tie_b", "exam"}};
  EXPECT_EQ(order_review_queue(candidates, edges, 5), (Ids{"exam", "far_overdue", "shallow", "deep", "tie_a"}));
  EXPECT_TRUE(order_review_queue({}, {}, 5).empty());
  EXPECT_TRUE(order_review_queue(candidates, {}, 0).empty());
  EXPECT_EQ(order_review_queue(std::vector{due("only")}, {}, 5), Ids{"only"});
}

TEST(ReviewQueue, LinksOrderWhateverTheUrgency) {
  const std::vector<ReviewCandidate> candidates = {due("c", 3 * kDay), due("b", 2 * kDay), due("a", kDay)};
  EXPECT_EQ(order_review_queue(candidates, std::vector<ReviewEdge>{{"a", "b"}, {"b", "c"}}, 5), (Ids{"a", "b", "c"}));
  // Through a proposition that is not a candidate.
  EXPECT_EQ(order_review_queue(candidates, std::vector<ReviewEdge>{{"a", "x"}, {"x", "c"}}, 5), (Ids{"b", "a", "c"}));
  // A cycle: the more urgent goes first.
  const std::vector<ReviewCandidate> two = {due("a", kDay), due("b", 2 * kDay)};
  EXPECT_EQ(order_review_queue(two, std::vector<ReviewEdge>{{"a", "b"}, {"b", "a"}}, 5), (Ids{"b", "a"}));
}

// Reach counts, not the direct link: paths run through propositions that are not candidates,
// around cycles and self-links, and one candidate may wait for several.
TEST(ReviewQueue, LinksAreFollowedThroughPathsAndCycles) {
  const std::vector<ReviewCandidate> candidates = {due("a", kDay), due("b", 2 * kDay), due("c", 3 * kDay),
                                                   due("d", 4 * kDay), due("e", 5 * kDay)};
  const std::vector<ReviewEdge> edges = {{"a", "x1"}, {"x1", "x2"}, {"x2", "x1"}, {"x2", "e"}, {"b", "y"},
                                         {"y", "d"},  {"d", "x1"},  {"d", "d"},   {"b", "y"}};
  // e waits for a, b and d; d waits for b; c is free.
  EXPECT_EQ(order_review_queue(candidates, edges, 5), (Ids{"c", "b", "d", "a", "e"}));
  // Cut to the three most urgent (e, d, c): only d still holds e back.
  EXPECT_EQ(order_review_queue(candidates, edges, 3), (Ids{"d", "e", "c"}));
}

TEST(ReviewQueue, DisciplinesAlternateAmongTheReady) {
  const std::vector<ReviewCandidate> candidates = {due("p1", 3 * kDay, "physics"), due("p2", 2 * kDay, "physics"),
                                                   due("c1", kDay, "chemistry")};
  EXPECT_EQ(order_review_queue(candidates, {}, 5), (Ids{"p1", "c1", "p2"}));
  // An absent discipline is a value of its own.
  const std::vector<ReviewCandidate> mixed = {due("n1", 3 * kDay), due("n2", 2 * kDay), due("p", kDay, "physics")};
  EXPECT_EQ(order_review_queue(mixed, {}, 5), (Ids{"n1", "p", "n2"}));
  // Equal in everything but the id: byte order.
  EXPECT_EQ(order_review_queue(std::vector{due("b"), due("a"), due("B")}, {}, 5), (Ids{"B", "a", "b"}));
}

TEST(ReviewQueue, ReadinessLooksOnlyAtWhatRemains) {
  const ReviewWaitsFor waits = {{"c", {"a", "b"}}};
  EXPECT_FALSE(is_ready_candidate(waits, {"a", "c"}, due("c")));
  EXPECT_TRUE(is_ready_candidate(waits, {"c"}, due("c")));
  EXPECT_TRUE(is_ready_candidate(waits, {"a", "b"}, due("a")));
}

}  // namespace
}  // namespace corvanel::store::review
