// GET /api/bookmarks' own work over 500 sessions of 40 messages (about 60 KB each), each with
// two bookmarks and two highlights: every session read and its bookmarks gathered and sorted.
// Goal: under 100 ms.
#include "app/sessions/annotations.h"
#include "base/ids.h"
#include "sample_chat.h"
#include "store/session/store.h"
#include "timing.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace {

using namespace corvanel;
namespace fs = std::filesystem;

constexpr std::size_t kSessions = 500;
constexpr std::size_t kMessages = 40;

void write_fixture(const store::session::ChatStore& chats) {
  std::mt19937 rng(11);
  auto record = bench::sample_teaching_chat(kMessages, rng);
  for (std::size_t s = 0; s < kSessions; ++s) {
    record.id = "chat_bench_" + std::to_string(s);
    record.title = "Session " + std::to_string(s);
    record.annotations.items.clear();
    for (std::size_t a = 0; a < 4; ++a) {
      store::session::Annotation annotation;
      annotation.id = "ann_" + std::to_string(s) + "_" + std::to_string(a);
      annotation.kind = a % 2 == 0 ? store::session::AnnotationKind::bookmark : store::session::AnnotationKind::highlight;
      if (a % 2 == 1) annotation.color = store::session::HighlightColor::key;
      annotation.anchor.message_id = "msg_u0";
      annotation.anchor.quote = "light";
      annotation.created_at = "2026-01-0" + std::to_string(1 + (s + a) % 9) + "T00:00:00.000Z";
      record.annotations.items.push_back(annotation);
    }
    if (!chats.save_session(record)) std::abort();
  }
}

}  // namespace

int main() {
  const fs::path data = fs::temp_directory_path() / ("corvanel_bookmarks_bench_" + std::to_string(::getpid()));
  store::session::ChatStore chats(data);
  write_fixture(chats);
  std::size_t rows = 0;
  const double seconds = bench::seconds_per_call([&] {
    auto listed = app::list_bookmarks(chats);
    if (!listed) std::abort();
    rows = (*listed)["bookmarks"].size();
  });
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(data / "chats")) bytes += entry.file_size();
  std::printf("GET /api/bookmarks over %zu sessions of %zu messages (%.1f MB): %zu rows in %.1f ms (goal < 100 ms)\n",
              kSessions, kMessages, static_cast<double>(bytes) / 1e6, rows, seconds * 1e3);
  std::error_code ignored;
  fs::remove_all(data, ignored);
  return 0;
}
