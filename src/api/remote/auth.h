#pragma once
// The authentication rule in front of every /api/ request, as a decision over plain inputs
// that the HTTP layer applies:
//   - paths outside /api, /api/remote/hello and /api/subscriptions/browser pass untouched;
//   - "Bearer <launch token>" admits the local page (the scheme's name in any case);
//   - "Bearer <device token>" admits a paired device (never on /api/remote/...: 403 local_only),
//     with the signal that must end its event streams;
//   - everything else is refused; an address with 10 failed tokens inside 60 seconds is
//     locked out (429) until its oldest failure leaves the window. A locked-out address is
//     logged once per window with the count of its refusals, so a flood of bad tokens
//     cannot fill the log.
// Time comes in as `now` so that tests run the lockout in virtual time.
#include "api/remote/devices.h"
#include "api/remote/reply.h"
#include "base/async/cancel.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::api::remote {

using AuthClock = std::chrono::steady_clock;

// Who is calling: the local page (launch token) or a paired device by its stored name.
struct Caller {
  std::optional<std::string> device;

  static Caller local() { return {}; }
  static Caller for_device(std::string name) { return {std::move(name)}; }
  bool is_local() const { return !device; }
};

// Whether a request comes from the local page. A request without a Caller (one of the paths
// that need no token) is never local.
bool is_local_caller(const std::optional<Caller>& caller);

// Failed token checks per client address (the port is ignored).
class SignInFailures {
 public:
  static constexpr auto kWindow = std::chrono::seconds(60);
  static constexpr std::size_t kThreshold = 10;
  static constexpr std::size_t kPruneMark = 4096;

  // The time the address must still wait, or nothing when it may try.
  std::optional<AuthClock::duration> lockout(const boost::asio::ip::address& ip, AuthClock::time_point now);
  void record_failure(const boost::asio::ip::address& ip, AuthClock::time_point now);
  // Counts one refusal of a locked-out address. Answers the refusals to log, this one and
  // those since the address's previous line, when that line is a window old or there is
  // none; else nothing (the refusal waits for the next line).
  std::optional<std::uint64_t> note_refusal(const boost::asio::ip::address& ip, AuthClock::time_point now);
  std::size_t tracked_addresses() const;

 private:
  struct Address {
    std::deque<AuthClock::time_point> failures;  // oldest first, at most kThreshold
    std::optional<AuthClock::time_point> refusal_logged;
    std::uint64_t unlogged_refusals = 0;
  };

  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, Address> failures_;
};

Reply bearer_unauthorized();                      // 401 "missing or invalid bearer token"
Reply throttle_sign_in(AuthClock::duration wait);  // 429 rate_limited with Retry-After
Reply local_only();                               // 403 local_only

struct AuthRequest {
  std::string_view path;  // the request target's path, without the query
  std::optional<std::string_view> authorization;
  std::optional<boost::asio::ip::address> peer;  // absent counts as 0.0.0.0
};

struct AuthDecision {
  enum class Kind {
    pass,    // hand the request on without a Caller
    admit,   // hand it on with `caller`; for a device, end its event streams on `stream_signal`
    refuse,  // answer `reply`
  };
  Kind kind = Kind::pass;
  std::optional<Caller> caller;
  std::optional<base::CancelSignal> stream_signal;
  std::optional<Reply> reply;
};

struct AuthContext {
  std::string_view launch_token;
  RemoteDevices& devices;
  SignInFailures& failures;
};

AuthDecision authenticate_request(const AuthRequest& request, const AuthContext& context, AuthClock::time_point now);

}  // namespace corvanel::api::remote
