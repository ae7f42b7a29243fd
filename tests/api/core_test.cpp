#include "api/core.h"

#include "api/host_channel.h"
#include "app/sessions/records.h"
#include "base/async/timeout.h"
#include "store/attachments/record.h"
#include "store/session/store.h"
#include "support/log_capture.h"
#include "support/patterns.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The status line of a GET to the core, or the connection error's text.
std::string first_line_of_get(const tcp::endpoint& at, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(at, ec);
  if (ec) return "connect: " + ec.message();
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply.substr(0, reply.find("\r\n"));
}

asio::awaitable<void> wait_on(base::CancelSignal signal) { co_await signal.wait(); }

// Blocks until `signal` fires (true) or a generous guard passes (false).
bool fired(base::Runtime& rt, const base::CancelSignal& signal) {
  return base::spawn_task(rt.executor(), wait_on(signal), "wait").join_blocking_for(20s).has_value();
}

class Recorder {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  WindDownStep step(std::string name, base::CancelSignal hold = cancelled()) {
    return [this, name, hold]() -> asio::awaitable<void> {
      add(name + " started");
      co_await hold.wait();
      add(name + " done");
    };
  }
  static base::CancelSignal cancelled() {
    base::CancelSignal s;
    s.cancel();
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(StartCore, ServesTheRouterOnLoopbackWithAFreshTokenUntilCancelled) {
  base::Runtime rt(2);
  testing::TempDir a, b;
  auto first = rt.block_on(start_core(core_config(a.path())));
  auto second = rt.block_on(start_core(core_config(b.path())));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value());

  EXPECT_TRUE(corvanel::testing::matches(first->token, "[0-9a-f]{64}"));
  EXPECT_NE(first->token, second->token);
  EXPECT_EQ(first->state->launch_token, first->token);
  EXPECT_EQ(first->addr.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(first->addr.port(), 0);
  EXPECT_NE(first->addr.port(), second->addr.port());
  EXPECT_THAT(first_line_of_get(first->addr, "/api/unknown-route"), ::testing::StartsWith("HTTP/1.1 "));

  auto addr = first->addr;
  first->cancel.cancel();
  EXPECT_TRUE(rt.block_on(wait_for_api_server(std::move(*first))));
  EXPECT_THAT(first_line_of_get(addr, "/"), ::testing::StartsWith("connect: "));

  second->cancel.cancel();
  EXPECT_TRUE(rt.block_on(wait_for_api_server(std::move(*second))));
}

TEST(StartCore, WaitingWithoutCancellingGivesUpAfterFiveSecondsAndLeavesTheServerRunning) {
  base::Runtime rt(2);
  testing::TempDir dir;
  auto core = rt.block_on(start_core(core_config(dir.path())));
  ASSERT_TRUE(core.has_value());
  auto server = core->server;
  auto cancel = core->cancel;
  auto addr = core->addr;

  base::ManualClock clock;
  std::optional<bool> answer;
  auto waiter = base::spawn_task(
      rt.executor(),
      [](RunningCore core, const base::Clock& clock, std::optional<bool>* answer) -> asio::awaitable<void> {
        *answer = co_await wait_for_api_server(std::move(core), clock);
      }(std::move(*core), clock, &answer),
      "waiter");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4s);
  EXPECT_FALSE(waiter.finished());
  clock.advance(1s);
  ASSERT_TRUE(waiter.join_blocking_for(20s).has_value());
  EXPECT_EQ(answer, false);
  EXPECT_FALSE(server.finished());
  EXPECT_THAT(first_line_of_get(addr, "/api/unknown-route"), ::testing::StartsWith("HTTP/1.1 "));

  cancel.cancel();
  EXPECT_TRUE(server.join_blocking_for(20s).has_value());
}

TEST(StartCore, ABindFailureIsAnErrorAndStartsNothing) {
  base::Runtime rt(1);
  testing::TempDir dir;
  {  // a first start sets up what the runtime makes on first use (its reactor)
    auto warm = rt.block_on(start_core(core_config(dir.path())));
    ASSERT_TRUE(warm.has_value());
    warm->cancel.cancel();
    ASSERT_TRUE(rt.block_on(wait_for_api_server(std::move(*warm))));
  }
  // No descriptor can be opened: the listener's socket is refused.
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  // The limit is lifted inside the task, before its result travels back: the sanitizers' own
  // memory checks need a descriptor, and without one they report valid objects as broken.
  auto start_with_no_descriptors = [&]() -> boost::asio::awaitable<std::expected<RunningCore, CoreStartError>> {
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) throw std::runtime_error("setrlimit");
    auto started = co_await start_core(core_config(dir.path()));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    co_return started;
  };
  auto core = rt.block_on(start_with_no_descriptors());

  ASSERT_FALSE(core.has_value());
  EXPECT_EQ(core.error().message, "could not bind the loopback listener: Too many open files");
}

// The status line and body of one request to the core, with its launch token.
std::pair<std::string, std::string> exchange(const tcp::endpoint& at, const std::string& token,
                                             const std::string& method, const std::string& target,
                                             const std::string& body = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(at, ec);
  if (ec) return {"connect: " + ec.message(), {}};
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request), ec);
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  const std::size_t head_end = reply.find("\r\n\r\n");
  return {reply.substr(0, reply.find("\r\n")), head_end == std::string::npos ? "" : reply.substr(head_end + 4)};
}

// Every regular file under the folder that holds `text`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) found.push_back(entry.path().filename().string());
  }
  return found;
}

TEST(StartCore, TheStartRemovesWhatUnfinishedWritesLeftSoADeletedKeyLeavesNoCopy) {
  base::Runtime rt(2);
  testing::TempDir dir;
  const std::string key = "sk-ant-left-behind-0123456789";
  {
    auto core = rt.block_on(start_core(core_config(dir.path())));
    ASSERT_TRUE(core.has_value());
    const auto put = exchange(core->addr, core->token, "PUT", "/api/keys/ANTHROPIC_API_KEY",
                              R"({"value":")" + key + R"("})");
    EXPECT_THAT(put.first, HasSubstr(" 200 ")) << put.second;
    core->cancel.cancel();
    ASSERT_TRUE(rt.block_on(wait_for_api_server(std::move(*core))));
  }
  // What crashes left in the middle of writes: a copy of the keys beside auth.json, and
  // temporaries of a chat, a cram sheet and the map. A file of a near name is the learner's.
  const std::string temp_digits = ".5f3a9c0b1d2e4f60.tmp";
  const fs::path leftovers[] = {dir / (".auth.json" + temp_digits), dir / "chats" / (".chat_1.json" + temp_digits),
                                dir / "cram" / (".cram_1.json" + temp_digits),
                                dir / "graph" / (".nodes.jsonl" + temp_digits)};
  for (const fs::path& leftover : leftovers) {
    fs::create_directories(leftover.parent_path());
    std::ofstream(leftover) << R"({"ANTHROPIC_API_KEY":")" << key << R"("})";
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - 1h);  // left by an earlier run
  }
  const fs::path near = dir / ".auth.json.backup.tmp";
  std::ofstream(near) << "mine";

  auto core = rt.block_on(start_core(core_config(dir.path())));
  ASSERT_TRUE(core.has_value());
  const auto removed = exchange(core->addr, core->token, "DELETE", "/api/keys/ANTHROPIC_API_KEY");
  EXPECT_THAT(removed.first, HasSubstr(" 200 ")) << removed.second;
  core->cancel.cancel();
  ASSERT_TRUE(rt.block_on(wait_for_api_server(std::move(*core))));

  for (const fs::path& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
  EXPECT_EQ(files_holding(dir.path(), key), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(near));
}

TEST(StartCore, AStartWithTheChatsFolderMissingKeepsEveryAttachment) {
  base::Runtime rt(2);
  testing::TempDir dir;
  {
    store::session::ChatStore chats(dir.path());
    auto session = app::new_session_record("chat_1", "T", "2026-01-01T00:00:00.000Z");
    store::attachments::AttachmentRecord record;
    record.id = "att_1";
    record.name = "a.txt";
    record.path = "att_1/a.txt";
    record.size = 3;
    session.attachments.items.push_back(record);
    ASSERT_TRUE(chats.save_session(session));
  }
  const fs::path copy = dir / "attachments" / "chat_1" / "att_1" / "a.txt";
  fs::create_directories(copy.parent_path());
  std::ofstream(copy) << "aaa";
  // A restore or a sync that has not brought the chats back yet.
  fs::rename(dir / "chats", dir / "chats-elsewhere");

  auto core = rt.block_on(start_core(core_config(dir.path())));
  ASSERT_TRUE(core.has_value());
  core->cancel.cancel();
  ASSERT_TRUE(rt.block_on(wait_for_api_server(std::move(*core))));
  EXPECT_TRUE(fs::exists(copy));
}

// The desktop starts the remote listener its record asks for. A device that asks it as soon
// as it answers must find the start's tidy done: an upload acknowledged before the sweep had
// read its chat's record would otherwise lose its copy to the sweep.
TEST(StartCore, TheAutostartedRemoteListenerAnswersOnlyOnceTheStartHasTidied) {
  base::Runtime rt(2);
  testing::TempDir dir;
  const std::uint16_t port = testing::free_loopback_port();
  std::ofstream(dir / "remote-listener.json")
      << R"({"host":"127.0.0.1","port":)" << port << R"(,"autostart":true})";
  // Copies no record names, as a crash between an action's commit and its save leaves them:
  // the sweep removes them, one chat after another.
  constexpr int kChats = 200;
  std::vector<fs::path> orphans;
  {
    store::session::ChatStore chats(dir.path());
    for (int i = 0; i < kChats; ++i) {
      const std::string id = "chat_" + std::to_string(i);
      ASSERT_TRUE(chats.save_session(app::new_session_record(id, "T", "2026-01-01T00:00:00.000Z")));
      orphans.push_back(dir / "attachments" / id / "att_orphan" / "a.txt");
      fs::create_directories(orphans.back().parent_path());
      std::ofstream(orphans.back()) << "a";
    }
  }
  // Asks the remote listener from before the start until it answers, and counts at once what
  // the tidy has yet to remove.
  std::atomic<int> left_when_served{-1};
  std::string first_answer;
  std::thread device([&] {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      std::string line = first_line_of_get(at, "/api/remote/hello");
      if (line.starts_with("HTTP/1.1 ")) {
        int left = 0;
        for (const fs::path& orphan : orphans) left += fs::exists(orphan) ? 1 : 0;
        left_when_served = left;
        first_answer = std::move(line);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  CoreConfig config = core_config(dir.path());
  config.remote_autostart = true;
  auto core = rt.block_on(start_core(std::move(config)));
  device.join();
  ASSERT_TRUE(core.has_value());
  EXPECT_THAT(first_answer, HasSubstr(" 200 "));
  EXPECT_EQ(left_when_served.load(), 0);
  for (const fs::path& orphan : orphans) EXPECT_FALSE(fs::exists(orphan)) << orphan;
  core->cancel.cancel();
  ASSERT_TRUE(rt.block_on(wait_for_api_server(std::move(*core))));
}

TEST(ShutdownServices, WaitsForTheCancellationThenStopsEachServiceAfterTheOneBefore) {
  base::Runtime rt(2);
  Recorder recorder;
  base::CancelSignal cancel, release_pool;
  auto task = base::spawn_task(rt.executor(),
                               shutdown_services(cancel, {recorder.step("pool", release_pool), recorder.step("kb"),
                                                          recorder.step("remote")}),
                               "wind-down");
  EXPECT_FALSE(task.join_blocking_for(50ms).has_value());
  EXPECT_TRUE(recorder.seen().empty());

  cancel.cancel();
  EXPECT_FALSE(task.join_blocking_for(50ms).has_value());
  EXPECT_EQ(recorder.seen(), std::vector<std::string>{"pool started"});

  release_pool.cancel();
  ASSERT_TRUE(task.join_blocking_for(20s).has_value());
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"pool started", "pool done", "kb started", "kb done",
                                                       "remote started", "remote done"}));
}

TEST(ShutdownServices, AServiceThatNeverStopsIsAbandonedAfterItsLimit) {
  base::Runtime rt(2);
  base::ManualClock clock;
  Recorder recorder;
  base::CancelSignal cancel, never;
  auto task = base::spawn_task(
      rt.executor(),
      shutdown_services(cancel, {bounded_step(recorder.step("pool", never), kServiceStopLimit, clock),
                                 recorder.step("kb")}),
      "wind-down");
  cancel.cancel();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kServiceStopLimit - 1ms);
  EXPECT_FALSE(task.join_blocking_for(50ms).has_value());
  clock.advance(1ms);
  ASSERT_TRUE(task.join_blocking_for(20s).has_value());
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"pool started", "kb started", "kb done"}));
}

TEST(ShutdownServices, AFailingServiceDoesNotKeepTheNextOnesRunning) {
  base::Runtime rt(2);
  testing::LogCapture logs;
  Recorder recorder;
  base::CancelSignal cancel;
  WindDownStep failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("stuck");
    co_return;
  };
  cancel.cancel();
  auto task = base::spawn_task(rt.executor(), shutdown_services(cancel, {failing, recorder.step("remote")}), "w");
  ASSERT_TRUE(task.join_blocking_for(20s).value_or(false));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"remote started", "remote done"}));
  EXPECT_THAT(logs.text(), HasSubstr("corvanel_api error a service failed to stop error=stuck"));
}

TEST(CoreWindDown, SettlesTurnsStopsThePoolTheKnowledgeBaseServerAndTheRemoteListenerAtOnceWhenNoneRuns) {
  base::Runtime rt(2);
  testing::TempDir dir;
  auto steps = core_wind_down(new_app_state(core_config(dir.path()), std::string(64, 'a')));
  EXPECT_EQ(steps.size(), 4u);
  base::CancelSignal cancel;
  cancel.cancel();
  auto task = base::spawn_task(rt.executor(), shutdown_services(cancel, std::move(steps)), "wind-down");
  EXPECT_TRUE(task.join_blocking_for(20s).value_or(false));
}

TEST(RunApiServer, EndsOnlyWhenTheServerHasDrainedAndTheWindDownIsDone) {
  base::Runtime rt(2);
  testing::LogCapture logs;
  Recorder recorder;
  base::CancelSignal cancel, drained, hold_remote;
  ServeBranch serve = [drained](base::CancelSignal stop) -> asio::awaitable<void> {
    co_await stop.wait();
    co_await drained.wait();
  };
  auto task = base::spawn_task(
      rt.executor(), run_api_server(serve, cancel, cancel, {recorder.step("remote", hold_remote)}), "api server");
  EXPECT_FALSE(task.join_blocking_for(50ms).has_value());
  EXPECT_TRUE(recorder.seen().empty());

  cancel.cancel();
  hold_remote.cancel();
  EXPECT_FALSE(task.join_blocking_for(50ms).has_value());  // the server has not drained yet
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"remote started", "remote done"}));

  drained.cancel();
  EXPECT_TRUE(task.join_blocking_for(20s).value_or(false));
  EXPECT_EQ(logs.text(), "");
}

TEST(RunApiServer, AServerThatFailsIsLoggedAtOnceAndCancelsTheCore) {
  base::Runtime rt(2);
  testing::LogCapture logs;
  Recorder recorder;
  base::CancelSignal cancel, hold_pool;
  ServeBranch serve = [](base::CancelSignal) -> asio::awaitable<void> {
    throw std::runtime_error("accept loop broke");
    co_return;
  };
  auto task = base::spawn_task(rt.executor(),
                               run_api_server(serve, cancel, cancel, {recorder.step("pool", hold_pool)}), "api server");
  ASSERT_TRUE(fired(rt, cancel));
  EXPECT_THAT(logs.text(), HasSubstr("corvanel_api error API server exited with an error error=\"accept loop broke\""));
  EXPECT_FALSE(task.finished());  // still winding down

  hold_pool.cancel();
  EXPECT_TRUE(task.join_blocking_for(20s).value_or(false));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"pool started", "pool done"}));
}

TEST(RunApiServer, AServerThatStopsByItselfBeforeTheCancellationCountsAsFailed) {
  base::Runtime rt(2);
  testing::LogCapture logs;
  base::CancelSignal cancel;
  ServeBranch serve = [](base::CancelSignal) -> asio::awaitable<void> { co_return; };
  auto task = base::spawn_task(rt.executor(), run_api_server(serve, cancel, cancel, {}), "api server");
  EXPECT_TRUE(task.join_blocking_for(20s).value_or(false));
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_THAT(logs.text(), HasSubstr("corvanel_api error API server exited with an error error="));
}

TEST(HostChannel, BrowserActionsAreHandedToTheHostInOrderAndDroppedWhenItHasGone) {
  testing::TempDir dir;
  auto config = core_config(dir.path());
  auto [sender, receiver] = open_host_channel();
  config.host_channel = std::move(sender);
  auto state = new_app_state(std::move(config), std::string(64, 'a'));

  register_browser_action(*state, "chatgpt", "https://auth.example/first");
  register_browser_action(*state, "chatgpt", "https://auth.example/second");
  EXPECT_EQ(receiver.receive_blocking(), "https://auth.example/first");
  EXPECT_EQ(receiver.receive_blocking(), "https://auth.example/second");

  receiver = HostChannelReceiver();  // the host's end goes
  auto id = register_browser_action(*state, "chatgpt", "https://auth.example/third");
  EXPECT_EQ(take_browser_action(*state, id), "https://auth.example/third");
}

TEST(BrowserActions, IdsAreUnguessableRandomTokens) {
  testing::TempDir dir;
  auto state = new_app_state(core_config(dir.path()), std::string(64, 'a'));
  const auto first = register_browser_action(*state, "chatgpt", "https://auth.example/a");
  const auto second = register_browser_action(*state, "chatgpt", "https://auth.example/b");
  const std::string shape = "act_[0-9a-f]{64}";
  EXPECT_TRUE(corvanel::testing::matches(first, shape)) << first;
  EXPECT_TRUE(corvanel::testing::matches(second, shape)) << second;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace corvanel::api
