// A request or a body read that is cancelled through its asio cancellation (the loser of a
// race, an aborted task) just as its answer arrives. The cancellation has to cross onto the
// connection's strand while the operation completes there; neither may touch the other's
// memory after it ended. The rounds make that crossing race the completion many times; the
// sanitizer build is what catches a use after free here.
#include "client_test_support.h"

#include "base/async/timeout.h"

#include <deque>
#include <string>

namespace corvanel::net {
namespace {

constexpr int kRounds = 300;

// Even rounds race a body read, odd rounds the wait for the response head. Within each,
// the server fires the stop before or after it writes, so both sides win in turn.
enum class Raced { body, head };
Raced raced_in(int round) { return round % 2 == 0 ? Raced::body : Raced::head; }
bool stop_first(int round) { return round % 4 >= 2; }

TEST_F(ClientTest, CancellationThatMeetsTheAnswerOnTheConnectionEndsTheOperationCleanly) {
  std::deque<base::CancelSignal> stops(kRounds);
  FakeHttpServer server([&](FakeExchange& ex) -> asio::awaitable<void> {
    const int round = std::stoi(ex.request().target.substr(1));
    const auto& stop = stops.at(static_cast<std::size_t>(round));
    if (raced_in(round) == Raced::head && stop_first(round)) stop.cancel();
    co_await ex.start_chunks(200);
    if (raced_in(round) == Raced::head && !stop_first(round)) stop.cancel();
    if (raced_in(round) == Raced::body) {
      if (stop_first(round)) stop.cancel();
      co_await ex.chunk("data: x\n\n");
      if (!stop_first(round)) stop.cancel();
    }
    co_await ex.wait_until_peer_closes();
  });
  auto client = make_client();

  auto ended = run([&]() -> asio::awaitable<int> {
    int rounds = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto& stop = stops[static_cast<std::size_t>(round)];
      ClientRequest request("GET", server.url("/" + std::to_string(round)));
      if (raced_in(round) == Raced::head) {
        // Whatever wins, the response (if any) is dropped, which closes its connection.
        (void)co_await base::detail::race<base::Cancelled>(client.send(std::move(request)), stop.wait());
      } else {
        auto response = co_await client.send(std::move(request));
        if (!response) co_return rounds;
        (void)co_await base::detail::race<base::Cancelled>(response->body.read_some(), stop.wait());
      }
      ++rounds;
    }
    co_return rounds;
  }());
  EXPECT_EQ(ended, kRounds);

  // The client is still whole: a new request on it is answered.
  FakeHttpServer plain([](FakeExchange& ex) -> asio::awaitable<void> { co_await ex.respond(200, "fine"); });
  auto answer = get(client, plain.url("/"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "fine");
}

}  // namespace
}  // namespace corvanel::net
