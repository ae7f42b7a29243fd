#include "store/session/store.h"

#include "base/ids.h"
#include "base/log.h"
#include "store/jsonio.h"
#include "store/paths.h"
#include "store/session/record_json.h"

namespace corvanel::store::session {
namespace {

constexpr std::uint32_t kSupportedVersion = 1;

}  // namespace

ChatStore::ChatStore(const std::filesystem::path& data_dir) : chats_dir_(chats_dir(data_dir)) {}

std::expected<std::optional<SessionRecord>, StoreError> ChatStore::load_session(std::string_view chat_id) const {
  if (!base::is_safe_file_id(chat_id)) return std::unexpected(StoreError::unsafe_file_id(std::string(chat_id)));
  const std::filesystem::path path = chats_dir_ / (std::string(chat_id) + ".json");
  auto bytes = detail::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<SessionRecord>();
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto record = parse_session_record(*bytes);
  if (!record) return std::unexpected(StoreError::corrupt(path, std::move(record.error())));
  const std::uint32_t version = record->version.value_or(kSupportedVersion);
  if (version > kSupportedVersion) {
    log::warn("corvanel_store::session::store",
              "session record is newer than this build; reading as absent (downgrade refusal) chat={} found={} "
              "supported={}",
              chat_id, version, kSupportedVersion);
    return std::optional<SessionRecord>();
  }
  return std::optional<SessionRecord>(std::move(*record));
}

}  // namespace corvanel::store::session
