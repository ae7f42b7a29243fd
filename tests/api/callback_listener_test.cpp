/*
 * Drives a loopback HTTP callback listener over real TCP connections and checks which request
 * heads it answers, which it drops unanswered and what ends its accept loop. In the fixture a
 * blocking client sends a head, and a task on the runtime hands the complete head to a respond
 * function that records it and returns a fixed answer. Time limits run on a manual clock, so tests
 * wait for a task to sleep before moving time forward. Two tests work without the fixture: one
 * follows sign-in addresses to the host, the pending actions and the event stream, the other runs
 * a whole callback server.
 */
#include "api/remote/callback_listener.h"
#include "providers/chatgpt/sign_in_callback.h"

#include "api/core_config.h"
#include "api/state.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::api::remote {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Tests compare everything read until the close with this text, so a second answer or a stray byte
// on the connection fails them too.
constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

// A blocking client on the test thread. Reads give up after 10 seconds so that a broken
// listener fails the test instead of hanging it.
class Peer {
 public:
  // The connect overload without an error code throws when the port refuses, which the test of the
  // dropped handle relies on. Without no_delay, small writes could be merged before they leave,
  // and the byte-by-byte test would no longer send separate pieces.
  explicit Peer(const tcp::endpoint& endpoint) {
    socket_.connect(endpoint);
    socket_.set_option(tcp::no_delay(true));
    timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(std::string_view bytes) {
    boost::system::error_code ec;  // a peer that already closed makes this fail; reads tell
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  void close() { socket_.close(); }

  // Everything the listener sends until it closes (or resets) the connection.
  std::string read_to_end() {
    std::string got;
    std::array<char, 4096> chunk;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      // On an error n is 0, so nothing is added. A close and a reset both end the loop with what
      // came before, and an empty result therefore means no answer.
      got.append(chunk.data(), n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ADD_FAILURE() << "the listener neither answered nor closed within 10 seconds";
      }
      if (ec) return got;
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
};

class CallbackListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(rt_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 lets the system pick a free port. It has to be read here, since the acceptor is moved
    // into the accept loop below.
    endpoint_ = acceptor.local_endpoint();
    CallbackOptions options;
    // Runs on the runtime's threads while the test thread reads the list, hence the mutex here and
    // the copy that requests() returns.
    options.respond = [this](std::string request, const CallbackStateRef& state) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(state, state_);
      requests_.push_back(std::move(request));
      return std::string(kAnswer);
    };
    options.clock = &clock_;
    accept_task_ = base::spawn_task(rt_.executor(), run_callback_accept_loop(std::move(acceptor), state_, options),
                                    "callback accept loop");
    // The fixture keeps its own handle to the accept task, so that a test can still join it after
    // dropping the listener.
    listener_.emplace("http://127.0.0.1:" + std::to_string(endpoint_.port()) + "/auth/callback", state_,
                      accept_task_);
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until `n` connection tasks are reading a head (each sleeps on the head time limit).
  void wait_for_readers(std::size_t n) { ASSERT_TRUE(clock_.wait_for_sleepers(n)); }

  // What the tasks use is declared first, so that it outlives the runtime.
  base::ManualClock clock_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Only the first end of the channel is kept. No outcome is expected in the fixture, because
  // respond just records the request.
  CallbackStateRef state_ = std::make_shared<providers::chatgpt::CallbackState>(
      "s", "127.0.0.1:1", base::channel<providers::chatgpt::CallbackOutcome>(1).first);
  base::Runtime rt_{2};
  tcp::endpoint endpoint_;
  base::TaskHandle accept_task_;
  std::optional<CallbackListener> listener_;
};

TEST_F(CallbackListenerTest, AnswersAHeadEndingInEitherBlankLine) {
  struct Case {
    std::string name, sent, request;
  } cases[] = {
      {"crlf", "GET /auth/callback?code=a HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /auth/callback?code=a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"lf only", "GET /auth/callback?code=b HTTP/1.1\nHost: x\n\n", "GET /auth/callback?code=b HTTP/1.1\nHost: x\n\n"},
      {"invalid utf-8", "GET /?q=\xff\xfe HTTP/1.1\r\n\r\n", "GET /?q=\xEF\xBF\xBD\xEF\xBF\xBD HTTP/1.1\r\n\r\n"},
  };
  // In the last case each of the two invalid bytes, FF and FE, reaches respond as its own
  // replacement character, EF BF BD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(endpoint_);
    peer.send(c.sent);
    EXPECT_EQ(peer.read_to_end(), kAnswer);
    ASSERT_FALSE(requests().empty());
    // Respond has run before the answer arrives, so once read_to_end returns, the newest entry
    // belongs to this connection.
    EXPECT_EQ(requests().back(), c.request);
  }
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(CallbackListenerTest, AnswersAHeadSentOneByteAtATime) {
  // The blank line itself arrives in pieces here, so its end must be found across reads, in both
  // the CRLF and the bare LF form.
  for (const std::string head : {"GET /auth/callback?code=c HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\n\n"}) {
    SCOPED_TRACE(head);
    Peer peer(endpoint_);
    for (char byte : head) peer.send(std::string(1, byte));
    EXPECT_EQ(peer.read_to_end(), kAnswer);
    EXPECT_EQ(requests().back(), head);
  }
}

TEST_F(CallbackListenerTest, SixteenKilobytesAreAllowedButTwentyThousandBytesGoUnanswered) {
  {
    Peer peer(endpoint_);
    // "GET /" is 5 bytes, and the filler brings the head to the limit. The two newlines that
    // follow go beyond it, yet the request is still answered.
    peer.send("GET /" + std::string(kCallbackRequestLimit - 5, 'a'));  // exactly the limit
    peer.send("\n\n");
    EXPECT_EQ(peer.read_to_end(), kAnswer);
  }
  {
    Peer peer(endpoint_);
    peer.send(std::string(20000, 'a'));
    EXPECT_EQ(peer.read_to_end(), "");
  }
  // The oversized head was dropped before respond saw it.
  EXPECT_EQ(requests().size(), 1u);
  // The loop goes on accepting.
  Peer peer(endpoint_);
  peer.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(peer.read_to_end(), kAnswer);
}

TEST_F(CallbackListenerTest, AClientThatClosesAtOnceLeavesTheLoopRunning) {
  Peer quitter(endpoint_);
  quitter.close();
  Peer early(endpoint_);
  early.send("GET / HTTP/1.1\r\n");  // closes before the blank line
  early.close();
  Peer peer(endpoint_);
  peer.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(peer.read_to_end(), kAnswer);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(accept_task_.finished());
}

TEST_F(CallbackListenerTest, DroppingTheHandleRefusesNewConnectionsButAnswersTheOneInProgress) {
  Peer in_progress(endpoint_);
  in_progress.send("GET /auth/callback?code=d HTTP/1.1\r\n");
  // The connection must be accepted and being read before the handle goes, or it could be refused
  // along with the new ones.
  wait_for_readers(1);

  listener_.reset();
  // Joining waits for the accept loop to end, so the refusal checked next does not depend on
  // timing.
  rt_.block_on(accept_task_.join());
  EXPECT_THROW(Peer{endpoint_}, boost::system::system_error);

  in_progress.send("\r\n");
  EXPECT_EQ(in_progress.read_to_end(), kAnswer);
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /auth/callback?code=d HTTP/1.1\r\n\r\n"});
}

TEST_F(CallbackListenerTest, AHeadNotCompleteWithinTheTimeLimitGoesUnanswered) {
  EXPECT_EQ(CallbackOptions{}.head_time_limit, 10s);
  {
    Peer slow(endpoint_);
    slow.send("GET / HTTP/1.1\r\n");
    wait_for_readers(1);
    // One millisecond short of the limit the head may still be completed. The wait above ensures
    // that the limit is already running, since time moved before the sleep began would not count
    // towards it.
    clock_.advance(kCallbackHeadTimeLimit - 1ms);
    slow.send("\r\n");
    EXPECT_EQ(slow.read_to_end(), kAnswer);
  }
  Peer silent(endpoint_);
  silent.send("GET / HTTP/1.1\r\n");
  wait_for_readers(1);
  clock_.advance(kCallbackHeadTimeLimit);
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_EQ(requests().size(), 1u);
}

TEST(MarkChatgptChanged, EachCallRegistersAnActionAndPublishesTheChange) {
  testing::TempDir dir;
  auto [to_host, host] = base::unbounded_channel<std::string>();
  CoreConfig config = core_config(dir.path());
  config.host_channel = to_host;
  auto state = new_app_state(std::move(config), "t");
  // Subscribed before the two calls, so that both changes reach this receiver.
  auto events = state->services.events.subscribe();

  mark_chatgpt_changed(*state, "https://auth.example/a");
  mark_chatgpt_changed(*state, "https://auth.example/b");

  EXPECT_EQ(host.receive_blocking(), "https://auth.example/a");
  EXPECT_EQ(host.receive_blocking(), "https://auth.example/b");
  // Taking an action removes it, which ends the loop once none is left. The set makes the check
  // independent of the order in which actions are found.
  std::set<std::string> taken;
  while (auto id = find_browser_action(*state, "chatgpt")) taken.insert(take_browser_action(*state, *id).value());
  EXPECT_EQ(taken, (std::set<std::string>{"https://auth.example/a", "https://auth.example/b"}));

  base::Runtime rt(1);
  for (int i = 0; i < 2; ++i) {
    auto event = rt.block_on(events.receive());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(app::event_name(*event), "subscriptions-changed");
  }
}

TEST(ChatGptCallbackServer, TheFirstGenuineCallbackReachesTheWaitingSignIn) {
  base::Runtime rt(2);
  auto server = open_chatgpt_callback_server(rt.executor(), "state-1");
  ASSERT_TRUE(server) << server.error();
  const std::string& uri = server->redirect_uri;
  ASSERT_TRUE(uri.starts_with("http://127.0.0.1:") && uri.ends_with("/auth/callback")) << uri;
  const std::string port = uri.substr(17, uri.size() - 17 - 14);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n\r\n";

  // A callback with another state gets a 400 and must not use up the outcome: the one received
  // below carries the code of the second request.
  Peer wrong_state(endpoint);
  wrong_state.send("GET /auth/callback?code=c&state=other HTTP/1.1\r\n" + host);
  EXPECT_TRUE(wrong_state.read_to_end().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  Peer genuine(endpoint);
  genuine.send("GET /auth/callback?code=abc&state=state-1 HTTP/1.1\r\n" + host);
  EXPECT_TRUE(genuine.read_to_end().starts_with("HTTP/1.1 200 OK\r\n"));
  auto outcome = rt.block_on(server->outcome.receive());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, "abc");
  EXPECT_EQ(outcome->error, std::nullopt);

  { CallbackServer released = std::move(*server); }  // the sign-in stopped waiting: nothing listens any more
  // Nothing here can be joined to learn when the port closes, so the test probes up to 100 times
  // with 10 ms pauses, about a second in all.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    boost::system::error_code ec;
    asio::io_context io;
    tcp::socket probe(io);
    probe.connect(endpoint, ec);
    refused = bool(ec);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace corvanel::api::remote
