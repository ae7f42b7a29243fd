#include "store/review/scheduler.h"

#include "base/ids.h"
#include "support/timestamps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanel::store::review {
namespace {

using testing::ms_at;

std::int64_t civil_day(std::string_view date) { return base::parse_civil_date(date).value(); }

ReviewItem item_of(std::uint8_t strength, std::string next_due = "2024-05-01T00:00:00.000Z") {
  ReviewItem item;
  item.strength = strength;
  item.next_due = std::move(next_due);
  return item;
}

TEST(ReviewScheduler, TheLadderMovesOnFirstAttempts) {
  const std::int64_t t = ms_at("2024-05-01T10:00:00.000Z");
  const struct {
    std::uint8_t strength;
    ReviewGrade grade;
    std::uint8_t after;
    const char* due;
  } cases[] = {
      {4, ReviewGrade::good, 5, "2024-05-31T10:00:00.000Z"},
      {5, ReviewGrade::good, 5, "2024-05-31T10:00:00.000Z"},
      {0, ReviewGrade::partial, 0, "2024-05-01T10:00:00.000Z"},
      {5, ReviewGrade::miss, 1, "2024-05-02T10:00:00.000Z"},
      {0, ReviewGrade::miss, 1, "2024-05-02T10:00:00.000Z"},
      {2, ReviewGrade::good, 3, "2024-05-08T10:00:00.000Z"},
      {3, ReviewGrade::partial, 3, "2024-05-08T10:00:00.000Z"},
      {3, ReviewGrade::good, 4, "2024-05-15T10:00:00.000Z"},
  };
  for (const auto& c : cases) {
    ReviewItem item = item_of(c.strength);
    EXPECT_TRUE(record_review_grade(item, c.grade, 1, t, "k"));
    EXPECT_EQ(item.strength, c.after) << int(c.strength);
    EXPECT_EQ(item.next_due, c.due) << int(c.strength);
    EXPECT_EQ(item.last_reviewed, "2024-05-01T10:00:00.000Z");
    ASSERT_EQ(item.history.size(), 1u);
    EXPECT_EQ(base::encode_json_compact(item.history[0]),
              std::string(R"({"at":"2024-05-01T10:00:00.000Z","grade":")") +
                  std::string(review_grade_name(c.grade)) + R"(","attempt":1,"key":"k"})");
  }
}

TEST(ReviewScheduler, RepeatsSecondAttemptsAndTheHistoryCut) {
  const std::int64_t t = ms_at("2024-05-01T10:00:00.000Z");
  ReviewItem item = item_of(3);
  EXPECT_TRUE(record_review_grade(item, ReviewGrade::miss, 1, t, "c:1"));
  const ReviewItem after_miss = item;
  EXPECT_FALSE(record_review_grade(item, ReviewGrade::good, 1, t + 5, "c:1"));  // the same key again
  EXPECT_EQ(item, after_miss);

  EXPECT_TRUE(record_review_grade(item, ReviewGrade::good, 2, t + 60'000, "c:2"));  // a retry records only
  EXPECT_EQ(item.strength, 1);
  EXPECT_EQ(item.next_due, after_miss.next_due);
  EXPECT_EQ(item.last_reviewed, "2024-05-01T10:01:00.000Z");
  EXPECT_EQ(item.history.size(), 2u);

  EXPECT_TRUE(record_review_grade(item, ReviewGrade::good, 1, t + 1, ""));  // empty keys never repeat
  EXPECT_TRUE(record_review_grade(item, ReviewGrade::good, 1, t + 1, ""));
  EXPECT_EQ(item.history.size(), 4u);

  ReviewItem full = item_of(2);
  for (int i = 0; i < 21; ++i) {
    EXPECT_TRUE(record_review_grade(full, ReviewGrade::partial, 1, t + i * 1000, "k" + std::to_string(i)));
  }
  ASSERT_EQ(full.history.size(), 20u);
  EXPECT_EQ(full.history.front().key, "k1");  // the 21st dropped the oldest
  EXPECT_EQ(full.history.back().key, "k20");
  EXPECT_EQ(format_iso_ms(-3), "1970-01-01T00:00:00.000Z");
  ReviewItem early = item_of(1);
  EXPECT_TRUE(record_review_grade(early, ReviewGrade::partial, 1, -3, ""));
  EXPECT_EQ(early.history[0].at, "1970-01-01T00:00:00.000Z");
}

// The write-back re-derives a whole review chat after every turn: once a sitting's key has
// aged out of the 20 kept entries, its grade must not come back at its old time.
TEST(ReviewScheduler, AnAttemptOlderThanAFullHistoryCountsAsARepeat) {
  const std::int64_t t = ms_at("2024-05-01T10:00:00.000Z");
  ReviewItem item = item_of(2);
  EXPECT_TRUE(record_review_grade(item, ReviewGrade::miss, 1, t, "old:1"));
  for (int i = 1; i <= 20; ++i) {
    EXPECT_TRUE(record_review_grade(item, ReviewGrade::good, 1, t + i * kDayMs, "new:" + std::to_string(i)));
  }
  ASSERT_EQ(item.history.size(), 20u);
  const ReviewItem before = item;
  EXPECT_FALSE(record_review_grade(item, ReviewGrade::miss, 1, t, "old:1"));  // aged out, not applied again
  EXPECT_EQ(item, before);
  EXPECT_FALSE(record_review_grade(item, ReviewGrade::miss, 1, t + kDayMs, "other"));  // at the oldest kept
  EXPECT_TRUE(record_review_grade(item, ReviewGrade::miss, 1, t + 30 * kDayMs, "later"));

  ReviewItem short_history = item_of(2);  // nothing has aged out: old attempts still count
  EXPECT_TRUE(record_review_grade(short_history, ReviewGrade::good, 1, t, "a"));
  EXPECT_TRUE(record_review_grade(short_history, ReviewGrade::good, 1, t - kDayMs, "b"));
}

TEST(ReviewScheduler, SeedingAddsOnlyMissingItems) {
  const FixedOffsetZone zone(0);
  const std::int64_t now = ms_at("2024-05-01T08:30:00.000Z");
  const std::vector<ReviewSeedNode> first_seeds = {
      {.id = "", .created_at = std::nullopt, .confusing = false, .shaky = false},
      {.id = "c", .created_at = std::nullopt, .confusing = true, .shaky = true},
      {.id = "s", .created_at = std::nullopt, .confusing = false, .shaky = true},
      {.id = "k", .created_at = std::nullopt, .confusing = false, .shaky = false},
  };
  ReviewDoc doc;
  EXPECT_TRUE(seed_review_items(doc, first_seeds, now, zone));
  EXPECT_EQ(doc.initialized_at, "2024-05-01T08:30:00.000Z");
  EXPECT_EQ(base::encode_json_compact(doc.nodes.at("")),
            R"({"strength":2,"lastReviewed":null,"nextDue":"2024-05-04T00:00:00.000Z","seeded":"existing",)"
            R"("seededAt":"2024-05-01T08:30:00.000Z","history":[]})");  // an empty id: the third midnight
  EXPECT_EQ(doc.nodes.at("c").seeded, SeededKind::confusing);
  EXPECT_EQ(doc.nodes.at("c").strength, 0);
  EXPECT_EQ(doc.nodes.at("c").next_due, "2024-05-01T08:30:00.000Z");
  EXPECT_EQ(doc.nodes.at("s").seeded, SeededKind::shaky);
  const std::int64_t k = static_cast<std::int64_t>(fnv1a_64("k") % 3) + 1;
  EXPECT_EQ(doc.nodes.at("k").next_due, format_iso_ms((civil_day("2024-05-01") + k) * kDayMs));

  const std::vector<ReviewSeedNode> later_seeds = {
      {.id = "k", .created_at = std::nullopt, .confusing = true, .shaky = false},  // existing: untouched
      {.id = "n", .created_at = "2024-05-01T08:00:00.000Z", .confusing = false, .shaky = false},
      {.id = "m", .created_at = "yesterday", .confusing = false, .shaky = false},
  };
  const ReviewItem k_before = doc.nodes.at("k");
  EXPECT_TRUE(seed_review_items(doc, later_seeds, now + 1000, zone));
  EXPECT_EQ(doc.nodes.at("k"), k_before);
  EXPECT_EQ(doc.initialized_at, "2024-05-01T08:30:00.000Z");
  EXPECT_EQ(doc.nodes.at("n").seeded, SeededKind::fresh);
  EXPECT_EQ(doc.nodes.at("n").strength, 1);
  EXPECT_EQ(doc.nodes.at("n").next_due, "2024-05-02T08:00:00.000Z");
  EXPECT_EQ(doc.nodes.at("m").next_due, "2024-05-02T08:30:01.000Z");
  EXPECT_EQ(doc.nodes.at("m").seeded_at, "2024-05-01T08:30:01.000Z");

  EXPECT_FALSE(seed_review_items(doc, later_seeds, now + 2000, zone));  // nothing new
}

TEST(ReviewScheduler, TheFirstSeedingSpreadsOverLocalMidnights) {
  const FixedOffsetZone tokyo(9 * 3'600'000);
  ReviewDoc doc;
  const std::vector<ReviewSeedNode> seeds = {{.id = "", .created_at = std::nullopt, .confusing = false, .shaky = false}};
  // 20:00Z on May 1 is already May 2 in the zone: three local days on is May 5, 00:00 local.
  EXPECT_TRUE(seed_review_items(doc, seeds, ms_at("2024-05-01T20:00:00.000Z"), tokyo));
  EXPECT_EQ(doc.nodes.at("").next_due, "2024-05-04T15:00:00.000Z");
}

TEST(ReviewScheduler, ItemsForGradingTakeTheCallersValues) {
  ReviewDoc doc;
  const std::int64_t now = ms_at("2024-05-01T08:30:00.000Z");
  ReviewItem& written_back = item_for_grading(doc, "w", 0, SeededKind::existing, now);
  EXPECT_EQ(base::encode_json_compact(written_back),
            R"({"strength":0,"lastReviewed":null,"nextDue":"2024-05-01T08:30:00.000Z","seeded":"existing",)"
            R"("seededAt":"2024-05-01T08:30:00.000Z","history":[]})");
  ReviewItem& drilled = item_for_grading(doc, "d", 1, SeededKind::fresh, now);
  EXPECT_TRUE(record_review_grade(drilled, ReviewGrade::miss, 1, now, "cram:s:d1"));
  EXPECT_EQ(doc.nodes.at("d").strength, 1);
  EXPECT_EQ(doc.nodes.at("d").next_due, "2024-05-02T08:30:00.000Z");
  EXPECT_EQ(&item_for_grading(doc, "d", 4, SeededKind::shaky, now + 1), &doc.nodes.at("d"));  // kept as it is
  EXPECT_EQ(doc.nodes.at("d").seeded, SeededKind::fresh);
}

ExamGoal exam_on(std::string date, std::string created_at) {
  ExamGoal exam;
  exam.id = "e";
  exam.date = std::move(date);
  exam.scope.disciplines = {"d"};
  exam.created_at = std::move(created_at);
  return exam;
}

TEST(ReviewScheduler, ExamPreparationSpreadsReviewsBeforeTheExam) {
  const FixedOffsetZone zone(0);
  const std::int64_t now = ms_at("2024-05-01T09:00:00.000Z");
  const ExamGoal exam = exam_on("2024-05-11", "2024-05-01T08:00:00.000Z");  // ten local days ahead
  ReviewItem weak = item_of(1, "2024-06-01T00:00:00.000Z");
  // required 2, span 9: startDay + ceil(9/2) - 1 = May 5.
  EXPECT_EQ(exam_prep_due(exam, weak, now, zone), ms_at("2024-05-05T00:00:00.000Z"));
  weak.history.push_back({"2024-05-01T08:30:00.000Z", ReviewGrade::good, 1, "k1", {}});
  // one counted attempt: ceil(18/2) - 1 = 8 days on, May 9 (= the exam day - 2).
  EXPECT_EQ(exam_prep_due(exam, weak, now, zone), ms_at("2024-05-09T00:00:00.000Z"));
  weak.history.push_back({"2024-05-01T08:40:00.000Z", ReviewGrade::miss, 1, "k2", {}});
  // two counted, the last a miss: back the day before the exam.
  EXPECT_EQ(exam_prep_due(exam, weak, now, zone), ms_at("2024-05-10T00:00:00.000Z"));
  weak.history.back().grade = ReviewGrade::good;
  EXPECT_EQ(exam_prep_due(exam, weak, now, zone), std::nullopt);  // done preparing

  ReviewItem strong = item_of(4, "2024-06-01T00:00:00.000Z");
  strong.history.push_back({"2024-04-30T08:30:00.000Z", ReviewGrade::good, 1, "before", {}});  // before creation
  // required 1, span 9: startDay + 9 - 1 = May 9.
  EXPECT_EQ(exam_prep_due(exam, strong, now, zone), ms_at("2024-05-09T00:00:00.000Z"));

  ReviewItem missed = item_of(4, "2024-06-01T00:00:00.000Z");
  missed.history.push_back({"2024-05-01T08:30:00.000Z", ReviewGrade::miss, 1, "k", {}});
  EXPECT_EQ(exam_prep_due(exam, missed, now, zone), ms_at("2024-05-10T00:00:00.000Z"));

  EXPECT_EQ(exam_prep_due(exam_on("2024-05-01", "2024-04-01T00:00:00.000Z"), weak, now, zone), std::nullopt);  // today
  EXPECT_EQ(exam_prep_due(exam_on("2024-04-20", "2024-04-01T00:00:00.000Z"), weak, now, zone), std::nullopt);  // past
  EXPECT_EQ(exam_prep_due(exam_on("2024-13-01", "2024-04-01T00:00:00.000Z"), weak, now, zone), std::nullopt);
  // Tomorrow: no span; the plan is today (the day before the exam).
  EXPECT_EQ(exam_prep_due(exam_on("2024-05-02", "2024-05-01T08:00:00.000Z"), item_of(1), now, zone),
            ms_at("2024-05-01T00:00:00.000Z"));
  // A creation time in the future counts from now.
  EXPECT_EQ(exam_prep_due(exam_on("2024-05-11", "2030-01-01T00:00:00.000Z"), item_of(1), now, zone),
            ms_at("2024-05-05T00:00:00.000Z"));
}

TEST(ReviewScheduler, ActivityPullsAReviewForwardWhileNotYetDue) {
  const std::int64_t now = ms_at("2024-05-10T00:00:00.000Z");
  ReviewItem item = item_of(3, "2024-05-20T00:00:00.000Z");
  item.last_reviewed = "2024-05-05T00:00:00.000Z";
  EXPECT_EQ(activity_due(item, std::nullopt, now), std::nullopt);
  EXPECT_EQ(activity_due(item, ms_at("2024-05-06T00:00:00.000Z"), now), ms_at("2024-05-06T00:00:00.000Z"));
  EXPECT_EQ(activity_due(item, ms_at("2024-05-12T00:00:00.000Z"), now), now);
  EXPECT_EQ(activity_due(item, ms_at("2024-05-05T00:00:00.000Z"), now), std::nullopt);  // not after the review
  item.next_due = "2024-05-09T00:00:00.000Z";
  EXPECT_EQ(activity_due(item, ms_at("2024-05-06T00:00:00.000Z"), now), std::nullopt);  // already due

  ReviewItem unreviewed = item_of(1, "2024-05-20T00:00:00.000Z");
  unreviewed.seeded_at = "2024-05-07T00:00:00.000Z";
  EXPECT_EQ(activity_due(unreviewed, ms_at("2024-05-06T00:00:00.000Z"), now), std::nullopt);
  unreviewed.seeded_at.reset();
  EXPECT_EQ(activity_due(unreviewed, ms_at("2024-05-06T00:00:00.000Z"), now), ms_at("2024-05-06T00:00:00.000Z"));
  unreviewed.next_due = "never";
  EXPECT_EQ(activity_due(unreviewed, ms_at("2024-05-06T00:00:00.000Z"), now), std::nullopt);
  EXPECT_EQ(review_item_due_ms(unreviewed), std::nullopt);
}

// Times written while the clock was ahead read as due now; times the clock as it is could have
// written read as stored.
TEST(ReviewScheduler, TimesWrittenWhileTheClockWasAheadReadAsDueNow) {
  const std::int64_t now = ms_at("2024-05-10T12:00:00.000Z");
  struct Case {
    const char* what;
    std::uint8_t strength;
    const char* next_due;
    std::optional<std::string> last_reviewed;
    std::int64_t due;
  };
  const Case cases[] = {
      {"missed a year ahead", 1, "2025-05-11T12:00:00.000Z", "2025-05-10T12:00:00.000Z", now},
      {"graded good a minute ahead", 3, "2024-05-17T12:01:00.000Z", "2024-05-10T12:01:00.000Z", now},
      {"seeded ahead, never reviewed", 1, "2024-06-10T00:00:00.000Z", std::nullopt, now},
      {"a missed card of today", 1, "2024-05-11T11:00:00.000Z", "2024-05-10T11:00:00.000Z",
       ms_at("2024-05-11T11:00:00.000Z")},
      {"a first seeding's third midnight across a change of clocks", 2, "2024-05-13T12:30:00.000Z", std::nullopt,
       ms_at("2024-05-13T12:30:00.000Z")},
      {"overdue", 5, "2024-05-01T00:00:00.000Z", "2024-04-01T00:00:00.000Z", ms_at("2024-05-01T00:00:00.000Z")},
  };
  for (const Case& c : cases) {
    ReviewItem item = item_of(c.strength, c.next_due);
    item.last_reviewed = c.last_reviewed;
    EXPECT_EQ(review_item_due_at(item, now), c.due) << c.what;
  }
  EXPECT_EQ(review_item_due_at(item_of(1, "never"), now), std::nullopt);
}

}  // namespace
}  // namespace corvanel::store::review
