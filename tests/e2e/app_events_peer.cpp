/*
 * Runs a Node script on a background thread as a client of the events endpoint and talks to it
 * through three files in one directory: ready, log and stop. A test constructs the peer, waits for
 * readiness, polls the log for events, then calls stop() for the collected list. The thread writes
 * result_ and failure_, so they are read only after the join.
 */
#include "e2e/app_events_peer.h"

#include "support/files.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvanel::e2e {

using namespace std::chrono_literals;

namespace {

// The condition is tested before the deadline, so it runs at least once.
bool wait_until(const auto& done) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

AppEventsPeer::AppEventsPeer(std::uint16_t port, const std::string& token, const std::filesystem::path& dir,
                             std::vector<std::string> names)
    : ready_(dir / "events-ready"), log_(dir / "events.jsonl"), stop_(dir / "events-stop") {
  const Json input = {{"url", "http://127.0.0.1:" + std::to_string(port) + "/api/events"},
                      {"token", token},
                      {"names", std::move(names)},
                      {"readyFile", ready_.string()},
                      {"logFile", log_.string()},
                      {"stopFile", stop_.string()},
                      {"limitMs", 120'000}};
  // The input is copied because it is local to the constructor; capturing this means the object
  // must stay in place until the join.
  thread_ = std::thread([this, input] { result_ = testing::run_node_peer("app_events_peer.mjs", input, &failure_); });
}

AppEventsPeer::~AppEventsPeer() {
  // Destroying a joinable thread would terminate the process; after an explicit stop() there is
  // nothing left to join.
  if (thread_.joinable()) stop();
}

bool AppEventsPeer::wait_ready() const {
  return wait_until([this] { return std::filesystem::exists(ready_); });
}

// Rereads the whole log on each call; a missing log counts as zero and a complete line that is not
// JSON is skipped.
std::size_t AppEventsPeer::count(std::string_view name) const {
  if (!std::filesystem::exists(log_)) return 0;
  const std::string text = testing::read_file(log_);
  std::size_t seen = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    const Json row = Json::parse(text.substr(start, end - start), nullptr, false);
    if (!row.is_discarded() && row.value("name", "") == name) ++seen;
    start = end + 1;
  }
  return seen;
}

// Counts from the start of the log, not from this call: to await a second event of one name, pass
// 2.
bool AppEventsPeer::wait_for(std::string_view name, std::size_t wanted) const {
  return wait_until([&] { return count(name) >= wanted; });
}

// Call at most once, as a second join would throw. A failed run records a test failure and returns
// an empty list.
std::vector<AppEventsPeer::Json> AppEventsPeer::stop() {
  testing::write_file(stop_, "stop");
  thread_.join();
  EXPECT_TRUE(result_) << failure_;
  if (!result_) return {};
  opened_ = result_->value("opened", false);
  return (*result_)["events"].get<std::vector<Json>>();
}

}  // namespace corvanel::e2e
