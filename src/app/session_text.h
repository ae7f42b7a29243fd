#pragma once
// A session's text handed on to others: the plain dialogue the knowledge base shows, the
// knowledge base's summary row, and the attachment files packed into an export archive.
#include "base/zip_writer.h"
#include "kb/session_summary.h"
#include "store/session/record.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::app {

struct DialogueTurn {
  std::string text;  // the message's text pieces joined by blank lines; never blank
  std::string message_id;
  std::string speaker;  // "learner" or "tutor"
  std::optional<std::string> time;
};

// The learner's and the tutor's texts in message order; pieces of one message make one turn.
std::vector<DialogueTurn> collect_dialogue_turns(const store::session::SessionRecord& record);

// One message of the knowledge base's session read: a dialogue turn and its position from 0.
struct DialogueRow {
  std::string message_id;
  std::string text;
  std::optional<std::string> time;
  std::string speaker;
  std::uint64_t index = 0;
};
// The turns in their order, numbered from 0.
std::vector<DialogueRow> number_dialogue_pieces(const std::vector<DialogueTurn>& turns);

// kind falls back to "teach"; discipline comes from the subject.
kb::KbSessionSummary session_summary_row(const store::session::SessionRecord& record, std::uint64_t turn_count);

struct ExportAttachmentFile {
  std::string entry_name;  // inside the archive
  std::filesystem::path path;
};

// The files that could be read, in order, as archive entries. A file that cannot be read is
// left out with the warning "attachment left out of the export". Blocks: run it on the
// blocking pool.
std::vector<base::ZipEntry> read_export_attachments(const std::vector<ExportAttachmentFile>& files);

}  // namespace corvanel::app
