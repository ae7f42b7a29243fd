#include "app/sessions/text.h"
#include "base/zip_writer.h"
#include "base/log.h"
#include "store/session/record_json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

namespace corvanel::app {
namespace {

store::session::SessionRecord session(const std::string& json) {
  auto record = store::session::parse_session_record(json);
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record.value_or(store::session::SessionRecord{});
}

TEST(DialogueTurns, LearnerAndTutorTextsByMessage) {
  const auto record = session(R"({"id": "c", "messages": [
    {"role": "user", "id": "u1", "content": "What is ATP?", "timestamp": "t1"},
    {"role": "assistant", "id": "a1", "timestamp": "t2", "content": [
      {"type": "text", "text": "One"}, {"type": "thinking", "text": "hidden"},
      {"type": "text", "text": "Two"}, {"type": "toolCall", "id": "c1", "name": "send_to_user",
       "arguments": {"message": "Three"}}]},
    {"role": "toolResult", "id": "r1", "toolCallId": "c1", "content": [{"type": "text", "text": "tool output"}]},
    {"role": "user", "id": "u2", "content": "Thanks"},
    {"role": "user", "id": "u3", "content": "  \n "},
    {"role": "assistant", "id": "a2", "stopReason": "aborted", "content": [{"type": "text", "text": "cut off"}]},
    {"role": "assistant", "id": "a3", "errorMessage": "boom", "content": [{"type": "text", "text": "failed"}]},
    {"role": "assistant", "id": "a4", "content": [{"type": "text", "text": "   "}]},
    {"role": "custom", "id": "m1", "customType": "subagent-steer", "content": "figure"},
    {"raw": true}
  ]})");
  const std::vector<DialogueTurn> turns = collect_dialogue_turns(record);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].text, "What is ATP?");
  EXPECT_EQ(turns[0].speaker, "learner");
  EXPECT_EQ(turns[0].time, "t1");
  EXPECT_EQ(turns[1].text, "One\n\nTwo\n\nThree");
  EXPECT_EQ(turns[1].speaker, "tutor");
  EXPECT_EQ(turns[1].message_id, "a1");
  EXPECT_EQ(turns[1].time, "t2");
  EXPECT_EQ(turns[2].text, "Thanks");
  EXPECT_FALSE(turns[2].time.has_value());
}

TEST(DialogueTurns, ConsecutiveLearnerMessagesStaySeparate) {
  const auto record = session(R"({"id": "c", "messages": [
    {"role": "user", "id": "u1", "content": "a"}, {"role": "user", "id": "u2", "content": "b"}]})");
  EXPECT_EQ(collect_dialogue_turns(record).size(), 2u);
}

TEST(SessionSummaryRow, DefaultsAndOptionalMembers) {
  const auto bare = session_summary_row(session(R"({"id": "c", "title": ""})"), 0);
  EXPECT_EQ(kb::session_summary_to_json(bare).dump(), R"({"id":"c","title":"","kind":"teach","messageCount":0})");
  const auto full = session_summary_row(
      session(R"({"id": "c", "title": "Cells", "kind": "review", "createdAt": "t1", "updatedAt": "t2",
                  "subject": {"discipline": "biology", "book": null, "level": null, "kind": "general",
                              "source": "user"}})"),
      4);
  EXPECT_EQ(kb::session_summary_to_json(full).dump(),
            R"({"id":"c","title":"Cells","kind":"review","discipline":"biology","createdAt":"t1","updatedAt":"t2",)"
            R"("messageCount":4})");
}

TEST(ExportAttachments, MeasuresEachFileAndLeavesOutOnlyMissingCopies) {
  testing::TempDir dir;
  std::ofstream(dir / "a.txt") << "first";
  std::ofstream(dir / "c.txt") << "third";
  const auto measured = read_export_attachments({
      {"attachments/a.txt", dir / "a.txt"},
      {"attachments/b.txt", dir / "b.txt"},
      {"attachments/c.txt", dir / "c.txt"},
  });
  ASSERT_TRUE(measured.has_value());
  ASSERT_EQ(measured->size(), 2u);
  EXPECT_EQ((*measured)[0].entry_name, "attachments/a.txt");
  EXPECT_EQ((*measured)[0].size, 5u);
  EXPECT_EQ((*measured)[0].crc32, base::zip_crc32(0, "first"));
  EXPECT_EQ((*measured)[1].entry_name, "attachments/c.txt");
  EXPECT_EQ((*measured)[1].crc32, base::zip_crc32(0, "third"));
}

// A file that is there but cannot be read must not give an archive that looks complete.
TEST(ExportAttachments, AFileThatCannotBeReadFailsTheListAndNamesItsArchivePath) {
  testing::TempDir dir;
  std::ofstream(dir / "a.txt") << "first";
  std::filesystem::create_directory(dir / "b.txt");  // unreadable as a file, also for root
  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  log::set_logger_factory([sink](std::string_view target) {
    return std::make_shared<spdlog::logger>(std::string(target), sink);
  });
  const auto measured = read_export_attachments({
      {"attachments/a.txt", dir / "a.txt"},
      {"attachments/b.txt", dir / "b.txt"},
  });
  log::set_logger_factory(nullptr);
  ASSERT_FALSE(measured.has_value());
  EXPECT_EQ(measured.error().entry_name, "attachments/b.txt");
  EXPECT_NE(log_text.str().find("attachment could not be read for the export file=" + (dir / "b.txt").string()),
            std::string::npos)
      << log_text.str();
}

}  // namespace
}  // namespace corvanel::app
