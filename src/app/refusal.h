#pragma once
// Refusal: how the application says no. Every service answers its failures as a Refusal
// (or, for a thin store call, the store's own StoreError); only the HTTP edge turns one into
// a reply (api/error.h `to_api_error`), so no application code knows a status or a body.
//
//   return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown session"));
//   return std::unexpected(invalid_input("name must be a string"));
//   return std::unexpected(store_failure("your input could not be saved", saved.error()));
//
// A store failure keeps its StoreError: the edge answers with its reason() (no server path)
// and logs the whole text().
#include "base/json.h"
#include "store/store_error.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::app {

// What went wrong, as the caller sees it. The edge maps each to one status: invalid_input
// 400, forbidden 403, not_found 404, conflict 409, gone 410, too_many 429, store_failure 500,
// upstream_failure 502, unavailable 503.
enum class RefusalKind {
  invalid_input,
  forbidden,
  not_found,
  conflict,
  gone,
  too_many,
  store_failure,
  upstream_failure,
  unavailable,
};

struct Refusal {
  RefusalKind kind = RefusalKind::invalid_input;
  std::optional<std::string> code;  // the snake_case machine code a client branches on
  std::string message;              // the sentence for people
  // store_failure: what failed; the answer is `message: <cause's reason>`.
  std::optional<store::StoreError> store_cause;
  // Members the answer carries after "error" and "code" (for example "jobIds"); an object.
  Json extra = Json::object();
};

// With a machine code, and without one.
Refusal refuse(RefusalKind kind, std::string_view code, std::string message);
Refusal refuse_plain(RefusalKind kind, std::string message);
// invalid_input without a code: a request the action cannot take as sent.
Refusal invalid_input(std::string message);
// store_failure: `failed` words what the failure stopped ("the session could not be deleted");
// empty, the answer is the cause's reason alone. A cause of kind not_found, already_exists or
// invalid_argument refuses as not_found, conflict or invalid_input: the caller's to fix.
Refusal store_failure(std::string_view failed, store::StoreError cause);
// "your input could not be saved": the learner's input, or a change they asked for, was not written.
Refusal input_not_saved(store::StoreError cause);
// What a read that saves nothing says of its store failure (as store_failure's `failed`): what
// it could not read, never that input was lost.
inline constexpr std::string_view kKnowledgeMapUnread = "the knowledge map could not be read";
inline constexpr std::string_view kReviewStateUnread = "the review state could not be read";
inline constexpr std::string_view kSessionsUnlisted = "the sessions could not be listed";
inline constexpr std::string_view kJobsUnlisted = "the jobs could not be listed";

// Whether a failed load only says that its id cannot name a file: one with characters a file
// id may not hold, or one too long for the file system. Nothing can be stored under such an
// id, so a lookup answers that the record is unknown.
bool names_no_stored_file(const store::StoreError& failure);

// The text a person reads: the message, with a store cause's reason after a colon (no server
// path: the whole cause is for the log).
std::string refusal_text(const Refusal& refusal);

}  // namespace corvanel::app
