#pragma once
// The grades of a review session, carried after every turn into the two places that remember
// them: the review items of review.json (strength and next due time) and the results of the
// session's own sitting. The whole transcript is read each time; both halves skip what they
// hold already (review.json by the attempt's key "<chat id>:<call id>", the sitting by node and
// attempt), so running it after every turn applies each graded answer once. Blocking: run it
// on the blocking pool.
//
//   if (write_back_review_results(services, chat_id)) ...   // review-changed was published
#include "store/review/document.h"
#include "store/review/sitting.h"
#include "store/session/store.h"
#include "store/store_error.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace corvanel::app {

struct Services;

// Never fails: an ordinary session (no sitting) or one that does not read changes nothing;
// a failed write of either half is logged and the other half still runs. True when review.json
// or the session changed (review-changed is then published).
bool write_back_review_results(const Services& services, std::string_view chat_id);

// One review-store transaction: each attempt recorded on its proposition's item (an item made
// first for a proposition never seeded: strength 0, "existing", due now). Whether review.json
// was written, or the store's error (nothing written).
[[nodiscard]] std::expected<bool, store::StoreError> record_review_results(
    store::review::ReviewStore& store, std::span<const store::review::ReviewEvent> attempts, std::int64_t now_ms,
    std::string_view chat_id);

enum class SessionResults { appended, unchanged, gone };

// Under the chat's write lock: appends to the chat's sitting every attempt whose node
// and attempt number it does not hold yet, its time the attempt's own when that is a timestamp,
// else now. `gone` when the chat no longer exists (or a newer build stored it); nothing is
// written unless something was appended.
[[nodiscard]] std::expected<SessionResults, store::StoreError> record_session_review_results(
    const store::session::ChatStore& chats, std::string_view chat_id,
    std::span<const store::review::ReviewEvent> attempts, std::int64_t now_ms);

}  // namespace corvanel::app
