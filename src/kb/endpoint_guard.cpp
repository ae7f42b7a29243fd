/*
 * Decides whether a request may pass: first the on/off switch, then the token comparison, then one
 * allowance from the budget which that comparison picked. The token sits behind a reader-writer
 * lock and each budget behind its own mutex, so requests can be checked while the token is being
 * replaced.
 */
#include "kb/endpoint_guard.h"

#include "base/ids.h"

#include <algorithm>

namespace corvanel::kb {
namespace {

constexpr std::string_view kBearer = "Bearer ";

GuardRefusal unauthorized() {
  return {401, {{"WWW-Authenticate", "Bearer"}, {"Content-Type", "text/plain; charset=utf-8"}}, "unauthorized"};
}

GuardRefusal rate_limited_refusal() {
  return {429, {{"Retry-After", "1"}, {"Content-Type", "text/plain; charset=utf-8"}}, "rate limited"};
}

}  // namespace

bool KbRequestBudget::take(GuardClock::time_point now) {
  std::lock_guard guard(mutex_);
  double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  available_ = std::min(available_ + kRefillPerSecond * elapsed, kCapacity);
  last_refill_ = now;
  // Fractions stay in the budget when a request is refused: from 0, a call 0.1 s later finds 0.5
  // and fails, and one another 0.2 s later finds 1.5, passes and leaves 0.5.
  if (available_ < 1.0) return false;
  available_ -= 1.0;
  return true;
}

KbAccessState::KbAccessState(std::string token, GuardClock::time_point start)
    : token_(std::move(token)), holders_(start), refused_(start) {}

void KbAccessState::set_token(std::string token) {
  std::unique_lock guard(token_mutex_);
  token_ = std::move(token);
}

bool KbAccessState::token_matches(std::string_view presented) const {
  std::shared_lock guard(token_mutex_);
  return base::constant_time_eq(token_, presented);
}

std::optional<GuardRefusal> kb_bearer_check(KbAccessState& state, std::optional<std::string_view> authorization,
                                            GuardClock::time_point now) {
  if (!state.is_on()) return GuardRefusal{404, {}, ""};
  // The token decides whose budget pays: the comparison takes constant time, so the order
  // tells a flood nothing about the token.
  const bool holder = authorization && authorization->starts_with(kBearer) &&
                      state.token_matches(authorization->substr(kBearer.size()));
  // The budget is charged before the 401 is given, so a wrong token sees 429 once the refused
  // requests' budget is spent.
  if (!(holder ? state.take_allowance(now) : state.take_refused_allowance(now))) return rate_limited_refusal();
  if (!holder) return unauthorized();
  return std::nullopt;
}

}  // namespace corvanel::kb
