// Settings and review history must survive a damaged file: the readers give the defaults, but
// the damaged bytes are moved aside first so that the next save cannot replace them.
#include "platform/clock.h"
#include "store/jsonio.h"
#include "store/review/document.h"
#include "store/settings/settings_view.h"
#include "store/settings/settings_write.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace corvanel::store {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;

constexpr std::uint64_t kFixedMillis = 1'765'929'600'123;  // 2025-12-17T00:00:00.123Z

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

struct FixedClock {
  FixedClock() { platform::set_clock_for_testing([] { return kFixedMillis; }); }
  ~FixedClock() { platform::set_clock_for_testing({}); }
};

// Each reader and whether it found a document.
struct Reader {
  std::string file;
  std::function<bool(const fs::path&)> read;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all{
      {"settings.json", [](const fs::path& path) { return settings::read_settings_document(path).has_value(); }},
      {"review.json",
       [](const fs::path& path) {
         review::ReviewStore store(path);
         auto read = review::read_review_doc(review::review_store_lock(store));
         EXPECT_TRUE(read) << read.error().text();
         // Found: the file is still there and holds a review document.
         return read && read->on_disk && review::read_review_doc_text(read_file(path)).has_value();
       }},
  };
  return all;
}

TEST(DamagedStoreFiles, AreMovedAsideWithATimestampAndLoggedBeforeAnythingCanOverwriteThem) {
  FixedClock clock;
  for (const Reader& reader : readers()) {
    SCOPED_TRACE(reader.file);
    TempDir dir;
    const fs::path path = dir / reader.file;
    const std::string damaged = "{\"customProvider\": {\"url\": \"https://x\"";  // cut short
    write_file(path, damaged);

    LogCapture logs;
    EXPECT_FALSE(reader.read(path));
    const std::string aside = reader.file + ".corrupt-2025-12-17T00-00-00.123Z";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{aside});
    EXPECT_EQ(read_file(dir / aside), damaged);
    EXPECT_THAT(logs.text(), HasSubstr("corvanel_store::jsonio warning corrupt JSON ignored (first-boot semantics) path=" +
                                       path.string()));
    EXPECT_THAT(logs.text(), HasSubstr("moved_to=" + (dir / aside).string()));

    // A second damaged file within the same millisecond keeps the first one's copy.
    write_file(path, "not json");
    EXPECT_FALSE(reader.read(path));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{aside, aside + "-1"}));
    EXPECT_EQ(read_file(dir / aside), damaged);
    EXPECT_EQ(read_file(dir / (aside + "-1")), "not json");
  }
}

TEST(DamagedStoreFiles, SoundMissingOrMisshapenFilesAreLeftWhereTheyAre) {
  for (const Reader& reader : readers()) {
    SCOPED_TRACE(reader.file);
    TempDir dir;
    const fs::path path = dir / reader.file;
    LogCapture logs;
    EXPECT_FALSE(reader.read(path));  // missing

    write_file(path, "[1, 2]");  // parses, but is no document: defaults, and the file stays
    EXPECT_FALSE(reader.read(path));
    EXPECT_EQ(read_file(path), "[1, 2]");

    write_file(path, "{\"version\": 1}\n");
    EXPECT_TRUE(reader.read(path));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{reader.file});
    EXPECT_EQ(logs.text(), "");
  }
}

// Runs `hook` once, in the window between a reader's read of damaged bytes and its move-aside.
struct DamagedReadHook {
  explicit DamagedReadHook(std::function<void(const fs::path&)> hook) {
    detail::set_damaged_read_hook_for_testing([hook = std::move(hook), ran = false](const fs::path& path) mutable {
      if (std::exchange(ran, true)) return;
      hook(path);
    });
  }
  ~DamagedReadHook() { detail::set_damaged_read_hook_for_testing({}); }
};

TEST(DamagedStoreFiles, ASettingsWriteThatLandsAfterTheDamagedReadIsNeitherMovedNorHidden) {
  FixedClock clock;
  TempDir dir;
  const fs::path path = dir / "settings.json";
  const std::string damaged = "{\"appearance\": {\"mode\": ";
  write_file(path, damaged);
  // The write sets the damaged file aside itself and saves the learner's choice in its place.
  DamagedReadHook write_in_between([](const fs::path& settings) {
    auto written = settings::apply_settings_write(settings, "appearance", Json{{"mode", "light"}});
    ASSERT_TRUE(written) << written.error().text();
  });

  LogCapture logs;
  const auto document = settings::read_settings_document(path);

  const std::string aside = "settings.json.corrupt-2025-12-17T00-00-00.123Z";
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings.json", aside}));
  EXPECT_EQ(read_file(dir / aside), damaged);
  EXPECT_THAT(read_file(path), HasSubstr("\"mode\": \"light\""));
  ASSERT_TRUE(document);
  EXPECT_EQ(settings::settings_from_document(document).appearance_mode, "light");
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("moved_to=" + (dir / (aside + "-1")).string())));
}

// Every review read holds the store's lock (a reader that never writes takes it for its read),
// so a damaged file is only ever moved aside with no writer in the middle, and the document a
// writer saves next is the one read after it.
TEST(DamagedStoreFiles, AReviewReaderThatNeverWritesMovesADamagedFileAsideUnderTheStoreLock) {
  FixedClock clock;
  TempDir dir;
  review::ReviewStore store(dir / "review.json");
  write_file(store.path, "{\"nodes\": ");
  LogCapture logs;
  auto read = review::read_review_doc_locked(store);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, review::ReviewDoc{});
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"review.json.corrupt-2025-12-17T00-00-00.123Z"});
  EXPECT_THAT(logs.text(), HasSubstr("corrupt JSON ignored (first-boot semantics) path=" + store.path.string()));

  auto written = review::update_review_doc(store, [](review::ReviewDoc& doc) {
    doc.initialized_at = "2025-12-17T00:00:00.123Z";
    return true;
  });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(*written);
  EXPECT_EQ(review::read_review_doc_locked(store)->initialized_at, "2025-12-17T00:00:00.123Z");
}

}  // namespace
}  // namespace corvanel::store
