#include "store/session/store.h"

#include "base/ids.h"
#include "base/log.h"
#include "store/session/record_json.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace corvanel::store::session {
namespace {

constexpr std::uint32_t kSupportedVersion = 1;

// The whole file, none when it does not exist, or the operating system's error text.
std::expected<std::optional<std::string>, std::string> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::string bytes;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) bytes.append(buffer, n);
  if (std::ferror(file.get())) return std::unexpected(std::string(std::strerror(errno)));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

ChatStore::ChatStore(const std::filesystem::path& data_dir) : chats_dir_(data_dir / "chats") {}

std::expected<std::optional<SessionRecord>, StoreError> ChatStore::load_session(std::string_view chat_id) const {
  if (!base::is_safe_file_id(chat_id)) return std::unexpected(StoreError::unsafe_id(std::string(chat_id)));
  const std::filesystem::path path = chats_dir_ / (std::string(chat_id) + ".json");
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(StoreError::io(path, std::move(bytes.error())));
  if (!*bytes) return std::optional<SessionRecord>();
  auto record = parse_session_record(**bytes);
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
