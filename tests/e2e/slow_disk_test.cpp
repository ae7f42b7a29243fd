// A slow disk (an SD card, a spinning disk, a network folder): every flush under the data folder
// waits 50 ms (support/flush_faults.h). While several clients save one chat over and over, or as
// many chats as the server has threads for file work, the other chats and the chat list must
// not wait for those flushes: reads answer at once, and another chat's saves take what they
// take with nothing else running.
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

double median(std::vector<double> times) {
  std::ranges::sort(times);
  return times[times.size() / 2];
}

class SlowDisk : public ServedChat {
 protected:
  void SetUp() override {
    // Flushes are slowed only while the switch exists: the setup runs at full speed.
    server_env = testing::flush_fault_env({.delay_ms = kFlushDelayMs, .under = data, .while_present = slow_switch});
    ServedChat::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(std::filesystem::exists(testing::flush_faults_library()))
        << "the flush fault library is built with the tests; run them under CTest";
  }

  void slow_down() { testing::write_file(slow_switch, ""); }

  std::string new_chat() {
    auto created = call("POST", "/api/chats", Json::object());
    EXPECT_EQ(created.status, 200) << created.body;
    return Json::parse(created.body)["id"].get<std::string>();
  }

  // How long `request` took to answer; it must answer 200.
  double timed(const std::function<HttpResponse()>& request) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse answer = request();
    const double ms = Millis(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answer.status, 200) << answer.body;
    return ms;
  }
  double timed_rename(const std::string& id, const std::string& title) {
    return timed([&] { return call("PUT", "/api/chats/" + id, Json{{"title", title}}); });
  }
  // One message into the fixture's chat, timed to its answer; the turn is then followed to its
  // end, so that the next message finds no turn running.
  double timed_message(const std::string& text) {
    model.push(reply({"noted"}));
    const double ms = timed([&] { return send_text(text); });
    EXPECT_TRUE(reply_once_the_turn_ends());
    return ms;
  }

  // Clients that rename the given chats over and over (client i the chat i modulo their count)
  // while running.
  class Savers {
   public:
    Savers(const SlowDisk& test, const std::vector<std::string>& chats) {
      for (int i = 0; i < kSavers; ++i) {
        threads_.emplace_back([this, &test, chat = chats[i % chats.size()], i] {
          for (int n = 0; !stop_; ++n) {
            if (!running_) {
              std::this_thread::sleep_for(1ms);
              continue;
            }
            ++in_flight_;
            const Json title{{"title", "busy " + std::to_string(i) + "." + std::to_string(n)}};
            HttpRequest request = device_request("PUT", "/api/chats/" + chat, test.token, title.dump());
            request.headers.emplace_back("Content-Type", "application/json");
            if (auto answer = http_request(test.core_port(), request, 30s); answer && answer->status == 200) ++saved_;
            --in_flight_;
          }
        });
      }
    }
    ~Savers() {
      stop_ = true;
      for (auto& thread : threads_) thread.join();
    }
    // Running, with their saves queued before anything is timed.
    void run() {
      running_ = true;
      std::this_thread::sleep_for(200ms);
    }
    // Paused once the saves sent have been answered.
    void pause() {
      running_ = false;
      while (in_flight_ > 0) std::this_thread::sleep_for(1ms);
    }
    int saved() const { return saved_; }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> in_flight_{0};
    std::atomic<int> saved_{0};
    std::vector<std::thread> threads_;
  };

  std::filesystem::path slow_switch = dir.path() / "slow-flushes";
};

TEST_F(SlowDisk, OneChatsSavesHoldUpNoOtherChatNorTheList) {
  const std::string busy = new_chat();
  const std::string& quiet = chat_id;
  // The quiet chat's first turn, and what follows a first turn (its title, its subject), are
  // over before anything is timed.
  timed_rename(quiet, "Quiet");
  timed_message("first");
  std::this_thread::sleep_for(1s);
  slow_down();

  // Round by round with the busy chat idle, then saved by every client, so that a change in the
  // machine's own disk load meanwhile weighs on both alike.
  Savers savers(*this, {busy});
  std::vector<double> rename_idle, message_idle, list_busy, read_busy, rename_busy, message_busy;
  for (int round = 0; round < kRounds; ++round) {
    rename_idle.push_back(timed_rename(quiet, "Quiet, idle"));
    message_idle.push_back(timed_message("idle " + std::to_string(round)));
    savers.run();
    list_busy.push_back(timed([&] { return call("GET", "/api/chats"); }));
    read_busy.push_back(timed([&] { return call("GET", "/api/chats/" + quiet); }));
    rename_busy.push_back(timed_rename(quiet, "Quiet, busy"));
    message_busy.push_back(timed_message("busy " + std::to_string(round)));
    savers.pause();
  }
  std::printf("medians (ms): list %.1f, read %.1f, rename %.1f (idle %.1f), message %.1f (idle %.1f); %d saves "
              "meanwhile\n",
              median(list_busy), median(read_busy), median(rename_busy), median(rename_idle), median(message_busy),
              median(message_idle), savers.saved());

  // The slowing works: a save waits for at least its file's flush and its folder's.
  EXPECT_GE(median(rename_idle), 2 * kFlushDelayMs);
  EXPECT_GT(savers.saved(), 0) << "the busy chat was not saved while the quiet one was timed";
  EXPECT_LT(median(list_busy), 25) << "GET /api/chats waited for another chat's flushes";
  EXPECT_LT(median(read_busy), 25) << "GET of a chat waited for another chat's flushes";
  EXPECT_LE(median(rename_busy), 2 * median(rename_idle));
  EXPECT_LE(median(message_busy), 2 * median(message_idle));
  EXPECT_EQ(Json::parse(call("GET", "/api/chats/" + quiet).body)["title"], "Quiet, busy");
}

// As many chats saved at once as the server has threads for file work: the reads still find one.
TEST_F(SlowDisk, SavesOfManyChatsAtOnceLeaveThreadsForReads) {
  std::vector<std::string> busy;
  for (int i = 0; i < kSavers; ++i) busy.push_back(new_chat());
  slow_down();

  Savers savers(*this, busy);
  savers.run();
  std::vector<double> list, read;
  for (int round = 0; round < kRounds; ++round) {
    list.push_back(timed([&] { return call("GET", "/api/chats"); }));
    read.push_back(timed([&] { return call("GET", "/api/chats/" + chat_id); }));
  }
  // A message while the writers' seats are taken waits for one as a task, then is stored once.
  timed_message("while the others save");
  savers.pause();
  int stored = 0;
  for (const Json& message : stored_messages()) {
    stored += message.value("role", "") == "user" && message.dump().find("while the others save") != std::string::npos;
  }
  EXPECT_EQ(stored, 1);
  std::printf("medians (ms): list %.1f, read %.1f; %d saves meanwhile\n", median(list), median(read), savers.saved());

  EXPECT_GT(savers.saved(), 0);
  EXPECT_LT(median(list), 25) << "GET /api/chats waited for other chats' flushes";
  EXPECT_LT(median(read), 25) << "GET of a chat waited for other chats' flushes";
}

}  // namespace
}  // namespace corvanel::e2e
