#pragma once
// The outside services of the OpenStax reader played on 127.0.0.1: GitHub's API, its raw-file
// host, the OpenStax site and the product's mirror, each a FakeHttpServer of its own (so each
// has its own origin, as the real hosts do). Every request target is answered from a script:
// a fixed answer, or a queue of answers played once each before it; anything unscripted is a
// 404. Answers may wait before they are written, stall until the client goes, or redirect.
//
//   OpenStaxFake fake;
//   fake.answer(OpenStaxHost::raw, "/openstax/osbooks-biology/main/META-INF/books.xml",
//               fake_fixture("bundle/books.xml"));
//   fake.queue(OpenStaxHost::api, "/orgs/openstax/repos?per_page=100&page=1", {.status = 503});
//   OpenStaxReader reader(fake.bases(), std::nullopt, client);
#include "support/fake_http_server.h"

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::testing {

enum class OpenStaxHost { api = 0, raw = 1, site = 2, mirror = 3 };

struct OpenStaxAnswer {
  int status = 200;
  std::string body{};
  FakeHeaders headers{};
  std::chrono::milliseconds delay{0};
  bool stall = false;  // never answers; waits until the client closes
};

// The recorded answers under tests/fixtures/openstax/.
std::filesystem::path openstax_fixture_dir();
// A 200 answer with the fixture's bytes (empty body when the file is missing).
OpenStaxAnswer fake_fixture(const std::filesystem::path& relative, std::string content_type = "text/plain; charset=utf-8");
// A redirect to an absolute address.
OpenStaxAnswer fake_redirect(std::string location, int status = 302);

struct OpenStaxFakeBases {
  std::string api_base;
  std::string raw_base;
  std::string site_base;
  std::string mirror_base;  // ".../openstax"
};

class OpenStaxFake {
 public:
  OpenStaxFake();
  OpenStaxFake(const OpenStaxFake&) = delete;
  OpenStaxFake& operator=(const OpenStaxFake&) = delete;

  // The answer of `target` every time (after any queued ones).
  void answer(OpenStaxHost host, std::string target, OpenStaxAnswer answer);
  // An answer played once, before later queued ones and the fixed one.
  void queue(OpenStaxHost host, std::string target, OpenStaxAnswer answer);
  // Every answer waits a random time up to `max` first (seeded): tasks then finish in a
  // shuffled order.
  void random_delays(std::chrono::milliseconds max, unsigned seed);

  // Bases of the four hosts; the mirror's path ends in "/openstax".
  OpenStaxFakeBases bases() const;
  std::string url(OpenStaxHost host, std::string_view path) const;
  std::vector<FakeRequest> requests(OpenStaxHost host) const;
  // How many requests reached `target` on `host`.
  std::size_t count(OpenStaxHost host, std::string_view target) const;

 private:
  boost::asio::awaitable<void> serve(OpenStaxHost host, FakeExchange& ex);
  std::optional<OpenStaxAnswer> next_answer(OpenStaxHost host, const std::string& target);

  struct Script {
    std::deque<OpenStaxAnswer> queued;
    std::optional<OpenStaxAnswer> fixed;
  };
  mutable std::mutex mutex_;
  std::array<std::map<std::string, Script>, 4> scripts_;
  std::chrono::milliseconds max_delay_{0};
  unsigned seed_ = 0;
  std::array<std::unique_ptr<FakeHttpServer>, 4> servers_;
};

}  // namespace corvanel::testing
