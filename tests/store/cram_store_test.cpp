/*
 * Checks the cram sheet store on disk: the exact layout of a saved file, the JSON given to
 * clients, reads and deletes by id, the pruning after a save, and the lock. A save writes the
 * sheet and then removes the oldest ones beyond twenty, sparing the sheet just saved. Damaged or
 * foreign files in the folder are ignored by all of this and stay as they are. A change to a
 * stored sheet goes through a guard: lock, load, change, write, with the guard held throughout.
 */
#include "store/cram/store.h"

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>

namespace corvanel::store {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The other fields keep their defaults, which is enough for tests about ids and times.
CramSheet stored_sheet(std::string id, std::string created_at) {
  CramSheet s;
  s.id = std::move(id);
  s.created_at = std::move(created_at);
  return s;
}

// The day is padded to two digits, so the stamps sort as text in the order of time: without the
// padding day 10 would come before day 2. The 24 characters and the final zero fit in the buffer.
std::string jan_day(int n) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2026-01-%02dT00:00:00.000Z", n);
  return stamp;
}

// A save of this sheet must match the golden file byte for byte, so a change to a value here needs
// the same change there. It includes a section without nodes, to fix how an empty list is laid
// out.
CramSheet golden_sheet() {
  CramSheet s = stored_sheet("cram_m7k2p1q0_0a1b2c3d", "2026-03-01T09:30:00.000Z");
  s.exam_id = "exam_m7k0aaaa_11223344";
  s.title = "Cram sheet \u2014 Thermodynamics";
  s.minutes = 10;
  s.sheet_markdown = "# Cram sheet \u2014 Thermodynamics\n\n## Entropy\n\nIt never falls in an isolated system.\n";
  s.sections = {{"Entropy", {"prop_a", "prop_b"}}, {"Watch out", {}}};
  s.drill = {{"d1", "prop_a", "What never falls in an isolated system?", "Its entropy."}};
  s.usage = {1200, 340, 0.0125, "ChatGPT"};
  s.source_node_ids = {"prop_a", "prop_b"};
  // The result for d2 has no question in the drill list above and is stored all the same.
  s.drill_results = {{"d2", false}, {"d1", true}};
  return s;
}

TEST(CramStore, ASaveIntoAMissingFolderWritesTheStoredLayout) {
  testing::TempDir data;
  CramStore store(data.path());
  // Constructing the store makes no folder, so the save below has to create it.
  ASSERT_FALSE(fs::exists(store.dir()));
  ASSERT_TRUE(save_cram_sheet(store, golden_sheet()));
  EXPECT_EQ(testing::read_file(store.dir() / "cram_m7k2p1q0_0a1b2c3d.json"),
            testing::read_file(fs::path(CORVANEL_STORE_GOLDEN_DIR) / "cram_sheet.json"));

  auto back = get_cram_sheet(store, "cram_m7k2p1q0_0a1b2c3d");
  ASSERT_TRUE(back);
  // Comparing the encoded text covers each field that is written, without a field by field
  // comparison.
  EXPECT_EQ(base::encode_json_pretty(*back), base::encode_json_pretty(golden_sheet()));

  // Without an exam, a cost or a subscription: examId and costUsd are null, no subscription key.
  ASSERT_TRUE(save_cram_sheet(store, stored_sheet("bare", jan_day(1))));
  const std::string bare = testing::read_file(store.dir() / "bare.json");
  EXPECT_THAT(bare, HasSubstr("\"examId\": null,"));
  EXPECT_THAT(bare, HasSubstr("\"usage\": {\n    \"inputTokens\": 0,\n    \"outputTokens\": 0,\n    \"costUsd\": null\n  },"));
  // The file ends with a newline after the closing brace.
  EXPECT_EQ(bare.back(), '\n');
}

TEST(CramStore, ApiJsonLeavesOutTheDrillAnswers) {
  // What the client's JSON leaves out is the stored results, d1 and d2. The "answer" text of each
  // drill question stays in the full form.
  CramSheet s = golden_sheet();
  s.usage.cost_usd = std::nullopt;
  s.usage.subscription = std::nullopt;
  s.exam_id = std::nullopt;
  const std::string summary =
      R"({"id":"cram_m7k2p1q0_0a1b2c3d","examId":null,"title":"Cram sheet — Thermodynamics","minutes":10,)"
      R"("createdAt":"2026-03-01T09:30:00.000Z","sections":[{"heading":"Entropy","nodeIds":["prop_a","prop_b"]},)"
      R"({"heading":"Watch out","nodeIds":[]}],"usage":{"inputTokens":1200,"outputTokens":340,"costUsd":null},)"
      R"("sourceNodeIds":["prop_a","prop_b"]})";
  // The two optional parts of the usage behave differently: a missing cost is written as null, and
  // a missing subscription leaves out its key.
  EXPECT_EQ(base::encode_json_compact(cram_sheet_summary_json(s)), summary);
  std::string full = summary;
  // Drops the closing brace so that two more keys can be appended. The full form is therefore the
  // summary with the same keys in the same order, followed by the markdown and the drill.
  full.pop_back();
  full += R"(,"sheetMarkdown":"# Cram sheet — Thermodynamics\n\n## Entropy\n\nIt never falls in an isolated system.\n",)"
          R"("drill":[{"id":"d1","nodeId":"prop_a","prompt":"What never falls in an isolated system?","answer":"Its entropy."}]})";
  EXPECT_EQ(base::encode_json_compact(cram_sheet_to_json(s)), full);

  // NaN has no JSON form either and goes out as null, like a missing cost.
  s.usage.cost_usd = std::numeric_limits<double>::quiet_NaN();
  s.usage.subscription = "Claude CLI";
  EXPECT_EQ(base::encode_json_compact(cram_sheet_summary_json(s)["usage"]),
            R"({"inputTokens":1200,"outputTokens":340,"costUsd":null,"subscription":"Claude CLI"})");
}

TEST(CramStore, ReadsDeletesAndRefusesUnsafeIds) {
  testing::TempDir data;
  CramStore store(data.path());
  ASSERT_TRUE(save_cram_sheet(store, stored_sheet("c1", jan_day(1))));
  EXPECT_TRUE(get_cram_sheet(store, "c1"));
  // A read answers an unusable id with no sheet, just as for an absent one, while the save further
  // down returns an error for it.
  for (const char* id : {"", "../c1", "c1.json", "c 1"}) EXPECT_FALSE(get_cram_sheet(store, id)) << id;

  // The result has two layers: the outer one says whether the delete worked, the inner one whether
  // there was a sheet to delete. A second delete therefore succeeds with false.
  auto first = delete_cram_sheet(store, "c1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = delete_cram_sheet(store, "c1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(fs::exists(store.dir() / "c1.json"));

  auto unsafe = save_cram_sheet(store, stored_sheet("../escape", jan_day(1)));
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(), "corrupt store file " + store.dir().string() + ": unsafe cram sheet id ../escape");
  // This is where "../escape" would have landed, one level above the cram folder.
  EXPECT_FALSE(fs::exists(data / "escape.json"));

  // A sheet read with keys this build does not know is written back without them.
  testing::write_file(store.dir() / "c2.json", R"({"id":"c2","future":{"x":1},"title":"T"})");
  {
    // Load and write both take the guard, so one lock spans the whole change and no other holder
    // can write in between. The braces release it before the checks that follow.
    auto held = lock_cram_store(store);
    auto loaded = load_cram_sheet_locked(held, "c2");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(write_cram_sheet_locked(held, *loaded));
  }
  EXPECT_THAT(testing::read_file(store.dir() / "c2.json"), ::testing::Not(HasSubstr("future")));
  EXPECT_EQ(get_cram_sheet(store, "c2")->title, "T");
}

TEST(CramStore, ADamagedOrForeignFileReadsAsNoSheet) {
  testing::TempDir data;
  CramStore store(data.path());
  testing::LogCapture logs;
  testing::write_file(store.dir() / "big.json", R"({"id":"big","minutes":300})");
  // Neither name finds this file: "other" does not match the id inside, and for "c9" there is no
  // c9.json.
  testing::write_file(store.dir() / "other.json", R"({"id":"c9"})");
  EXPECT_FALSE(get_cram_sheet(store, "big"));
  EXPECT_THAT(logs.text(), HasSubstr("corrupt JSON ignored (first-boot semantics)"));
  EXPECT_FALSE(get_cram_sheet(store, "other"));
  EXPECT_FALSE(get_cram_sheet(store, "c9"));
  EXPECT_FALSE(get_cram_sheet(store, "missing"));
}

TEST(CramStore, AFailedWriteFailsTheSaveAndPrunesNothing) {
  testing::TempDir data;
  CramStore store(data.path());
  // A plain file in the folder's place makes the write fail for any user, whereas permission bits
  // would not stop root.
  testing::write_file(data / "cram", "a file where the folder should be");
  auto saved = save_cram_sheet(store, stored_sheet("c1", jan_day(1)));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StoreError::Kind::io);
}

// Files of the cram folder that are no sheet: never listed, never pruned, never deleted.
const std::vector<std::pair<std::string, std::string>> kInvisibleCramFiles = {
    {"corrupt.json", "{\"id\":\"corrupt\","},
    {"renamed.json", R"({"id":"original","createdAt":"2020-01-01T00:00:00.000Z"})"},
    {"UPPER.JSON", R"({"id":"UPPER","createdAt":"2020-01-01T00:00:00.000Z"})"},
    {"huge_minutes.json", R"({"id":"huge_minutes","minutes":300,"createdAt":"2020-01-01T00:00:00.000Z"})"},
    {".hidden.json.0123456789abcdef.tmp", R"({"id":"hidden","createdAt":"2020-01-01T00:00:00.000Z"})"},
    {"notes.txt", "hello"},
};

TEST(CramStore, PruneKeepsTheTwentyNewestAndTheSheetJustSaved) {
  struct Case {
    const char* what;
    std::vector<CramSheet> stored;
    CramSheet saved;
    std::vector<std::string> removed;
  };
  std::vector<CramSheet> twenty;
  // These are s101 to s120, dated 2 to 21 January. Day 1 stays free for a sheet older than all of
  // them and day 30 for one newer.
  for (int n = 1; n <= 20; ++n) twenty.push_back(stored_sheet("s" + std::to_string(100 + n), jan_day(n + 1)));
  std::vector<CramSheet> tied = twenty;
  tied[0] = stored_sheet("s_b", jan_day(2));
  tied[1] = stored_sheet("s_a", jan_day(2));  // the same time as s_b: the smaller id sorts last
  // In the fourth case the saved sheet is the oldest of 21 and would be first to go, so the prune
  // must pass it over and take s101. In the last case s101 is overwritten, the count stays at
  // twenty and nothing goes.
  const std::vector<Case> cases = {
      {"nineteen stored: nothing goes", {twenty.begin(), twenty.end() - 1}, stored_sheet("new", jan_day(30)), {}},
      {"a 21st, the newest: the oldest goes", twenty, stored_sheet("new", jan_day(30)), {"s101"}},
      {"between equal times the smaller id goes", tied, stored_sheet("new", jan_day(30)), {"s_a"}},
      {"a 21st, older than all: it stays and the oldest other goes", twenty, stored_sheet("old", jan_day(1)), {"s101"}},
      {"a rewrite of a listed sheet prunes nothing", twenty, stored_sheet("s101", jan_day(2)), {}},
  };
  for (const Case& c : cases) {
    testing::TempDir data;
    CramStore store(data.path());
    for (const auto& [name, text] : kInvisibleCramFiles) testing::write_file(store.dir() / name, text);
    // The sheets are written straight to disk, so no prune runs before the save under test.
    for (const CramSheet& s : c.stored) testing::write_file(store.dir() / (s.id + ".json"), base::encode_json_pretty(s));

    ASSERT_TRUE(save_cram_sheet(store, c.saved)) << c.what;

    std::vector<std::string> want;
    for (const CramSheet& s : c.stored) {
      // The saved id is left out here and added once below. Otherwise the rewrite case would
      // expect s101 twice.
      if (std::ranges::find(c.removed, s.id) == c.removed.end() && s.id != c.saved.id) want.push_back(s.id);
    }
    want.push_back(c.saved.id);
    std::ranges::sort(want);
    std::vector<std::string> listed;
    for (const CramSheet& s : list_cram_sheets(store)) listed.push_back(s.id);
    std::ranges::sort(listed);
    EXPECT_EQ(listed, want) << c.what;
    EXPECT_LE(listed.size(), 20u) << c.what;
    EXPECT_TRUE(get_cram_sheet(store, c.saved.id)) << c.what;
    // Some of these files carry a date in 2020, older than any real sheet, so a prune that counted
    // them would take them first. The text is compared as well, to show that they were not
    // rewritten.
    for (const auto& [name, text] : kInvisibleCramFiles)
      EXPECT_EQ(testing::read_file(store.dir() / name), text) << c.what << ": " << name;
  }
}

TEST(CramStore, InvisibleFilesAreNeverListedNorDeleted) {
  testing::TempDir data;
  CramStore store(data.path());
  for (const auto& [name, text] : kInvisibleCramFiles) testing::write_file(store.dir() / name, text);
  EXPECT_TRUE(list_cram_sheets(store).empty());
  // Both names of the renamed file are tried: "renamed" is its stem and "original" the id inside,
  // and neither deletes it. The call still succeeds, with false.
  for (const char* id : {"corrupt", "renamed", "original", "UPPER", "huge_minutes", "hidden", "notes"}) {
    auto deleted = delete_cram_sheet(store, id);
    ASSERT_TRUE(deleted) << id;
    EXPECT_FALSE(*deleted) << id;
  }
  for (const auto& [name, text] : kInvisibleCramFiles) EXPECT_TRUE(fs::exists(store.dir() / name)) << name;
}

TEST(CramStore, AFailedRemovalIsLoggedAndTheSaveSucceeds) {
  testing::TempDir data;
  CramStore store(data.path());
  // Twenty sheets are stored, so the save below makes 21 and the prune picks s101, the oldest.
  for (int n = 1; n <= 20; ++n)
    testing::write_file(store.dir() / ("s" + std::to_string(100 + n) + ".json"),
                        base::encode_json_pretty(stored_sheet("s" + std::to_string(100 + n), jan_day(n + 1))));
  // The file goes just before the prune removes it, as when another process took it.
  detail::set_cram_prune_hook_for_testing([](const fs::path& path) { fs::remove(path); });
  testing::LogCapture logs;
  auto saved = save_cram_sheet(store, stored_sheet("new", jan_day(30)));
  // The hook outlives the save, so it is cleared before the first ASSERT: a failed ASSERT leaves
  // the test at once and would leave the hook set for later tests.
  detail::set_cram_prune_hook_for_testing({});
  ASSERT_TRUE(saved);
  EXPECT_THAT(logs.text(), HasSubstr("corvanel_store::cram"));
  // The new sheet is already written when the prune runs, so a failed removal goes to the log and
  // does not turn the save into an error.
  EXPECT_THAT(logs.text(), HasSubstr("old cram sheet not pruned sheet=s101 error=\"No such file or directory\""));
}

TEST(CramStore, AHolderThatThrowsReleasesTheLock) {
  testing::TempDir data;
  CramStore store(data.path());
  try {
    // The guard is a local of the try block, so unwinding destroys it before the handler is
    // entered.
    auto held = lock_cram_store(store);
    throw std::runtime_error("the drill failed midway");
  } catch (const std::runtime_error&) {
  }
  // Would wait forever had the lock stayed taken.
  ASSERT_TRUE(save_cram_sheet(store, stored_sheet("c1", jan_day(1))));
  EXPECT_TRUE(get_cram_sheet(store, "c1"));
}

// Read-modify-writes under the guard, from several threads, lose no drill answer.
TEST(CramStore, ConcurrentDrillWritesLoseNothing) {
  testing::TempDir data;
  CramStore store(data.path());
  ASSERT_TRUE(save_cram_sheet(store, stored_sheet("c1", jan_day(1))));
  std::vector<std::thread> threads;
  // Four threads write 25 answers each, under keys from d0_0 to d3_24 that never repeat. An update
  // overwritten by another thread would leave fewer than 100.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        // The guard is taken anew on each round and covers load, change and write. Taking it after
        // the load would let two threads start from the same sheet, and the later write would drop
        // the other's answer.
        auto held = lock_cram_store(store);
        auto loaded = load_cram_sheet_locked(held, "c1");
        // A failure ends the thread quietly and shows up below as a count short of 100.
        if (!loaded) return;
        loaded->drill_results["d" + std::to_string(t) + "_" + std::to_string(i)] = (i % 2) == 0;
        if (!write_cram_sheet_locked(held, *loaded)) return;
      }
    });
  }
  // All threads must finish before the sheet is read, both for a full count and because they refer
  // to the local store.
  for (auto& thread : threads) thread.join();
  auto final_sheet = get_cram_sheet(store, "c1");
  ASSERT_TRUE(final_sheet);
  EXPECT_EQ(final_sheet->drill_results.size(), 100u);
}

}  // namespace
}  // namespace corvanel::store
