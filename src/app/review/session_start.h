#pragma once
// The start of a spaced review: today's unfinished review sitting is handed back; otherwise at
// most five due propositions (optionally only those an exam goal covers) are picked, a new
// practice session carrying the sitting is saved, review.json records it as the open session,
// and the teaching agent's first turn starts in the background. The pick and the creation run
// inside one review-store transaction, so two simultaneous starts make one sitting: the second
// finds the first one's and resumes it.
//
//   auto started = co_await start_review_session(services, body);
//   started->chat_id, started->node_ids      // {"chatId", "items"}
#include "app/refusal.h"
#include "app/review/knowledge.h"
#include "app/turns/turn_engine.h"
#include "base/json.h"
#include "store/review/document.h"
#include "store/session/model_settings.h"
#include "store/session/record.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::app {

struct Services;

// Propositions a new sitting asks about at most.
inline constexpr std::size_t kReviewSittingSize = 5;

// The body's examId: absent or null is none; a text is trimmed and must not be blank; invalid
// input "examId must be a string when given" otherwise. A body that is no object has no keys.
[[nodiscard]] std::expected<std::optional<std::string>, Refusal> read_review_exam_id(const Json& body);

// The engine the new session would run on, resolved before the transaction (resolving reads
// settings and may wait on the engine source, which must not happen under the store's lock):
// the session's model settings and the engine, or the refusal answered only if a new sitting
// is to be created.
struct PreparedReviewEngine {
  std::optional<store::session::SessionModelSettings> model_settings;
  std::expected<turns::ResolvedEngine, Refusal> engine;
};
PreparedReviewEngine prepare_review_engine(const Services& services);

struct ResumedSitting {
  std::string chat_id;
  std::vector<std::string> node_ids;
};
struct NewSitting {
  store::session::SessionRecord session;  // as saved
  std::vector<std::string> node_ids;
  turns::ResolvedEngine engine;
};
struct OpenedSitting {
  std::variant<ResumedSitting, NewSitting> sitting;
  bool changed = false;  // review.json was written
};

// The review-store transaction: seeds new propositions, then resumes today's sitting or picks
// and saves a new session and sets the open session. Refusals: not_found "unknown exam",
// conflict nothing_due, the engine's refusal, "your input could not be saved"; with any of them
// review.json is left as it was.
[[nodiscard]] std::expected<OpenedSitting, Refusal> open_review_sitting(const Services& services,
                                                                        const ReviewKnowledge& knowledge,
                                                                        std::int64_t now_ms,
                                                                        const std::optional<std::string>& exam_id,
                                                                        PreparedReviewEngine prepared);

// The new practice session of a sitting: "Review — Mar 5" (with an exam goal "Review — <its
// name> — Mar 5"), the picked propositions as its sitting, and the learner's opening message.
store::session::SessionRecord new_review_session(std::vector<std::string> node_ids, const store::review::ExamGoal* exam,
                                                 std::int64_t now_ms, const store::review::ZoneSource& zone,
                                                 std::optional<store::session::SessionModelSettings> model_settings);

struct ReviewSessionStarted {
  std::string chat_id;
  std::vector<std::string> node_ids;
};

// The whole start (`body`: the request's JSON, {} when it had none). A new sitting's turn runs
// detached; conflict turn_in_flight when its chat has a live turn already (the session stays
// saved and open).
[[nodiscard]] boost::asio::awaitable<std::expected<ReviewSessionStarted, Refusal>> start_review_session(
    std::shared_ptr<Services> services, Json body);

}  // namespace corvanel::app
