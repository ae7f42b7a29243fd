// GET /api/bookmarks over 500 sessions of 40 messages (about 40 KB each), each with two
// bookmarks and two highlights: its own work (every session read, its bookmarks gathered and
// sorted), and the whole request through the router (the blocking pool and the JSON answer).
// Goal: under 100 ms.
#include "api/router.h"
#include "api/state.h"
#include "app/sessions/annotations.h"
#include "base/async/runtime.h"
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

// One sample chat is built from a fixed seed and saved again under each new id, so sessions differ
// only in id, title and annotations.
void write_fixture(const store::session::ChatStore& chats) {
  std::mt19937 rng(11);
  auto record = bench::sample_teaching_chat(kMessages, rng);
  for (std::size_t s = 0; s < kSessions; ++s) {
    record.id = "chat_bench_" + std::to_string(s);
    record.title = "Session " + std::to_string(s);
    // The record is reused, so without this the annotations would pile up: session 2 would be
    // saved with twelve instead of four.
    record.annotations.items.clear();
    for (std::size_t a = 0; a < 4; ++a) {
      store::session::Annotation annotation;
      annotation.id = "ann_" + std::to_string(s) + "_" + std::to_string(a);
      annotation.kind = a % 2 == 0 ? store::session::AnnotationKind::bookmark : store::session::AnnotationKind::highlight;
      if (a % 2 == 1) annotation.color = store::session::HighlightColor::key;
      annotation.anchor.message_id = "msg_u0";
      annotation.anchor.quote = "light";
      // The modulo keeps the day to one digit behind the literal 0: session 7 with a = 3 gives 1 +
      // 10 % 9 = 2, so day 02. Days repeat and wrap around, so they do not simply rise with the
      // session number.
      annotation.created_at = "2026-01-0" + std::to_string(1 + (s + a) % 9) + "T00:00:00.000Z";
      record.annotations.items.push_back(annotation);
    }
    if (!chats.save_session(record)) std::abort();
  }
}

// Takes the first number, the one-minute average; a 0 can also mean that the file could not be
// opened or parsed.
double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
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
    // Overwritten on each call, so the last call's count is left for the size check on the HTTP
    // answer and for the report.
    rows = (*listed)["bookmarks"].size();
  });
  base::Runtime runtime{2};
  const std::string token(64, 'c');
  auto state = api::new_app_state(api::core_config(data), token);
  auto router = api::build_router(state);
  const double request_seconds = bench::seconds_per_call([&] {
    // Rebuilt in each call because the headers are moved into the request, so this small cost is
    // part of the measured time.
    net::Headers headers;
    headers.set("Authorization", "Bearer " + token);
    auto request = net::Request::make("GET", "/api/bookmarks", std::move(headers), "");
    auto response = runtime.block_on(router(request));
    // A 200 alone could hide a short list: with 1,000 rows the body must have at least 50,000
    // bytes, or the run aborts without printing a time.
    if (response.status != 200 || response.body_text().size() < rows * 50) std::abort();
  });
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(data / "chats")) bytes += entry.file_size();
  std::printf("GET /api/bookmarks over %zu sessions of %zu messages (%.1f MB): %zu rows in %.1f ms (goal < 100 ms)\n",
              kSessions, kMessages, static_cast<double>(bytes) / 1e6, rows, seconds * 1e3);
  std::printf("  the whole request through the router: %.1f ms (goal < 100 ms); load average %.1f\n",
              request_seconds * 1e3, load_average());
  std::error_code ignored;
  fs::remove_all(data, ignored);
  return 0;
}
