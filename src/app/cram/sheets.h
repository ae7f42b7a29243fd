#pragma once
// What the learner's cram-sheet actions do: build a sheet (the review state brought up to
// date, the facts chosen, the model asked at most twice, the answer kept within the word cap,
// the sheet stored), list, read and delete sheets, and record the answers of a sheet's drill
// (a missed drill demotes its proposition once). Every change publishes review-changed.
//
//   auto sheet = co_await create_cram_sheet(services, body);     // the stored sheet's JSON
//   auto demoted = record_cram_drill(*services, id, body, now);  // blocking: run_blocking
//
// Lock order: the cram store's lock before the review store's. The build holds no lock while
// its model works.
#include "agents/cram/writer.h"
#include "app/refusal.h"
#include "base/json.h"
#include "store/cram/sheet.h"
#include "store/review/node_state.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {
class CramStore;
}

namespace corvanel::app {

struct Services;

// A model call of the build: the learner waits for it, but not for ever, and the core's stop
// ends it.
inline constexpr std::chrono::seconds kCramCallLimit{300};

// The body {"examId"?, "minutes"?} (any JSON; a value that is not an object has neither). The
// stored sheet's JSON, or: invalid_input (examId, bad_minutes); a store failure; not_found
// "unknown exam"; conflict nothing_to_cram; the model's unavailable refusal; upstream_failure
// cram_failed with the calls' "usage".
boost::asio::awaitable<std::expected<Json, Refusal>> create_cram_sheet(std::shared_ptr<Services> services, Json body);

// {"sheets": [summary, ...]}, newest first. Blocking.
Json list_cram_sheets_json(store::CramStore& store);
// The sheet's JSON, or not_found "unknown cram sheet". Blocking.
std::expected<Json, Refusal> get_cram_sheet_json(store::CramStore& store, std::string_view id);
// Removes the sheet and publishes review-changed; not_found "unknown cram sheet", or the store
// failure. Blocking.
std::expected<void, Refusal> delete_cram_sheet(const Services& services, std::string_view id);

struct DrillResult {
  std::string drill_id;  // trimmed, not blank
  bool got_it = false;
};

// {"results": [{"drillId": text, "gotIt": boolean}, ...]}; otherwise invalid_input.
std::expected<std::vector<DrillResult>, Refusal> read_drill_results(const Json& body);

// Records each missed drill as a miss of its proposition (creating a "new" item of strength 1
// when it has none), keyed "cram:<sheet>:<drill>" so that a repeat records nothing. The number
// recorded; the store failure as input_not_saved. One review-store transaction.
std::expected<std::size_t, Refusal> apply_drill_results(store::review::ReviewStore& store,
                                                        const std::vector<store::review::MissedDrill>& missed,
                                                        std::int64_t now_ms, std::string_view sheet_id);

// The drill route's work: reads the results, then under the cram store's lock loads the sheet
// (not_found "unknown cram sheet"), keeps the first answer of each drill item, records the
// misses and writes the sheet back; publishes review-changed when it took a result. A miss that
// review.json records already for a drill the sheet has no result for (a cut between the two
// writes) is that drill's first answer, whatever the repeat says. The number of misses
// recorded. Blocking.
std::expected<std::size_t, Refusal> record_cram_drill(const Services& services, std::string_view sheet_id,
                                                      const Json& body, std::int64_t now_ms);

}  // namespace corvanel::app
