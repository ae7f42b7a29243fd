#pragma once
// The only layer of the knowledge-base MCP server: the endpoint answers 404 while the
// integration is off, admits a burst of 60 requests and then 5 per second (every request
// counts, whatever its token), and only with "Bearer <current token>". The token can be
// replaced while the server runs. Time comes in as `now` so that tests run in virtual time.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::kb {

using GuardClock = std::chrono::steady_clock;

class KbAccessState {
 public:
  static constexpr double kCapacity = 60.0;
  static constexpr double kRefillPerSecond = 5.0;

  KbAccessState(std::string token, GuardClock::time_point start);

  bool is_on() const { return on_.load(); }
  void switch_off() { on_.store(false); }  // never switched on again

  void set_token(std::string token);
  // Constant-time comparison with the current token.
  bool token_matches(std::string_view presented) const;

  // Refills from the elapsed time and takes one request's allowance.
  bool take_allowance(GuardClock::time_point now);

 private:
  std::atomic<bool> on_{true};
  mutable std::shared_mutex token_mutex_;
  std::string token_;
  std::mutex bucket_mutex_;
  double available_ = kCapacity;
  GuardClock::time_point last_refill_;
};

// A refusal in plain terms: status, headers, body text.
struct GuardRefusal {
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Nothing when the request may go on to the MCP service; otherwise 404 (off), 429 "rate
// limited" with Retry-After 1, or 401 "unauthorized" with WWW-Authenticate Bearer.
std::optional<GuardRefusal> kb_bearer_check(KbAccessState& state, std::optional<std::string_view> authorization,
                                            GuardClock::time_point now);

}  // namespace corvanel::kb
