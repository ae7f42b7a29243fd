#include "app/sessions/text.h"

#include "notebook/export_items.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/files.h"

#include <algorithm>
#include <map>

namespace corvanel::app {
namespace {

using namespace store::session;
using notebook::collect_export_items;
using notebook::ExportItem;
using notebook::ExportItemKind;

// Message id to timestamp; the first message with an id wins.
std::map<std::string, std::optional<std::string>, std::less<>> message_times(const SessionRecord& record) {
  std::map<std::string, std::optional<std::string>, std::less<>> times;
  for (const StoredMessage& message : record.messages) {
    std::visit(
        [&](const auto& m) {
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
    if (!turns.empty() && turns.back().message_id == *item.message_id) {
      turns.back().text += "\n\n" + item.text;
      continue;
    }
    const auto time = times.find(*item.message_id);
    turns.push_back({std::move(item.text), *item.message_id, item.kind == ExportItemKind::learner ? "learner" : "tutor",
                     time == times.end() ? std::nullopt : time->second});
  }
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
  row.message_count = turn_count;
  return row;
}

std::expected<std::vector<MeasuredAttachmentFile>, UnreadableAttachment> read_export_attachments(
    const std::vector<ExportAttachmentFile>& files) {
  std::vector<MeasuredAttachmentFile> measured;
  std::string block(kExportReadBlock, '\0');
  for (const ExportAttachmentFile& file : files) {
    std::string failure;
    try {
      // Listed without following links, and opened so: a link put in place since is refused.
      auto fd = platform::open_regular_no_follow(file.path);
      if (!fd && (fd.error() == std::errc::no_such_file_or_directory || fd.error() == std::errc::not_a_directory)) continue;
      MeasuredAttachmentFile entry{file.entry_name, file.path, 0, 0};
      if (!fd) failure = fd.error().message();
      while (failure.empty()) {
        auto got = platform::read_some(fd->get(), block);
        if (!got) {
          failure = got.error().message();
          break;
        }
        if (*got == 0) break;
        entry.crc32 = base::zip_crc32(entry.crc32, std::string_view(block.data(), *got));
        entry.size += *got;
      }
      if (failure.empty()) {
        measured.push_back(std::move(entry));
        continue;
      }
    } catch (const std::exception& error) {  // out of memory, say: still this file's failure
      failure = error.what();
    }
    log::warn("corvanel_api::routes::chats", "attachment could not be read for the export file={} error={}",
              file.path.string(), failure);
    return std::unexpected(UnreadableAttachment{file.entry_name, failure});
  }
  return measured;
}

}  // namespace corvanel::app
