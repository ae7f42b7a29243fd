/*
 * Builds Refusal values and words them for people. Refusals without a store cause come from refuse
 * or refuse_plain; those with one go through store_failure, which derives the kind from the cause
 * and keeps the cause inside, so refusal_text can add its reason later.
 */
#include "app/refusal.h"

#include <system_error>
#include <utility>
#include <variant>

namespace corvanel::app {

Refusal refuse(RefusalKind kind, std::string_view code, std::string message) {
  return Refusal{kind, std::string(code), std::move(message), std::nullopt};
}

Refusal refuse_plain(RefusalKind kind, std::string message) {
  return Refusal{kind, std::nullopt, std::move(message), std::nullopt};
}

Refusal invalid_input(std::string message) { return refuse_plain(RefusalKind::invalid_input, std::move(message)); }

namespace {

// A store that says what was wrong with the request (a missing, taken or refused name) is the
// caller's to fix; everything else is the server's failure.
RefusalKind refusal_kind_of(const store::StoreError& cause) {
  switch (cause.kind()) {
    case store::StoreError::Kind::not_found: return RefusalKind::not_found;
    case store::StoreError::Kind::already_exists: return RefusalKind::conflict;
    case store::StoreError::Kind::invalid_argument: return RefusalKind::invalid_input;
    // A store error kind not listed above lands here and counts as the server's failure.
    default: return RefusalKind::store_failure;
  }
}

}  // namespace

Refusal store_failure(std::string_view failed, store::StoreError cause) {
  // Read the kind before the cause is moved into the refusal.
  const RefusalKind kind = refusal_kind_of(cause);
  return Refusal{kind, std::nullopt, std::string(failed), std::move(cause)};
}

// Two forms count: the store's own rejection of the id, and the system's name-too-long error. Any
// other I/O failure, such as denied access, answers false and stays a real failure.
bool names_no_stored_file(const store::StoreError& failure) {
  if (failure.is<store::StoreError::UnsafeFileId>()) return true;
  const auto* io = std::get_if<store::StoreError::Io>(&failure.cause);
  return io != nullptr && io->code == std::errc::filename_too_long;
}

Refusal input_not_saved(store::StoreError cause) {
  return store_failure("your input could not be saved", std::move(cause));
}

std::string refusal_text(const Refusal& refusal) {
  if (!refusal.store_cause) return refusal.message;
  // An empty message gives the bare reason, without a leading colon; otherwise "the jobs could not
  // be listed" and a reason "disk full" read "the jobs could not be listed: disk full".
  if (refusal.message.empty()) return refusal.store_cause->reason();
  return refusal.message + ": " + refusal.store_cause->reason();
}

}  // namespace corvanel::app
