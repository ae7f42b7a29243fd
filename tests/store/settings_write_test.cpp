// Section writes of settings.json and the checks that refuse a value before it is written.
#include "base/json_read.h"
#include "store/settings/settings_write.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace corvanel::store::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

Json parse_json_text(std::string_view text) {
  auto value = base::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// The file is read again on every call, so a check sees what is on disk and not what a write
// returned.
Json file_json(const fs::path& path) { return parse_json_text(testing::read_file(path)); }

// Section names are matched exactly, so "Graph" is refused although "graph" is a section. The
// refusal comes before anything is created, which the missing file at the end proves.
TEST(SettingsWrite, UnknownSectionIsRefusedAndTouchesNothing) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  for (const char* name : {"chat", "Graph"}) {
    auto written = apply_settings_write(path, name, Json::object());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), StoreError::Kind::invalid_argument);
    EXPECT_EQ(written.error().text(),
              std::string("unknown settings section \"") + name +
                  "\"; supported: models, agent, appearance, graph, compaction, customProvider");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(SettingsWrite, FirstWriteCreatesTheFileWithTheSectionThenVersion) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  auto written = apply_settings_write(path, "graph", Json::object());
  ASSERT_TRUE(written) << written.error().text();
  // The bytes are compared exactly: two-space indentation, a final newline, and version added
  // after the section because the new document had none.
  EXPECT_EQ(testing::read_file(path), "{\n  \"graph\": {},\n  \"version\": 1\n}\n");
  // The defaults are not written into the file. The section stays empty on disk and the view
  // supplies the values when it is read.
  const auto view = settings_from_document(read_settings_document(path));
  EXPECT_TRUE(view.graph_enabled && view.graph_rendering);
  EXPECT_EQ(view.extraction_chunk_tokens, 4096u);
}

// A write replaces one section and normalises the whole document. The size 40 is stored as 24, the
// old "chat" key goes, "zzz" survives behind the known keys, and the graph section keeps its
// value.
TEST(SettingsWrite, OtherSectionsAndUnknownKeysSurviveAndValuesAreNormalised) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  testing::write_file(path, R"({"zzz":true,"chat":1,"graph":{"enabled":false},"version":1})");
  auto written = apply_settings_write(path, "appearance", parse_json_text(R"({"proseFontSize":40,"background":null})"));
  ASSERT_TRUE(written);
  EXPECT_EQ(file_json(path).dump(),
            parse_json_text(R"({"version":1,"appearance":{"background":null,"proseFontSize":24},"graph":{"enabled":false},)"
                  R"("zzz":true})")
                .dump());
  // The returned document has to equal the stored one, so a caller can use it without reading the
  // file again.
  EXPECT_EQ(*written, file_json(path));
  // A value of the wrong type disappears.
  ASSERT_TRUE(apply_settings_write(path, "models", Json("x")));
  EXPECT_FALSE(file_json(path).contains("models"));
}

TEST(SettingsWrite, ASectionTooDeepToReadBackIsRefusedAndTheFileKept) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  ASSERT_TRUE(apply_settings_write(path, "graph", parse_json_text(R"({"enabled":false})")));
  // The bytes are kept from before the refused write, so even a rewrite with equal content but
  // other formatting would be noticed.
  const std::string before = testing::read_file(path);
  // As deep as a request body may be; in the file it sits one level lower.
  Json deep = 1;
  // The loop wraps the number in 127 objects and the "x" object below makes 128. Inside the
  // document's root object the nesting reaches 129 levels.
  for (int level = 0; level < 127; ++level) deep = Json{{"a", std::move(deep)}};
  EXPECT_FALSE(apply_settings_write(path, "appearance", Json{{"x", std::move(deep)}}));
  EXPECT_EQ(testing::read_file(path), before);
}

// A damaged file is moved aside before the write, never silently replaced.
TEST(SettingsWrite, DamagedFileIsSetAsideBeforeAWrite) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  // One text is cut off and the other is valid JSON with an array as its root. A plain read treats
  // both as no file, but a write has to keep the old bytes under another name.
  for (const char* damaged : {"{\"graph\": {", "[1, 2]"}) {
    testing::write_file(path, damaged);
    ASSERT_TRUE(apply_settings_write(path, "compaction", Json::object()));
    bool kept = false;
    // The name is matched by prefix only, as its ending is not fixed. The content is compared too,
    // because the second round still finds the copy left by the first.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("settings.json.corrupt-") &&
          testing::read_file(entry.path()) == damaged) {
        kept = true;
      }
    }
    EXPECT_TRUE(kept) << damaged;
  }
}

// A file that exists but cannot be read is not the same as a missing one. Starting from an empty
// document here would wipe the graph section that is still on disk.
TEST(SettingsWrite, AnUnreadableFileRefusesTheWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  testing::write_file(path, R"({"graph":{"enabled":false}})");
  ::chmod(path.c_str(), 0);
  // The mode is restored right after this call and before the assertions, since a failed ASSERT
  // would leave the test early and the last check has to read the file.
  auto written = apply_settings_write(path, "agent", Json::object());
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<StoreError::Io>());
  EXPECT_EQ(testing::read_file(path), R"({"graph":{"enabled":false}})");
}

// A folder at the path gives an I/O error and stays in place; it is not moved aside like a damaged
// file.
TEST(SettingsWrite, AFolderInPlaceOfTheFileRefusesTheWrite) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  fs::create_directory(path);
  auto written = apply_settings_write(path, "agent", Json::object());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<StoreError::Io>()) << written.error().text();
  EXPECT_TRUE(fs::is_directory(path));
}

// Each write reads the whole document, changes one section and stores everything again. Two
// overlapping writes could otherwise both start from the same old document, and the later one
// would erase the section the earlier one had added.
TEST(SettingsWrite, ConcurrentWritesOfDifferentSectionsAllSurvive) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  std::vector<std::thread> writers;
  const char* sections[] = {"models", "agent", "appearance", "graph", "compaction", "customProvider"};
  for (int round = 0; round < 5; ++round) {
    for (const char* section : sections) {
      // The section and round are captured by value because the loops move on while the thread
      // runs. The path can be captured by reference, as the threads are joined before it goes out
      // of scope.
      writers.emplace_back([&path, section, round] {
        Json value = Json::object();
        value["round"] = round;
        EXPECT_TRUE(apply_settings_write(path, section, value));
      });
    }
  }
  // The joins come before the read so that all 30 writes, five rounds of six sections, are
  // finished. Destroying a thread that was not joined would also end the process.
  for (auto& w : writers) w.join();
  const Json document = file_json(path);
  // Only the presence of the sections is checked, because the order in which the rounds finish is
  // open.
  for (const char* section : sections) EXPECT_TRUE(document.contains(section)) << section;
}

// Saving sets version to 1 whatever number was there. A document that has the key gets it in front
// after normalisation, and one without it gets it at the end.
TEST(SettingsWrite, VersionStaysWhereItStandsOrGoesLast) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  testing::write_file(path, R"({"graph":{},"version":7})");
  auto saved = save_settings_document(path, parse_json_text(R"({"graph":{},"version":7})"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->dump(), R"({"version":1,"graph":{}})");
  // The file on disk already has a version at this point, yet the result puts it last, so the
  // position follows from the document passed in.
  saved = save_settings_document(path, parse_json_text(R"({"graph":{}})"));
  EXPECT_EQ(saved->dump(), R"({"graph":{},"version":1})");
}

// A check returns an error for a refused value and nothing for an accepted one, so EXPECT_FALSE
// means accepted. These checks refuse what normalisation would quietly correct: a chunk size of
// 499 is an error here, while a stored 100 is raised to 500. The floors themselves, 500 and 32000,
// are allowed.
TEST(SettingsChecks, RefusalsCarryTheirSentences) {
  EXPECT_EQ(check_extraction_chunk_floor(499)->text(),
            "graph.extractionChunkTokens below the floor of 500: every extraction run pays a fixed graph-carrying "
            "prompt overhead — sub-floor budgets burn money on penny-batches");
  EXPECT_FALSE(check_extraction_chunk_floor(500));
  EXPECT_THAT(check_compaction_threshold_floor(31'999)->text(),
              HasSubstr("compaction.thresholdTokens below the floor of 32000: compaction keeps"));
  EXPECT_FALSE(check_compaction_threshold_floor(32'000));
  EXPECT_EQ(check_slot_model(parse_json_text(R"({"thinkingLevel":"low"})"))->text(),
            "a settings slot write must carry a model (a thinking level alone cannot run)");
  EXPECT_FALSE(check_slot_model(parse_json_text(R"({"model":{"provider":"p","id":"i"}})")));
  EXPECT_EQ(check_color("")->text(), "invalid color \"\": colors are 3- or 6-digit hex");
  EXPECT_FALSE(check_color("#AbC"));
  // The message names the offending key, so "web" is reported and the valid "research" before it
  // is not.
  EXPECT_EQ(check_tool_keys(parse_json_text(R"({"research":true,"web":true})"))->text(),
            "unknown tool key \"web\"; supported: research, demo, visual, pdf, scholar, explain");
  EXPECT_FALSE(check_tool_keys(Json::object()));
  EXPECT_EQ(check_agent_roles(parse_json_text(R"({"boss":{}})"))->text(),
            "unknown agent role \"boss\"; supported: researcher, demoBuilder, visualMaker, extractor, auditor");
  // The refused value is shown as JSON, which is why the number 42 appears bare and "harvard" in
  // quotes.
  EXPECT_EQ(check_citation_style(Json(42))->text(), "unknown citation style 42; supported: apa, mla, chicago");
  EXPECT_EQ(check_citation_style(Json("harvard"))->text(),
            "unknown citation style \"harvard\"; supported: apa, mla, chicago");
  EXPECT_FALSE(check_citation_style(Json("chicago")));
  EXPECT_EQ(check_color("red")->kind(), StoreError::Kind::invalid_argument);
  EXPECT_EQ(check_compaction_threshold_floor(0)->kind(), StoreError::Kind::invalid_argument);
}

}  // namespace
}  // namespace corvanel::store::settings
