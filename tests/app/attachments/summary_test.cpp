// The answer of an attach action: when an action that stored nothing is refused for a limit,
// and what the summary carries otherwise.
#include "app/attachments/summary.h"

#include "app/events.h"
#include "base/async/runtime.h"

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

using store::attachments::AttachmentRecord;
using store::attachments::SkipReason;
using store::attachments::Skipped;

// Builds an outcome by hand: one skipped entry for each reason, and one stored record when
// `stored` is set. With neither, the outcome is empty, which the last row of the table below uses.
AttachOutcome outcome_of(std::vector<SkipReason> reasons, bool stored = false) {
  AttachOutcome outcome;
  if (stored) {
    AttachmentRecord record;
    record.id = "att_1";
    record.name = "kept.txt";
    outcome.attachments.push_back(record);
  }
  // The name is made from the list's size before the push, so the reasons {too_large, cap} become
  // f0 and f1. The refusal check further down relies on the first being f0.
  for (SkipReason reason : reasons) outcome.skipped.push_back({"f" + std::to_string(outcome.skipped.size()), reason});
  return outcome;
}

TEST(AttachLimitReport, RefusesOnlyAnActionThatStoredNothingAndHitOneLimitThroughout) {
  const std::string too_large = "nothing was attached: every file is over the 100 MB limit";
  const std::string cap = "nothing was attached: the attach limit (500 MB / 2,000 files) was reached";
  struct Case {
    std::vector<SkipReason> skipped;
    bool stored;
    bool files_only;
    // An empty list and no list differ in the answer: any list that is present, even an empty one,
    // puts an `errors` key in a summary. An empty one does not prevent a refusal, as the second
    // row shows.
    std::optional<std::vector<Json>> errors;
    std::optional<std::string> refusal;  // none: a summary
  };
  const std::vector<Json> one_error{Json{{"path", "/x"}, {"error", "not a regular file or folder"}}};
  // The `files_only` flag matters to too_large but not to cap: the cap row is refused with the
  // flag off, while too_large then gets a summary. Two limits mixed, an error beside the skips, a
  // stored file, or a reason that is no limit each give a summary too.
  const Case cases[] = {
      {{SkipReason::too_large}, false, true, std::nullopt, too_large},
      {{SkipReason::too_large, SkipReason::too_large}, false, true, std::vector<Json>{}, too_large},
      // A folder among the paths: its skipped member is no whole file of the action.
      {{SkipReason::too_large}, false, false, std::vector<Json>{}, std::nullopt},
      {{SkipReason::cap, SkipReason::cap}, false, false, std::nullopt, cap},
      {{SkipReason::too_large, SkipReason::cap}, false, true, std::nullopt, std::nullopt},
      {{SkipReason::too_large}, false, true, one_error, std::nullopt},
      {{SkipReason::too_large}, true, true, std::nullopt, std::nullopt},
      {{SkipReason::junk}, false, true, std::nullopt, std::nullopt},
      {{}, false, true, std::nullopt, std::nullopt},
  };
  base::Runtime runtime(1);
  for (const Case& c : cases) {
    // A new bus for each case, subscribed before the report is made, so that the first event
    // received belongs to this case.
    EventBus events(8);
    auto received = events.subscribe();
    auto report = attach_limit_report(events, "chat_1", outcome_of(c.skipped, c.stored), c.files_only, c.errors);
    if (c.refusal) {
      ASSERT_FALSE(report) << *c.refusal;
      EXPECT_EQ(report.error().kind, RefusalKind::invalid_input);
      EXPECT_EQ(report.error().message, *c.refusal);
      EXPECT_EQ(report.error().code, *c.refusal == cap ? "cap_exceeded" : "too_large");
      EXPECT_EQ(report.error().extra["skipped"].size(), c.skipped.size());
      EXPECT_EQ(report.error().extra["skipped"][0]["path"], "f0");
      continue;
    }
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["attachments"].size(), c.stored ? 1u : 0u);
    EXPECT_EQ((*report)["skipped"].size(), c.skipped.size());
    EXPECT_EQ(report->contains("errors"), c.errors.has_value());
    // Key order is part of the answer. The row with one error proves it: sorted keys would put
    // `errors` between these two.
    EXPECT_EQ(std::vector<std::string>({"attachments", "skipped"}),
              std::vector<std::string>({report->begin().key(), std::next(report->begin()).key()}));
    // Only an action that stored something announces the change (before the marker sent here).
    publish_event(events, app_event::ChatsChanged{});
    // The marker sent above ends this wait even when the report announced nothing. With a stored
    // file, record-changed was queued ahead of it and arrives first.
    auto first = runtime.block_on(received.receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(event_name(*first), c.stored ? "record-changed" : "chats-changed");
  }
}

TEST(AttachLimitReport, ACutListIsFollowedByEveryLeftOutFileCountedPerReason) {
  base::Runtime runtime(1);
  EventBus events(8);
  // Sets the count of one reason for files left out past the end of the list. The reason's enum
  // value is the index into the counts.
  auto beyond = [](AttachOutcome outcome, SkipReason reason, std::uint64_t count) {
    outcome.skipped_beyond.by_reason[static_cast<std::size_t>(reason)] = count;
    return outcome;
  };
  auto stored = attach_limit_report(events, "chat_1", beyond(outcome_of({SkipReason::too_large}, true), SkipReason::cap, 5),
                                    true, std::nullopt);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["skipped"].size(), 1u);
  // The counts join both sources: one too_large from the list and five cap from beyond it. Reasons
  // with a count of zero are left out.
  EXPECT_EQ((*stored)["skippedCounts"].dump(), R"({"too_large":1,"cap":5})");
  // A whole list has no counts.
  auto whole = attach_limit_report(events, "chat_1", outcome_of({SkipReason::cap}, true), true, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->contains("skippedCounts"));

  // Nothing stored: the files beyond the list decide the refusal as much as the listed ones.
  auto capped = attach_limit_report(events, "chat_1", beyond(outcome_of({SkipReason::cap}), SkipReason::cap, 7), true,
                                    std::nullopt);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, "cap_exceeded");
  // One listed file and seven beyond it make 8.
  EXPECT_EQ(capped.error().extra["skippedCounts"].dump(), R"({"cap":8})");
  auto mixed = attach_limit_report(events, "chat_1", beyond(outcome_of({SkipReason::cap}), SkipReason::too_large, 1),
                                   true, std::nullopt);
  // The listed file alone would be refused for the cap; a single too_large file beyond the list
  // makes it two limits, so the answer is a summary.
  EXPECT_TRUE(mixed);
}

}  // namespace
}  // namespace corvanel::app
