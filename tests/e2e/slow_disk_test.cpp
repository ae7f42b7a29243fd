// A slow disk (an SD card, a spinning disk, a network folder): every flush under the data folder
// waits 50 ms (support/flush_faults.h). While several clients save one chat over and over, the
// other chats and the chat list must not wait for those flushes: reads answer at once, and
// another chat's saves take what they take with nothing else running.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/flush_faults.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::e2e {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kFlushDelayMs = 50;
constexpr int kSavers = 4;
constexpr int kRounds = 7;

class SlowDisk : public ServedChat {
 protected:
  void SetUp() override {
    // Flushes are slowed only while the switch exists: the setup runs at full speed.
    server_env = testing::flush_fault_env({.delay_ms = kFlushDelayMs, .under = data, .while_present = slow_switch});
    ServedChat::SetUp();
  }

  void slow_down() { testing::write_file(slow_switch, ""); }

  std::string new_chat() {
    auto created = call("POST", "/api/chats", Json::object());
    EXPECT_EQ(created.status, 200) << created.body;
    return Json::parse(created.body)["id"].get<std::string>();
  }

  HttpResponse rename(const std::string& id, const std::string& title) {
    return call("PUT", "/api/chats/" + id, Json{{"title", title}});
  }

  // The median of `rounds` timings of `request`, each of which must answer `status`.
  double median_ms(const std::function<HttpResponse()>& request, int status = 200, int rounds = kRounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const HttpResponse answer = request();
      times.push_back(Millis(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(answer.status, status) << answer.body;
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
  }

  // One message into the fixture's chat, timed to its answer; the turn is then followed to its
  // end, so that the next message finds no turn running.
  double timed_message(int n) {
    model.push(reply({"noted"}));
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse sent = send_text("message " + std::to_string(n));
    const double ms = Millis(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_TRUE(reply_once_the_turn_ends());
    return ms;
  }
  double median_message_ms() {
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) times.push_back(timed_message(i));
    std::ranges::sort(times);
    return times[times.size() / 2];
  }

  std::filesystem::path slow_switch = dir.path() / "slow-flushes";
};

TEST_F(SlowDisk, OneChatsSavesHoldUpNoOtherChatNorTheList) {
  ASSERT_TRUE(std::filesystem::exists(testing::flush_faults_library()))
      << "the flush fault library is built with the tests; run them under CTest";
  const std::string busy = new_chat();
  const std::string& quiet = chat_id;
  // The quiet chat's first turn, and what follows a first turn (its title, its subject), are
  // over before anything is timed.
  ASSERT_EQ(rename(quiet, "Quiet").status, 200);
  timed_message(-1);
  std::this_thread::sleep_for(1s);
  slow_down();

  const double rename_idle = median_ms([&] { return rename(quiet, "Quiet, idle"); });
  const double message_idle = median_message_ms();
  // The slowing works: a save waits for at least its file's flush and its folder's.
  ASSERT_GE(rename_idle, 2 * kFlushDelayMs);

  std::atomic<bool> stop{false};
  std::atomic<int> saved{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        HttpRequest request = device_request("PUT", "/api/chats/" + busy, token,
                                             Json{{"title", "busy " + std::to_string(i) + "." + std::to_string(n)}}.dump());
        request.headers.emplace_back("Content-Type", "application/json");
        if (auto answer = http_request(core_port(), request, 30s); answer && answer->status == 200) ++saved;
      }
    });
  }
  // The savers have the busy chat's flushes queued before anything is timed.
  std::this_thread::sleep_for(300ms);

  const double list_busy = median_ms([&] { return call("GET", "/api/chats"); });
  const double read_busy = median_ms([&] { return call("GET", "/api/chats/" + quiet); });
  const double rename_busy = median_ms([&] { return rename(quiet, "Quiet, busy"); });
  const double message_busy = median_message_ms();
  const int saves_meanwhile = saved.load();

  stop = true;
  for (auto& saver : savers) saver.join();

  std::printf("medians (ms): list %.1f, read %.1f, rename %.1f (idle %.1f), message %.1f (idle %.1f); %d saves meanwhile\n",
              list_busy, read_busy, rename_busy, rename_idle, message_busy, message_idle, saves_meanwhile);
  EXPECT_GT(saves_meanwhile, 0) << "the busy chat was not saved while the quiet one was timed";
  EXPECT_LT(list_busy, 25) << "GET /api/chats waited for another chat's flushes";
  EXPECT_LT(read_busy, 25) << "GET of a chat waited for another chat's flushes";
  EXPECT_LE(rename_busy, 2 * rename_idle) << "idle: " << rename_idle << " ms";
  EXPECT_LE(message_busy, 2 * message_idle) << "idle: " << message_idle << " ms";
  EXPECT_EQ(Json::parse(call("GET", "/api/chats/" + quiet).body)["title"], "Quiet, busy");
}

}  // namespace
}  // namespace corvanel::e2e
