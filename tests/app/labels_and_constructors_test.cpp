#include "app/labels.h"
#include "app/sessions/records.h"
#include "store/session/record_json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::app {
namespace {


TEST(HumanSizeText, Table) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0 bytes"},          {1023, "1023 bytes"},        {1024, "1.0 KB"},
      {4096, "4.0 KB"},        {1048575, "1024.0 KB"},      {1048576, "1.0 MB"},
      {1258291, "1.2 MB"},     {1073741824, "1.0 GB"},      {5ull << 40, "5120.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(store::settings::human_size_text(c.bytes), c.text) << c.bytes;
}

TEST(CustomProviderSettings, ReadsTheFileAnewEachTime) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  store::settings::SettingsProvider settings(path);
  EXPECT_EQ(current_custom_provider_settings(settings), Json::object());
  std::ofstream(path) << R"({"customProvider": {"baseUrl": "http://127.0.0.1:1/v1"}, "other": 1})";
  EXPECT_EQ(current_custom_provider_settings(settings), (Json{{"baseUrl", "http://127.0.0.1:1/v1"}}));
  std::ofstream(path) << R"({"customProvider": {"baseUrl": "http://127.0.0.1:2/v1"}})";
  EXPECT_EQ(current_custom_provider_settings(settings), (Json{{"baseUrl", "http://127.0.0.1:2/v1"}}));
  std::ofstream(path) << "{not json";
  EXPECT_EQ(current_custom_provider_settings(settings), Json::object());
}

TEST(SessionConstructors, FreshRecordServesOnlyItsIdentity) {
  const auto record = new_session_record("chat_1", "Cells", "2025-06-18T10:00:00.000Z");
  EXPECT_EQ(store::session::session_record_to_json_value(record).dump(),
            R"({"id":"chat_1","title":"Cells","createdAt":"2025-06-18T10:00:00.000Z",)"
            R"("updatedAt":"2025-06-18T10:00:00.000Z","messages":[]})");
  const auto review = new_review_session_record("chat_2", "Review", "t");
  EXPECT_EQ(review.title, "Review");
  EXPECT_EQ(review.created_at, review.updated_at);
  EXPECT_EQ(review.title_source, store::session::TitleSource::prompt);
}

TEST(SessionConstructors, TextBlocks) {
  EXPECT_EQ(store::session::block_to_json_value(text_block_from_string("")).dump(), R"({"type":"text","text":""})");
  EXPECT_EQ(store::session::block_to_json_value(text_block_from_string("hi")).dump(),
            R"({"type":"text","text":"hi"})");
}

}  // namespace
}  // namespace corvanel::app
