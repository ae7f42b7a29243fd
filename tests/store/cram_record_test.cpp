/*
 * Checks how a cram sheet is read from and written to JSON, and which files of the cram folder
 * count as sheets. The first tests feed JSON text to the reader and compare the compact encoding,
 * which fixes the key order, the defaults and the refusals. The listing test fills a folder with
 * near misses and reads it twice, once as a sorted list and once sheet by sheet through a
 * directory iterator. A file counts when it reads as a valid sheet and its stem equals the id
 * inside.
 */
#include "store/cram/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace corvanel::store {
namespace {

TEST(CramSheetRecord, DefaultsNullsOrderAndRefusals) {
  // The unknown key `zz` is dropped, and the keys that were missing are written out with their
  // defaults, so the encoding always shows the full layout.
  auto minimal = base::read_json<CramSheet>(R"({"id":"s1","zz":1,"examId":null})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(base::encode_json_compact(*minimal),
            R"({"id":"s1","examId":null,"title":"","minutes":0,"createdAt":"","sheetMarkdown":"","sections":[],)"
            R"("drill":[],"usage":{"inputTokens":0,"outputTokens":0,"costUsd":null},"sourceNodeIds":[],"drillResults":{}})");
  // 255 minutes is the largest value an unsigned byte holds and still reads, while 300 is refused
  // below. The drill results go in as b, a and come out as a, b, so equal sheets give equal text.
  auto full = base::read_json<CramSheet>(
      R"({"id":"s","minutes":255,"drillResults":{"b":true,"a":false},"usage":{"costUsd":0.25,"subscription":"ChatGPT"},)"
      R"("sections":[{"nodeIds":["n"]}],"drill":[{"id":"d","x":1}]})");
  ASSERT_TRUE(full) << full.error().message;
  const std::string text = base::encode_json_compact(*full);
  EXPECT_NE(text.find(R"("drillResults":{"a":false,"b":true})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("usage":{"inputTokens":0,"outputTokens":0,"costUsd":0.25,"subscription":"ChatGPT"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("sections":[{"heading":"","nodeIds":["n"]}])"), std::string::npos);
  // A bad value fails the whole sheet and is not clamped or rounded. A null title is refused
  // although a missing one is fine, and so is an id given twice.
  for (const char* bad : {R"({"title":"x"})", R"({"id":"s","minutes":300})", R"({"id":"s","minutes":-5})",
                          R"({"id":"s","minutes":7.5})", R"({"id":"s","title":null})", R"({"id":"s","id":"t"})"}) {
    EXPECT_FALSE(base::read_json<CramSheet>(bad)) << bad;
  }
  // JSON has no way to write infinity, so the cost goes out as null, which reads back as no cost.
  CramSheet infinite;
  infinite.id = "s";
  infinite.usage.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_NE(base::encode_json_compact(infinite).find(R"("costUsd":null)"), std::string::npos);
}

// Only the id is required: a sheet written before a key existed, or by hand, still reads.
TEST(CramSheetRecord, EveryKeyButTheIdMayBeMissing) {
  auto bare = base::read_json<CramSheet>(R"({"id":"s1"})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->exam_id);
  auto usage = base::read_json<CramSheet>(R"({"id":"s1","usage":{"inputTokens":3}})");
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ(usage->usage.input_tokens, 3u);
  EXPECT_FALSE(usage->usage.cost_usd);
  EXPECT_FALSE(usage->usage.subscription);
  // For these two keys null and absence mean the same.
  auto nulls = base::read_json<CramSheet>(R"({"id":"s1","usage":{"costUsd":null,"subscription":null}})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_FALSE(nulls->usage.cost_usd);
  EXPECT_FALSE(nulls->usage.subscription);
  // Null is refused where a value, a list or an object is expected, and a wrong type deep inside,
  // such as a drill id of 5, fails the sheet as a whole.
  for (const char* bad : {R"({"id":"s","usage":null})", R"({"id":"s","sections":null})",
                          R"({"id":"s","drillResults":{"d":"yes"}})", R"({"id":"s","drill":[{"id":5}]})",
                          R"({"id":"s","examId":7})", R"({"id":null})"}) {
    EXPECT_FALSE(base::read_json<CramSheet>(bad)) << bad;
  }
}

// The arguments are pasted in without escaping, so an id with a quote or a backslash would give
// broken JSON.
std::string sheet_text(std::string_view id, std::string_view created_at) {
  return R"({"id":")" + std::string(id) + R"(","createdAt":")" + std::string(created_at) + "\"}";
}

TEST(CramListing, ListsOnlyJsonFilesWhoseStemIsTheSheetId) {
  testing::TempDir data;
  CramStore store(data.path());
  const std::filesystem::path dir = store.dir();
  std::filesystem::create_directories(dir);
  const struct {
    const char* name;
    std::string text;
    bool listed;
  } files[] = {
      {"a.json", sheet_text("a", "2026-01-01T00:00:00.000Z"), true},
      {"b.json", sheet_text("b", "2026-03-01T00:00:00.000Z"), true},
      {"c.json", sheet_text("c", "2026-01-01T00:00:00.000Z"), true},  // same time as a: the greater id first
      {"..json", sheet_text(".", "2026-02-01T00:00:00.000Z"), true},  // stem ".", extension "json"
      {"D.JSON", sheet_text("D", "2026-01-01T00:00:00.000Z"), false},   // extension compared byte for byte
      {".json", sheet_text("", "2026-01-01T00:00:00.000Z"), false},     // a leading dot is no extension
      {"e", sheet_text("e", "2026-01-01T00:00:00.000Z"), false},
      {"f.json.tmp", sheet_text("f", "2026-01-01T00:00:00.000Z"), false},
      {".g.json.0a1b.tmp", sheet_text("g", "2026-01-01T00:00:00.000Z"), false},  // the atomic writer's temporary
      {"h.json", sheet_text("other", "2026-01-01T00:00:00.000Z"), false},        // stem is not the id
      {"i.json", "{not json", false},
      {"j.json", R"({"title":"no id"})", false},
      {"k.json.json", sheet_text("k", "2026-01-01T00:00:00.000Z"), false},  // stem "k.json"
  };
  for (const auto& f : files) testing::write_file(dir / f.name, f.text);
  // The name fits the pattern, so this and the dangling link below check that one unreadable entry
  // is passed over and does not end the listing.
  std::filesystem::create_directory(dir / "l.json");  // an entry that cannot be read as a file
  std::filesystem::create_symlink(dir / "missing.json", dir / "m.json");
  // The byte 0xFF never occurs in valid UTF-8. Name and id agree here, and the sheet is still not
  // listed.
  testing::write_file(dir / std::string("\xff.json"), sheet_text("\xff", "2026-01-01T00:00:00.000Z"));

  std::vector<std::string> ids;
  for (const CramSheet& sheet : list_cram_sheets(store)) ids.push_back(sheet.id);
  // Newest first: b is from March and "." from February. The sheets c and a share a time in
  // January, so the greater id leads.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", ".", "c", "a"}));

  // The same sheets one at a time, in the file system's order.
  std::filesystem::directory_iterator listing(dir);
  // A directory is walked in no specified order, so the ids are sorted before they are compared.
  std::vector<std::string> yielded;
  while (auto sheet = next_listed_cram_sheet(listing)) yielded.push_back(sheet->id);
  std::ranges::sort(yielded);
  EXPECT_EQ(yielded, (std::vector<std::string>{".", "a", "b", "c"}));
  // Once the iterator has reached its end, a further call keeps answering that there is no sheet.
  EXPECT_FALSE(next_listed_cram_sheet(listing));

  // A store whose folder was never made lists as empty and does not fail.
  CramStore elsewhere(data / "absent");
  EXPECT_TRUE(list_cram_sheets(elsewhere).empty());
}

}  // namespace
}  // namespace corvanel::store
