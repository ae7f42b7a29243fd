/*
 * Decides whether a request passes, is admitted or is refused, and keeps the failure history per
 * address that the decision needs. authenticate_request checks in a fixed order: exempt paths,
 * header shape, launch token, lockout, device token, then the bar on remote administration.
 * Because the launch token is compared before the lockout, the local page gets in even when its
 * address is locked out. Each SignInFailures method takes the mutex for its own duration.
 */
#include "api/remote/auth.h"

#include "base/ids.h"
#include "base/log.h"
#include "net/http_text.h"

#include <algorithm>
#include <utility>

namespace corvanel::api::remote {
namespace {

constexpr std::string_view kAuthLog = "corvanel_api::auth";
constexpr std::string_view kBearer = "Bearer ";

// The caller's now is taken before the mutex is acquired, so another thread may have stored a
// slightly later time; that counts as zero elapsed, not as a negative span.
AuthClock::duration elapsed(AuthClock::time_point since, AuthClock::time_point now) {
  return now > since ? now - since : AuthClock::duration::zero();
}

bool outside_window(AuthClock::time_point failure, AuthClock::time_point now) {
  return elapsed(failure, now) >= SignInFailures::kWindow;
}

AuthDecision refuse(Reply reply) { return {AuthDecision::Kind::refuse, std::nullopt, std::nullopt, std::move(reply)}; }

}  // namespace

bool is_local_caller(const std::optional<Caller>& caller) { return caller && caller->is_local(); }

std::optional<AuthClock::duration> SignInFailures::lockout(const boost::asio::ip::address& ip,
                                                           AuthClock::time_point now) {
  std::lock_guard guard(mutex_);
  auto it = failures_.find(ip);
  if (it == failures_.end()) return std::nullopt;
  // Failures are oldest first, so trimming can stop at the first one still inside the window. One
  // exactly 60 seconds old is already out.
  auto& queue = it->second.failures;
  while (!queue.empty() && outside_window(queue.front(), now)) queue.pop_front();
  if (queue.empty()) {
    // This also drops the address's refusal count and log time, so its next lockout is logged at
    // once.
    failures_.erase(it);
    return std::nullopt;
  }
  if (queue.size() < kThreshold) return std::nullopt;
  // With the oldest of ten failures 45 seconds old, the wait is 60 - 45 = 15 seconds. A remainder
  // of 200 ms is raised to one second.
  AuthClock::duration wait = kWindow - elapsed(queue.front(), now);
  return std::max<AuthClock::duration>(wait, std::chrono::seconds(1));
}

void SignInFailures::record_failure(const boost::asio::ip::address& ip, AuthClock::time_point now) {
  std::lock_guard guard(mutex_);
  // The sweep must run before the reference below is taken, since it may erase this very address.
  // An entry made by note_refusal can have no failures, hence the empty test before back().
  if (failures_.size() >= kPruneMark) {
    std::erase_if(failures_, [now](const auto& entry) {
      const auto& queue = entry.second.failures;
      return queue.empty() || outside_window(queue.back(), now);
    });
  }
  auto& queue = failures_[ip].failures;
  queue.push_back(now);
  while (queue.size() > kThreshold) queue.pop_front();
}

std::optional<std::uint64_t> SignInFailures::note_refusal(const boost::asio::ip::address& ip,
                                                          AuthClock::time_point now) {
  std::lock_guard guard(mutex_);
  auto& address = failures_[ip];
  ++address.unlogged_refusals;
  // The first refusal returns 1 and resets the count. If 30 more follow within the window they
  // return nothing, and the next one after it returns 31.
  if (address.refusal_logged && !outside_window(*address.refusal_logged, now)) return std::nullopt;
  address.refusal_logged = now;
  return std::exchange(address.unlogged_refusals, 0);
}

std::size_t SignInFailures::tracked_addresses() const {
  std::lock_guard guard(mutex_);
  return failures_.size();
}

Reply bearer_unauthorized() {
  return error_reply(api_error_plain(ApiStatus::unauthorized, "missing or invalid bearer token"));
}

Reply throttle_sign_in(AuthClock::duration wait) {
  using std::chrono::seconds;
  // Rounds up, so 14.2 seconds becomes 15 and a client that obeys the header does not come back
  // too early.
  auto whole = std::chrono::ceil<seconds>(wait);
  Reply reply = error_reply(api_error(ApiStatus::too_many_requests, "rate_limited",
                                       "too many failed sign-in attempts from this address \u2014 try again later"));
  reply.headers.emplace_back("Retry-After", std::to_string(std::max<seconds::rep>(whole.count(), 1)));
  return reply;
}

Reply local_only() {
  return error_reply(
      api_error(ApiStatus::forbidden, "local_only", "this setting can only be changed on the server machine itself"));
}

AuthDecision authenticate_request(const AuthRequest& request, const AuthContext& context,
                                  AuthClock::time_point now) {
  std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
  if (!path.starts_with("/api")) return {};
  if (path == "/api/remote/hello" || path == "/api/subscriptions/browser") return {};
  bool remote_admin = path.starts_with("/api/remote/");

  auto header = request.authorization;
  // The scheme's name in any case ("bearer", "BEARER"), as HTTP reads it, then one space.
  if (!header || !net::is_visible_ascii(*header) || !net::iequals_ascii(header->substr(0, kBearer.size()), kBearer))
    return refuse(bearer_unauthorized());
  // The scheme match above ensures the header is long enough for this substr, which would throw on
  // a shorter one.
  std::string_view token = header->substr(kBearer.size());

  // An unset launch token must not match a header that carries an empty token. The constant-time
  // comparison keeps timing from showing how much of a guess was right.
  if (!context.launch_token.empty() && base::constant_time_eq(context.launch_token, token)) {
    return {AuthDecision::Kind::admit, Caller::local(), std::nullopt, std::nullopt};
  }

  auto ip = request.peer.value_or(boost::asio::ip::address(boost::asio::ip::address_v4::any()));
  // A locked-out address is turned away before its token is looked at, so a valid device token
  // waits too. These refusals are not recorded as failures and so do not prolong the lockout.
  if (auto wait = context.failures.lockout(ip, now)) {
    if (auto refused = context.failures.note_refusal(ip, now)) {
      log::warn(kAuthLog, "remote auth refused peer={} reason={} refused={}", ip.to_string(), "locked out", *refused);
    }
    return refuse(throttle_sign_in(*wait));
  }
  auto device = context.devices.verify_device_token(token);
  if (!device) {
    std::string_view reason = is_device_token_shaped(token) ? "unknown or revoked device token" : "malformed token";
    log::warn(kAuthLog, "remote auth failed peer={} reason={}", ip.to_string(), reason);
    context.failures.record_failure(ip, now);
    return refuse(bearer_unauthorized());
  }
  // Tested after verification, so a paired device gets 403 here with no failure recorded, while a
  // bad token has already had its 401.
  if (remote_admin) return refuse(local_only());
  auto signal = context.devices.stream_signal_for_device(*device);
  return {AuthDecision::Kind::admit, Caller::for_device(device->name), std::move(signal), std::nullopt};
}

}  // namespace corvanel::api::remote
