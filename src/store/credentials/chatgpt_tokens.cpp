/*
 * Keeps a sign-in record in a JSON file and, when a secret backend is set, its tokens apart in
 * that backend. Saving splits the tokens off a copy of the record and stores them before the file
 * is written; loading reads the file first and merges the stored tokens back in. The move does the
 * same split on a record already on disk. Both writers hold a per-path mutex, while loading takes
 * none.
 */
#include "store/credentials/chatgpt_tokens.h"

#include "base/json_read.h"
#include "base/json_write.h"
#include "store/jsonio.h"

#include <mutex>
#include <unordered_map>

namespace corvanel::store::credentials {

namespace {

constexpr const char* kTokenNames[] = {"idToken", "accessToken", "refreshToken"};

// Gives one mutex per normalised path, so "a/./b" and "a/b" share a lock. Entries are never
// erased, which keeps the returned reference valid after map_lock is released. It holds back
// threads of this process only.
std::mutex& token_file_lock(const std::filesystem::path& path) {
  static std::mutex map_lock;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard hold(map_lock);
  auto& lock = locks[path.lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// The result points into the record, so edits through it change the record itself. Null means a
// level is missing or not an object.
Json* token_object(Json& record) {
  if (!record.is_object()) return nullptr;
  auto account = record.find("account");
  if (account == record.end() || !account->is_object()) return nullptr;
  auto tokens = account->find("tokens");
  if (tokens == account->end() || !tokens->is_object()) return nullptr;
  return &*tokens;
}

[[nodiscard]] std::expected<std::optional<Json>, StoreError> read_record_file(const std::filesystem::path& path) {
  auto bytes = detail::read_file(path);
  if (!bytes) {
    // A missing file is a success with an empty optional; other read failures and bad JSON are
    // errors.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<Json>();
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto value = base::parse_json(*bytes);
  if (!value) return std::unexpected(StoreError::corrupt(path, value.error().message));
  return std::optional<Json>(std::move(*value));
}

}  // namespace

Json split_chatgpt_tokens(Json& record) {
  Json taken = Json::object();
  Json* tokens = token_object(record);
  if (!tokens) return taken;
  for (const char* name : kTokenNames) {
    auto found = tokens->find(name);
    // Absent names are skipped: with idToken and refreshToken present, two members are taken and
    // other members stay.
    if (found == tokens->end()) continue;
    taken[name] = std::move(*found);
    tokens->erase(name);
  }
  return taken;
}

ChatGptTokenStore::ChatGptTokenStore(std::filesystem::path path) : path_(std::move(path)) {}

ChatGptTokenStore& ChatGptTokenStore::with_secret_backend(secrets::SecretStore backend) {
  backend_ = std::move(backend);
  return *this;
}

std::expected<void, StoreError> ChatGptTokenStore::save_chatgpt_record(const Json& record) const {
  std::lock_guard hold(token_file_lock(path_));
  if (!backend_) return write_json_pretty(path_, record, FileMode::secret);
  Json rest = record;
  const Json tokens = split_chatgpt_tokens(rest);
  if (!tokens.empty()) {
    auto written = backend_->secret_set(secrets::kAppService, kChatGptTokensAccount, base::encode_json_compact(tokens));
    // Returning here leaves the file as it was, so tokens are not dropped from it before the
    // backend has them.
    if (!written) return std::unexpected(secrets::to_store_error(written.error()));
  } else if (auto deleted = backend_->secret_delete(secrets::kAppService, kChatGptTokensAccount); !deleted) {
    return std::unexpected(secrets::to_store_error(deleted.error()));
  }
  return write_json_pretty(path_, rest, FileMode::secret);
}

std::expected<std::optional<Json>, StoreError> ChatGptTokenStore::load_chatgpt_record() const {
  auto record = read_record_file(path_);
  if (!record || !*record || !backend_) return record;
  Json* tokens = token_object(**record);
  if (!tokens) return record;
  for (const char* name : kTokenNames) {
    if (tokens->contains(name)) return record;  // a file that carries tokens is the whole truth
  }
  auto stored = backend_->secret_get(secrets::kAppService, kChatGptTokensAccount);
  if (!stored) return std::unexpected(secrets::to_store_error(stored.error()));
  // No stored set is not an error: the record goes back without tokens.
  if (!*stored) return record;
  auto parsed = base::parse_json(**stored);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(secrets::to_store_error(
        secrets::SecretError::unreadable(std::string(kChatGptTokensAccount), "the token set is not a JSON object")));
  }
  for (const char* name : kTokenNames) {
    if (auto found = parsed->find(name); found != parsed->end()) (*tokens)[name] = *found;
  }
  return record;
}

std::expected<std::size_t, StoreError> ChatGptTokenStore::move_plain_chatgpt_tokens() const {
  if (!backend_) return 0;
  std::lock_guard hold(token_file_lock(path_));
  auto record = read_record_file(path_);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return 0;
  const Json tokens = split_chatgpt_tokens(**record);
  // Stops before the backend write, so a file already stripped does not replace the stored set
  // with an empty one.
  if (tokens.empty()) return 0;
  auto written =
      secrets::write_app_secret_verified(backend_, kChatGptTokensAccount, base::encode_json_compact(tokens));
  if (!written) return std::unexpected(secrets::to_store_error(written.error()));
  // If this write fails, the tokens are in both places; loading still takes the file's, and a
  // later call repeats the move.
  if (auto saved = write_json_pretty(path_, **record, FileMode::secret); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return tokens.size();
}

}  // namespace corvanel::store::credentials
