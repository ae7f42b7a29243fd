#pragma once
// A session's text handed on to others: the plain dialogue the knowledge base shows, the
// knowledge base's summary row, and the attachment files packed into an export archive.
#include "base/zip_writer.h"
#include "kb/session_summary.h"
#include "store/session/record.h"

#include <cstdint>
#include <expected>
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

// The block in which attachment files are read for an export: large enough that system calls
// cost little, small enough that a download holds a few megabytes whatever its size.
inline constexpr std::size_t kExportReadBlock = std::size_t{1} << 20;

struct ExportAttachmentFile {
  std::string entry_name;  // inside the archive
  std::filesystem::path path;
};

// A file read once for the archive's layout; the archive reads it again as it is sent.
struct MeasuredAttachmentFile {
  std::string entry_name;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

struct UnreadableAttachment {
  std::string entry_name;
  std::string cause;  // the system's text
};

// Reads each file whole, in order, for its size and CRC-32, holding one block at a time. A
// file that is gone by now is left out, as a missing copy is; one that is there but cannot be
// read fails the whole list (an archive without it would pass for complete). Blocks: run it
// on the blocking pool.
std::expected<std::vector<MeasuredAttachmentFile>, UnreadableAttachment> read_export_attachments(
    const std::vector<ExportAttachmentFile>& files);

}  // namespace corvanel::app
