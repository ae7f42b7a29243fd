#pragma once
// The chat store: one JSON file per chat in the data folder's "chats" folder. It keeps no file
// open and caches nothing.
#include "store/session/record.h"
#include "store/store_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvanel::store::session {

class ChatStore {
 public:
  explicit ChatStore(const std::filesystem::path& data_dir);

  // The chat's record; none when there is no such file or the record is newer than this build
  // (logged as a downgrade refusal, the file left untouched). Fails with the unsafe-id error
  // before touching the disk, the I/O error of a failed read, or the corrupt-file error.
  std::expected<std::optional<SessionRecord>, StoreError> load_session(std::string_view chat_id) const;

 private:
  std::filesystem::path chats_dir_;
};

}  // namespace corvanel::store::session
