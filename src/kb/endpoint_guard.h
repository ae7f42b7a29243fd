#pragma once
// The only layer of the knowledge-base MCP server: the endpoint answers 404 while the
// integration is off, and only with "Bearer <current token>". It admits a burst of 60 requests
// and then 5 per second from the token's holders, and the same again, from a budget of their
// own, to the requests it refuses for their token: anyone on the machine can reach the port,
// and a flood without the token must not take what the learner's assistant draws from (it is
// still slowed: 429 once its own budget is spent). The token can be replaced while the server
// runs. Time comes in as `now` so that tests run in virtual time.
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

// A burst of kCapacity requests, then kRefillPerSecond.
class KbRequestBudget {
 public:
  static constexpr double kCapacity = 60.0;
  static constexpr double kRefillPerSecond = 5.0;

  explicit KbRequestBudget(GuardClock::time_point start) : last_refill_(start) {}
  // Refills from the elapsed time and takes one request's allowance.
  bool take(GuardClock::time_point now);

 private:
  std::mutex mutex_;
  double available_ = kCapacity;
  GuardClock::time_point last_refill_;
};

class KbAccessState {
 public:
  KbAccessState(std::string token, GuardClock::time_point start);

  bool is_on() const { return on_.load(); }
  void switch_off() { on_.store(false); }  // never switched on again

  void set_token(std::string token);
  // Constant-time comparison with the current token.
  bool token_matches(std::string_view presented) const;

  // One allowance from the token holders' budget, or from the refused requests' own.
  bool take_allowance(GuardClock::time_point now) { return holders_.take(now); }
  bool take_refused_allowance(GuardClock::time_point now) { return refused_.take(now); }

 private:
  std::atomic<bool> on_{true};
  mutable std::shared_mutex token_mutex_;
  std::string token_;
  KbRequestBudget holders_;
  KbRequestBudget refused_;
};

// A refusal in plain terms: status, headers, body text.
struct GuardRefusal {
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Nothing when the request may go on to the MCP service; otherwise 404 (off), 401
// "unauthorized" with WWW-Authenticate Bearer, or 429 "rate limited" with Retry-After 1 when
// the budget the request draws from (its token's or the refused ones') is spent.
std::optional<GuardRefusal> kb_bearer_check(KbAccessState& state, std::optional<std::string_view> authorization,
                                            GuardClock::time_point now);

}  // namespace corvanel::kb
