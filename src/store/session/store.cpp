#include "store/session/store.h"

#include "base/ids.h"
#include "base/json_read.h"
#include "base/log.h"
#include "store/atomic.h"
#include "store/jsonio.h"
#include "store/paths.h"
#include "store/session/record_json.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace corvanel::store::session {
namespace {

constexpr const char* kSessionStoreLog = "corvanel_store::session::store";

bool holds_message(const std::vector<StoredMessage>& messages, const StoredMessage& wanted) {
  const auto wanted_id = stored_message_id(wanted);
  for (const StoredMessage& message : messages) {
    if (wanted_id) {
      if (stored_message_id(message) == wanted_id) return true;
    } else if (const auto* raw = std::get_if<RawJson>(&message)) {
      if (!stored_message_id(message) && raw->value == std::get<RawJson>(wanted).value) return true;
    }
  }
  return false;
}

const MarkerMessage* find_marker(const std::vector<StoredMessage>& messages, std::string_view id) {
  for (const StoredMessage& message : messages) {
    if (const auto* marker = std::get_if<MarkerMessage>(&message); marker && marker->id == id) return marker;
  }
  return nullptr;
}

// A stored record under another id than its file's name: saving it would write it under that
// id, over another chat.
std::optional<StoreError> foreign_id(const std::filesystem::path& path, const std::string& stored_id,
                                     std::string_view chat_id) {
  if (stored_id == chat_id) return std::nullopt;
  return StoreError::corrupt(path, "the stored id " + base::encode_json_compact(Json(stored_id)) +
                                       " is not the file's name");
}

// The record's version when a newer build wrote it (logged: it reads as absent, never
// downgraded), else none.
std::optional<std::uint32_t> newer_version(std::string_view chat_id, std::optional<std::uint32_t> stored) {
  const std::uint32_t version = stored.value_or(kSessionRecordVersion);
  if (version <= kSessionRecordVersion) return std::nullopt;
  log::warn(kSessionStoreLog,
            "session record is newer than this build; reading as absent (downgrade refusal) chat={} found={} "
            "supported={}",
            chat_id, version, kSessionRecordVersion);
  return version;
}

}  // namespace

struct ChatStore::Loaded {
  std::optional<SessionRecord> record;
  std::optional<std::uint32_t> newer_version;  // set when the file is newer than this build
  std::string text;                            // the file's bytes, when asked to keep them
};

std::expected<std::filesystem::path, StoreError> record_file_path(const std::filesystem::path& dir,
                                                                  std::string_view id) {
  if (!base::is_safe_file_id(id)) return std::unexpected(StoreError::unsafe_file_id(std::string(id)));
  return dir / (std::string(id) + ".json");
}

void merge_stored_changes(SessionRecord& mine, const SessionRecord& stored) {
  // Copies go in by move: kept-key maps copy-construct but do not copy-assign.
  auto take = [](auto& to, const auto& from) { to = std::remove_cvref_t<decltype(from)>(from); };
  take(mine.title, stored.title);
  take(mine.title_source, stored.title_source);
  take(mine.title_usage, stored.title_usage);
  take(mine.subject, stored.subject);
  take(mine.subject_usage, stored.subject_usage);
  take(mine.annotations, stored.annotations);
  take(mine.attachments, stored.attachments);
  take(mine.attachments_bytes, stored.attachments_bytes);
  take(mine.settings, stored.settings);
  take(mine.extractions, stored.extractions);
  take(mine.review, stored.review);

  if (stored.messages.empty()) return;
  for (StoredMessage& message : mine.messages) {
    auto* marker = std::get_if<MarkerMessage>(&message);
    if (marker == nullptr) continue;
    const MarkerMessage* theirs = find_marker(stored.messages, marker->id);
    if (theirs == nullptr || !theirs->details || !theirs->details->is_object()) continue;
    const auto flag = theirs->details->find("inverted");
    if (flag == theirs->details->end()) continue;
    if (!marker->details) marker->details = Json::object();
    if (!marker->details->is_object()) continue;
    (*marker->details)["inverted"] = *flag;
  }
  const std::size_t own = mine.messages.size();
  for (const StoredMessage& message : stored.messages) {
    if (!holds_message(mine.messages, message)) mine.messages.push_back(message);
  }
  if (mine.messages.size() != own) {
    log::info(kSessionStoreLog, "merged save kept messages stored meanwhile chat={} kept={}", mine.id,
              mine.messages.size() - own);
  }
}

ChatStore::ChatStore(const std::filesystem::path& data_dir)
    : chats_dir_(chats_dir(data_dir)), write_lock_(std::make_shared<std::mutex>()) {}

std::expected<ChatStore::Loaded, StoreError> ChatStore::load(std::string_view chat_id, SessionSnapshot* earlier,
                                                             bool keep_text) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = detail::read_file(*path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return Loaded{};
    return std::unexpected(StoreError::io(*path, bytes.error()));
  }
  // The same text parses to the same record, which passed the checks below when it was read.
  if (earlier != nullptr && earlier->record.id == chat_id && *bytes == earlier->text) {
    return Loaded{std::move(earlier->record), std::nullopt, keep_text ? std::move(*bytes) : std::string()};
  }
  auto record = parse_session_record(*bytes);
  if (!record) return std::unexpected(std::move(record.error()).in_file(*path));
  if (auto foreign = foreign_id(*path, record->id, chat_id)) return std::unexpected(std::move(*foreign));
  if (auto newer = newer_version(chat_id, record->version)) return Loaded{std::nullopt, *newer, {}};
  return Loaded{std::move(*record), std::nullopt, keep_text ? std::move(*bytes) : std::string()};
}

std::expected<std::optional<SessionRecord>, StoreError> ChatStore::load_session(std::string_view chat_id) const {
  auto loaded = load(chat_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->record);
}

std::expected<std::optional<ChatStore::SessionTail>, StoreError> ChatStore::load_session_tail(
    std::string_view chat_id) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = detail::read_file(*path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<SessionTail>();
    return std::unexpected(StoreError::io(*path, bytes.error()));
  }
  auto read = parse_session_tail(*bytes);
  if (!read) return std::unexpected(std::move(read.error()).in_file(*path));
  if (auto foreign = foreign_id(*path, read->id, chat_id)) return std::unexpected(std::move(*foreign));
  if (newer_version(chat_id, read->version)) return std::optional<SessionTail>();
  return std::optional<SessionTail>(SessionTail{std::move(read->settings), std::move(read->tail)});
}

std::expected<std::optional<SessionSnapshot>, StoreError> ChatStore::load_session_snapshot(
    std::string_view chat_id) const {
  auto loaded = load(chat_id, nullptr, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!loaded->record) return std::nullopt;
  return SessionSnapshot{std::move(*loaded->record), std::move(loaded->text)};
}

std::expected<std::optional<SessionRecord>, StoreError> ChatStore::reload_session(std::string_view chat_id,
                                                                                  SessionSnapshot earlier) const {
  auto loaded = load(chat_id, &earlier);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->record);
}

std::expected<bool, StoreError> ChatStore::snapshot_current(std::string_view chat_id,
                                                            const SessionSnapshot& earlier) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = detail::read_file(*path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(StoreError::io(*path, bytes.error()));
  }
  return earlier.record.id == chat_id && *bytes == earlier.text;
}

std::expected<void, StoreError> ChatStore::save_session(const SessionRecord& record) const {
  auto path = record_file_path(chats_dir_, record.id);
  if (!path) return std::unexpected(std::move(path.error()));
  // The stamp goes on the written text only; the caller's record stays as it is.
  std::string text;
  if (record.version == kSessionRecordVersion) {
    text = encode_session_record(record);
  } else {
    SessionRecord stamped = record;
    stamped.version = kSessionRecordVersion;
    text = encode_session_record(stamped);
  }
  // A value nested deeper than the reader allows (a model's tool-call arguments, say) would make
  // the whole chat unreadable: keep the stored file instead.
  if (detail::json_nesting(text) > base::kJsonMaxDepth) {
    return std::unexpected(StoreError::message("the chat nests deeper than " + std::to_string(base::kJsonMaxDepth) +
                                               " levels and could not be read back; it was not saved"));
  }
  text.push_back('\n');
  return detail::replace_file(*path, text, FileMode::normal);
}

std::expected<MergedSave, StoreError> ChatStore::save_session_merged(SessionRecord& record) const {
  auto guard = lock();
  auto path = record_file_path(chats_dir_, record.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto loaded = load(record.id);
  if (!loaded) {
    if (!loaded.error().is<StoreError::Corrupt>()) return std::unexpected(std::move(loaded.error()));
    // What the damaged file held must not be lost to this save: keep it beside.
    auto moved = set_aside_damaged_file(*path);
    if (!moved) return std::unexpected(StoreError::io(*path, moved.error()));
    log::warn(kSessionStoreLog, "merged save moved a corrupt chat file aside chat={} error={} moved_to={}", record.id,
              loaded.error().reason(), path_text(*moved));
  } else if (loaded->newer_version) {
    log::warn(kSessionStoreLog, "merged save left a newer chat record untouched chat={} found={}", record.id,
              *loaded->newer_version);
    return MergedSave::newer_kept;
  } else if (!loaded->record) {
    log::info(kSessionStoreLog, "merged save skipped: the chat was deleted meanwhile chat={}", record.id);
    return MergedSave::chat_deleted;
  } else {
    merge_stored_changes(record, *loaded->record);
  }
  auto saved = save_session(record);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return MergedSave::saved;
}

std::expected<void, StoreError> ChatStore::delete_session(std::string_view chat_id) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(StoreError::io(*path, ec));
  return {};
}

bool ChatStore::session_exists(std::string_view chat_id) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::expected<bool, StoreError> ChatStore::session_file_present(std::string_view chat_id) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return false;
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(*path, ec).type();
  if (type == std::filesystem::file_type::not_found) return false;
  if (ec) return std::unexpected(StoreError::io(*path, ec));
  return true;
}

std::expected<std::vector<std::string>, StoreError> ChatStore::list_session_ids() const {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(chats_dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ids;
    return std::unexpected(StoreError::io(chats_dir_, ec));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (base::is_safe_file_id(id)) ids.push_back(std::move(id));
  }
  // A listing that broke off part way is a failure, not a shorter list.
  if (ec) return std::unexpected(StoreError::io(chats_dir_, ec));
  std::ranges::sort(ids);
  return ids;
}

}  // namespace corvanel::store::session
