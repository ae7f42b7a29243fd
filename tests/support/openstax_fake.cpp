/*
 * Plays several web hosts with one local HTTP server each and answers from scripts kept by host
 * and exact request target. Tests fill the scripts through answer() and queue(); each incoming
 * request goes through serve(), which takes its answer from next_answer(), waits out the delay and
 * then responds, stalls or gives a 404. The mutex guards the scripts and the delay settings, which
 * tests and server handlers share.
 */
#include "support/openstax_fake.h"

#include "support/files.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

namespace corvanel::testing {

namespace {

// A delay of zero or less returns without touching a timer.
boost::asio::awaitable<void> fake_wait(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

std::filesystem::path openstax_fixture_dir() { return CORVANEL_OPENSTAX_FIXTURES; }

OpenStaxAnswer fake_fixture(const std::filesystem::path& relative, std::string content_type) {
  return {200, read_file(openstax_fixture_dir() / relative), {{"Content-Type", std::move(content_type)}}};
}

OpenStaxAnswer fake_redirect(std::string location, int status) {
  return {status, "", {{"Location", std::move(location)}}};
}

OpenStaxFake::OpenStaxFake() {
  // The host's enum value is its index in servers_ and in scripts_, so the enumerators must count
  // up from zero without gaps.
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const auto host = static_cast<OpenStaxHost>(i);
    // The handler keeps the pointer to this object, which must therefore stay at one address while
    // the servers run.
    servers_[i] = std::make_unique<FakeHttpServer>(
        [this, host](FakeExchange& ex) -> boost::asio::awaitable<void> { co_await serve(host, ex); });
  }
}

void OpenStaxFake::answer(OpenStaxHost host, std::string target, OpenStaxAnswer answer) {
  std::lock_guard hold(mutex_);
  scripts_[static_cast<std::size_t>(host)][std::move(target)].fixed = std::move(answer);
}

void OpenStaxFake::queue(OpenStaxHost host, std::string target, OpenStaxAnswer answer) {
  std::lock_guard hold(mutex_);
  scripts_[static_cast<std::size_t>(host)][std::move(target)].queued.push_back(std::move(answer));
}

void OpenStaxFake::random_delays(std::chrono::milliseconds max, unsigned seed) {
  std::lock_guard hold(mutex_);
  max_delay_ = max;
  seed_ = seed;
}

OpenStaxFakeBases OpenStaxFake::bases() const {
  auto base = [this](OpenStaxHost host) {
    // Drops the final slash, so that a path starting with "/" can be appended to a base.
    std::string url = servers_[static_cast<std::size_t>(host)]->url("/");
    url.pop_back();
    return url;
  };
  return {base(OpenStaxHost::api), base(OpenStaxHost::raw), base(OpenStaxHost::site),
          base(OpenStaxHost::mirror) + "/openstax"};
}

std::string OpenStaxFake::url(OpenStaxHost host, std::string_view path) const {
  return servers_[static_cast<std::size_t>(host)]->url(path);
}

std::vector<FakeRequest> OpenStaxFake::requests(OpenStaxHost host) const {
  return servers_[static_cast<std::size_t>(host)]->requests();
}

std::size_t OpenStaxFake::count(OpenStaxHost host, std::string_view target) const {
  // The target must match as a whole, query string included.
  std::size_t n = 0;
  for (const auto& request : requests(host))
    if (request.target == target) ++n;
  return n;
}

std::optional<OpenStaxAnswer> OpenStaxFake::next_answer(OpenStaxHost host, const std::string& target) {
  // The lock ends with this function, and the answer leaves by value, so serve() never holds the
  // mutex while it is suspended.
  std::lock_guard hold(mutex_);
  auto& scripts = scripts_[static_cast<std::size_t>(host)];
  auto found = scripts.find(target);
  if (found == scripts.end()) return std::nullopt;
  std::optional<OpenStaxAnswer> answer;
  // Queued answers go first, each used once in the order added. After them the fixed answer is
  // copied, not moved, so it can serve again.
  if (!found->second.queued.empty()) {
    answer = std::move(found->second.queued.front());
    found->second.queued.pop_front();
  } else {
    answer = found->second.fixed;
  }
  if (answer && max_delay_.count() > 0) {
    // Each delayed answer takes the next seed, so the same seed and order of requests give the
    // same delays. With a maximum of 50 the remainder by 51 adds 0 to 50 ms to the answer's own
    // delay.
    std::mt19937 random(seed_++);
    answer->delay += std::chrono::milliseconds(random() % static_cast<unsigned>(max_delay_.count() + 1));
  }
  return answer;
}

boost::asio::awaitable<void> OpenStaxFake::serve(OpenStaxHost host, FakeExchange& ex) {
  auto answer = next_answer(host, ex.request().target);
  if (!answer) {
    // Named locals: g++ 12 mishandles temporaries inside a co_await expression.
    const FakeHeaders plain{{"Content-Type", "text/plain"}};
    std::string body = "Not Found";
    co_await ex.respond(404, std::move(body), plain);
    co_return;
  }
  co_await fake_wait(answer->delay);
  // A stalled answer sends nothing and holds the connection until the client gives up, which lets
  // a test reach the client's timeout.
  if (answer->stall) {
    co_await ex.wait_until_peer_closes();
    co_return;
  }
  co_await ex.respond(answer->status, std::move(answer->body), std::move(answer->headers));
}

}  // namespace corvanel::testing
