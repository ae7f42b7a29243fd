/*
 * Turns a session record into plain dialogue turns, numbered rows and a summary row, and reads
 * attachment files into archive entries. The dialogue path starts from the export items, joins the
 * pieces of a message, looks up each message's time and drops blank turns; numbering runs on that
 * finished list, so its positions have no gaps.
 */
#include "app/session_text.h"

#include "app/export_items.h"
#include "base/log.h"
#include "base/unicode.h"
#include "store/jsonio.h"

#include <algorithm>
#include <map>

namespace corvanel::app {
namespace {

using namespace store::session;

// Message id to timestamp; the first message with an id wins.
std::map<std::string, std::optional<std::string>, std::less<>> message_times(const SessionRecord& record) {
  std::map<std::string, std::optional<std::string>, std::less<>> times;
  for (const StoredMessage& message : record.messages) {
    std::visit(
        [&](const auto& m) {
          // A message held as RawJson is skipped, so its id gets no entry and a turn for it would
          // have no time.
          if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, RawJson>) times.emplace(m.id, m.timestamp);
        },
        message);
  }
  return times;
}

}  // namespace

std::vector<DialogueTurn> collect_dialogue_turns(const SessionRecord& record) {
  const auto times = message_times(record);
  std::vector<DialogueTurn> turns;
  for (ExportItem& item : collect_export_items(record)) {
    if (item.kind == ExportItemKind::figure || !item.message_id) continue;
    // Only neighbouring pieces join, and the first one sets speaker and time. Texts of m1, m1, m2
    // give two turns; a figure between the two m1 texts was skipped above, so it does not split
    // them.
    if (!turns.empty() && turns.back().message_id == *item.message_id) {
      turns.back().text += "\n\n" + item.text;
      continue;
    }
    const auto time = times.find(*item.message_id);
    turns.push_back({std::move(item.text), *item.message_id, item.kind == ExportItemKind::learner ? "learner" : "tutor",
                     time == times.end() ? std::nullopt : time->second});
  }
  // Blank turns go only after joining, so a blank first piece still lets later text of its message
  // through.
  std::erase_if(turns, [](const DialogueTurn& turn) { return base::trim(turn.text).empty(); });
  return turns;
}

std::vector<DialogueRow> number_dialogue_pieces(const std::vector<DialogueTurn>& turns) {
  std::vector<DialogueRow> rows;
  rows.reserve(turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const DialogueTurn& turn = turns[i];
    rows.push_back(DialogueRow{turn.message_id, turn.text, turn.time, turn.speaker, i});
  }
  return rows;
}

kb::KbSessionSummary session_summary_row(const SessionRecord& record, std::uint64_t turn_count) {
  kb::KbSessionSummary row;
  row.id = record.id;
  row.title = record.title;
  row.kind = record.kind.value_or("teach");
  if (const auto* subject = store::session::known_value(record.subject)) row.discipline = subject->discipline;
  row.created_at = record.created_at;
  row.updated_at = record.updated_at;
  // The count is the caller's, not the number of stored messages.
  row.message_count = turn_count;
  return row;
}

std::vector<base::ZipEntry> read_export_attachments(const std::vector<ExportAttachmentFile>& files) {
  std::vector<base::ZipEntry> entries;
  for (const ExportAttachmentFile& file : files) {
    auto bytes = store::detail::read_file(file.path);
    if (bytes) {
      entries.push_back({file.entry_name, std::move(*bytes)});
      continue;
    }
    const std::string cause = bytes.error().message();
    log::warn("corvanel_api::routes::chats", "attachment left out of the export file={} error={}", file.path.string(),
              cause);
  }
  return entries;
}

}  // namespace corvanel::app
