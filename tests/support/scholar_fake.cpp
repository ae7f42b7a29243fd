/*
 * Answers requests from a table of recorded routes, which the constructor loads from routes.json
 * and tests extend through route. Both stored and incoming targets pass through scholar_fake_key,
 * so two spellings of one address meet at the same entry. The table has its own mutex because the
 * server's handler reads it while a test may be changing it.
 */
#include "support/scholar_fake.h"

#include "support/files.h"

#include <nlohmann/json.hpp>

namespace corvanel::testing {

std::filesystem::path scholar_fixture_dir() { return std::filesystem::path(CORVANEL_SCHOLAR_FIXTURE_DIR); }

std::string scholar_fixture(std::string_view name) { return read_file(scholar_fixture_dir() / std::string(name)); }

namespace {

// Returns -1 for anything but a hex digit, which the caller uses to leave a malformed escape as it
// stands.
int scholar_fake_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The client's URL normalising decodes percent-escapes of characters that need none in a query
// (",", ":"): targets are compared with those decoded on both sides, every escape that changes
// the address's structure ("%", "#", "?", "&", "=", "+", "/", space) kept.
std::string scholar_fake_key(std::string_view target) {
  std::string key;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() &&
        scholar_fake_hex(target[i + 1]) >= 0 && scholar_fake_hex(target[i + 2]) >= 0) {
      const char c = static_cast<char>(scholar_fake_hex(target[i + 1]) * 16 + scholar_fake_hex(target[i + 2]));
      const bool printable = c > 0x20 && c < 0x7F;
      // "a%2Cb" becomes "a,b", while "%2F" stays. Kept escapes are copied as written, so "%2f" and
      // "%2F" make different keys.
      if (printable && std::string_view("%#?&=+/").find(c) == std::string_view::npos) {
        key += c;
        i += 2;
        continue;
      }
    }
    key += target[i];
  }
  return key;
}

std::string scholar_fake_content_type(std::string_view file) {
  if (file.ends_with(".xml")) return "text/xml; charset=UTF-8";
  return "application/json; charset=utf-8";
}

}  // namespace

// The handler captures its own share of the table, so routes_ must be declared, and thus
// initialised, before server_.
ScholarFake::ScholarFake()
    : routes_(std::make_shared<Routes>()),
      server_([routes = routes_](FakeExchange& ex) -> boost::asio::awaitable<void> {
        ScholarRoute answer{404, "{\"error\": \"no recorded answer\"}", {{"Content-Type", "application/json"}}};
        {
          std::lock_guard lock(routes->mutex);
          if (auto it = routes->by_target.find(scholar_fake_key(ex.request().target)); it != routes->by_target.end()) {
            // Copied under the lock, so that the lock is not held across the co_await and a later
            // route call cannot change an answer being sent.
            answer = it->second;
          }
        }
        co_await ex.respond(answer.status, std::move(answer.body), std::move(answer.headers));
      }) {
  // Exceptions are off: a missing or broken listing parses to a discarded value, which is no
  // array, and the fake then answers 404 until a test adds routes.
  const auto listing = nlohmann::json::parse(scholar_fixture("routes.json"), nullptr, false);
  if (!listing.is_array()) return;
  for (const auto& entry : listing) {
    const std::string file = entry.value("file", "");
    route(entry.value("target", ""), ScholarRoute{entry.value("status", 200), scholar_fixture(file),
                                                  {{"Content-Type", scholar_fake_content_type(file)}}});
  }
}

void ScholarFake::route(std::string target, ScholarRoute answer) {
  std::lock_guard lock(routes_->mutex);
  // The later answer wins, also when the two targets differ only in escapes that the key decodes.
  routes_->by_target.insert_or_assign(scholar_fake_key(target), std::move(answer));
}

std::vector<std::string> ScholarFake::targets() const {
  std::vector<std::string> out;
  // These are the targets as received, not the decoded keys.
  for (const FakeRequest& request : server_.requests()) out.push_back(request.target);
  return out;
}

}  // namespace corvanel::testing
