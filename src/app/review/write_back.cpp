/*
 * Copies the grades found in a chat's transcript into the review document and into the chat's own
 * sitting. write_back_review_results derives the attempts once from a kept snapshot, then passes
 * the same list and clock reading to both recorders. Each recorder does its own read, change and
 * save, so neither depends on the other's success.
 */
#include "app/review/write_back.h"

#include "app/event_bus.h"
#include "app/review/overview.h"
#include "app/services.h"
#include "base/ids.h"
#include "base/log.h"
#include "store/review/outcomes.h"
#include "store/review/scheduler.h"
#include "platform/clock.h"

#include <string>
#include <utility>
#include <vector>

namespace corvanel::app {
namespace {

namespace review = store::review;

constexpr std::string_view kReviewWriteBackLog = "corvanel_api::review";

// The attempt's own time when it is a timestamp, else now.
std::int64_t graded_attempt_time(const review::ReviewEvent& attempt, std::int64_t now_ms) {
  return base::parse_iso_timestamp_ms(attempt.at).value_or(now_ms);
}

}  // namespace

std::expected<bool, store::StoreError> record_review_results(review::ReviewStore& store,
                                                             std::span<const review::ReviewEvent> attempts,
                                                             std::int64_t now_ms, std::string_view chat_id) {
  return review::update_review_doc(store, [&](review::ReviewDoc& doc) {
    for (const review::ReviewEvent& attempt : attempts) {
      // A proposition graded before any seeding knew it starts from nothing, due now.
      review::ReviewItem& item =
          review::item_for_grading(doc, attempt.node_id, 0, review::SeededKind::existing, now_ms);
      // The chat id is part of the key, so equal call ids in two chats stay apart: chat c1 and
      // call k7 give c1:k7.
      std::string key(chat_id);
      key += ':';
      key += attempt.call_id;
      (void)review::record_review_grade(item, attempt.grade, attempt.attempt, graded_attempt_time(attempt, now_ms), key);
    }
    return true;
  });
}

std::expected<SessionResults, store::StoreError> record_session_review_results(
    const store::session::ChatStore& chats, std::string_view chat_id, std::span<const review::ReviewEvent> attempts,
    std::int64_t now_ms) {
  // Taken before the load and held until return, so that no other writer that takes this lock can
  // save between the read and the save below.
  auto guard = chats.lock(chat_id);
  auto loaded = chats.load_session(chat_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return SessionResults::gone;
  store::session::SessionRecord record = std::move(**loaded);
  // Points into record, so record has to stay in place until it is saved.
  review::ExamSitting* sitting = store::session::known_value(record.review);
  if (sitting == nullptr) return SessionResults::unchanged;
  bool appended = false;
  for (const review::ReviewEvent& attempt : attempts) {
    // Looks at the sitting as it grows, so a repeat within the list is skipped too: n1 attempt 1,
    // n1 attempt 1 and n1 attempt 2 add two results to an empty sitting.
    if (review::find_node_attempt(*sitting, attempt.node_id, attempt.attempt) != nullptr) continue;
    review::ReviewEvent result = attempt;
    result.at = review::format_iso_ms(graded_attempt_time(attempt, now_ms));
    sitting->results.push_back(std::move(result));
    appended = true;
  }
  if (!appended) return SessionResults::unchanged;
  if (auto saved = chats.save_session(record); !saved) return std::unexpected(std::move(saved.error()));
  return SessionResults::appended;
}

bool write_back_review_results(const Services& services, std::string_view chat_id) {
  // Read after every turn, and most chats are no review: the kept record is looked at, not copied.
  auto loaded = services.chats->load_session_snapshot(chat_id);
  if (!loaded || !*loaded) return false;
  // Borrowed from loaded, which must outlive it.
  const store::session::SessionRecord& record = *(*loaded)->record;
  if (store::session::known_value(record.review) == nullptr) return false;
  const std::vector<review::ReviewEvent> attempts = review::derive_review_events(record);
  if (attempts.empty()) return false;
  // Read once so that an attempt without a usable timestamp gets the same time in both places.
  const std::int64_t now = platform::unix_millis_now_signed();

  bool store_changed = false;
  if (auto recorded = record_review_results(*services.review, attempts, now, chat_id)) {
    store_changed = *recorded;
  } else {
    log::warn(kReviewWriteBackLog, "review store writeback failed chat={} error={}", chat_id, recorded.error().text());
  }
  bool session_changed = false;
  if (auto appended = record_session_review_results(*services.chats, chat_id, attempts, now)) {
    session_changed = *appended == SessionResults::appended;
  } else {
    log::warn(kReviewWriteBackLog, "review results writeback failed chat={} error={}", chat_id, appended.error().text());
  }
  // One event covers both halves, and it also goes out when just one of them was written.
  if (store_changed || session_changed) publish_event(services.events, app_event::ReviewChanged{});
  return store_changed || session_changed;
}

}  // namespace corvanel::app
