#pragma once
// The eventsource npm package following the server's GET /api/events in a thread of its own, as
// the page does, until stopped: what a browser receives, parsed as a browser parses it.
//
//   AppEventsPeer events(server->port(), token, dir.path(), {"review-changed"});
//   ASSERT_TRUE(events.wait_ready());
//   ... act ...
//   EXPECT_TRUE(events.wait_for("review-changed", 2));   // while it still listens
//   auto seen = events.stop();                            // [{"name", "data"}...] in order
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvanel::e2e {

class AppEventsPeer {
 public:
  using Json = nlohmann::ordered_json;

  // `dir` holds the peer's ready, log and stop files.
  AppEventsPeer(std::uint16_t port, const std::string& token, const std::filesystem::path& dir,
                std::vector<std::string> names);
  ~AppEventsPeer();
  AppEventsPeer(const AppEventsPeer&) = delete;
  AppEventsPeer& operator=(const AppEventsPeer&) = delete;

  // Once the stream is open (false after 15 s).
  bool wait_ready() const;
  // How many events of this name arrived so far.
  std::size_t count(std::string_view name) const;
  // Until `count` events of this name arrived (false after 15 s).
  bool wait_for(std::string_view name, std::size_t count) const;
  // Ends the stream; the events it saw, in order ({"name", "data"}).
  std::vector<Json> stop();
  // Whether the stream was opened (after stop).
  bool opened() const { return opened_; }

 private:
  std::filesystem::path ready_, log_, stop_;
  std::thread thread_;
  std::optional<Json> result_;
  std::string failure_;
  bool opened_ = false;
};

}  // namespace corvanel::e2e
