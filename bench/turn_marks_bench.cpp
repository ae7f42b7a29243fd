// What the start pays to find the turns a stop cut off, on a data folder of many chats: the
// marks of the turns' starts (one listing of the chats folder, then only the marked chats read
// whole), against what a sign kept inside the records would cost (every chat's tail read,
// which parses its whole file). 2,000 chats of 120 messages (about 110 KB each), three marked;
// and what a turn pays for its mark.
#include "store/session/record_json.h"
#include "store/session/store.h"

#include "sample_chat.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace {

using namespace corvanel;
using namespace corvanel::store::session;

constexpr int kChats = 2000;
constexpr std::size_t kMessages = 120;

}  // namespace

int main() {
  std::mt19937 rng(11);
  const auto dir = std::filesystem::temp_directory_path() / "corvanel_turn_marks_bench";
  std::filesystem::remove_all(dir);
  ChatStore chats(dir);
  SessionRecord chat = bench::sample_teaching_chat(kMessages, rng);
  std::uintmax_t bytes = 0;
  for (int i = 0; i < kChats; ++i) {
    chat.id = "chat_" + std::to_string(i);
    (void)chats.save_session(chat);
    bytes += std::filesystem::file_size(dir / "chats" / (chat.id + ".json"));
  }
  for (int i : {7, 700, 1400}) (void)chats.mark_turn_started("chat_" + std::to_string(i), "msg_u29");
  std::printf("%d chats, %.1f MB\n", kChats, static_cast<double>(bytes) / 1e6);

  // What the start does: the marks, then each marked chat read whole.
  const double marks_s = bench::best_of(5, [&] {
    auto marks = chats.turn_marks_left().value();
    for (const auto& mark : marks) benchmark::DoNotOptimize(chats.load_session(mark.chat_id));
  });
  // What a sign inside each record would make it do.
  const std::vector<std::string> ids = chats.list_session_ids().value();
  const double tails_s = bench::best_of(3, [&] {
    for (const std::string& id : ids) benchmark::DoNotOptimize(chats.load_session_tail(id));
  });
  // What each turn pays: the mark written with the input, removed after the reply's save.
  const double mark_s = bench::seconds_per_call([&] {
    (void)chats.mark_turn_started("chat_1", "msg_u29");
    chats.clear_turn_mark("chat_1");
  });
  std::printf("a turn's mark written and removed %9.3f us\n", mark_s * 1e6);
  std::printf("marks listed, marked chats read  %9.3f ms\n", marks_s * 1e3);
  std::printf("every chat's tail read           %9.3f ms\n", tails_s * 1e3);
  std::filesystem::remove_all(dir);
}
