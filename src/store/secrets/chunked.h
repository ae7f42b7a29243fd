#pragma once
// Chunked: the SecretBackend the system uses. A value longer than `limit` bytes is stored as
// numbered pieces ("<account>#<generation><n>", n from 1) plus a manifest in the value's own
// entry: "corvanel-chunked:v1:<a|b>:<count>:<16 hex digits of SHA-256>". Successive chunked
// writes alternate the generation letter, so the old value stays whole until the new
// manifest replaces it. Writes, reads and deletes of one account are serialised by a lock of
// that account, so concurrent writes never interleave their pieces.
#include "store/secrets/secret_backend.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace corvanel::store::secrets {

inline constexpr std::string_view kChunkManifestPrefix = "corvanel-chunked:v1:";
inline constexpr std::uint64_t kMaxChunks = 64;
inline constexpr std::uint64_t kKeyringEntryLimit = 2560;

struct ChunkManifest {
  char generation = 'a';
  std::uint64_t count = 0;
  std::string digest;
};

struct NotAManifest {};
// An Unreadable error "malformed chunk manifest", NotAManifest for a plain value, or the manifest.
[[nodiscard]] std::expected<std::variant<NotAManifest, ChunkManifest>, SecretError> parse_chunk_manifest(
    std::string_view account, std::string_view text);
// Pieces of at most `limit` bytes, cut on UTF-8 character boundaries.
std::vector<std::string_view> split_secret_pieces(std::string_view value, std::uint64_t limit);
// The first 8 bytes of SHA-256, lower-case hex.
std::string chunk_digest(std::string_view text);

class Chunked final : public SecretBackend {
 public:
  // `limit` is at least 4 (the longest UTF-8 character).
  Chunked(std::shared_ptr<KeyringEntries> inner, std::uint64_t limit);

  std::string debug_description() const override;
  [[nodiscard]] SecretText secret_get(std::string_view service, std::string_view account) override;
  [[nodiscard]] SecretDone secret_set(std::string_view service, std::string_view account,
                                      std::string_view value) override;
  [[nodiscard]] SecretDone secret_delete(std::string_view service, std::string_view account) override;
  std::string_view secret_backend_name() const override;

 private:
  std::shared_ptr<std::mutex> account_lock(std::string_view service, std::string_view account);
  [[nodiscard]] SecretText get_locked(std::string_view service, std::string_view account);
  void remove_superseded_chunks(std::string_view service, std::string_view account, const ChunkManifest& old);

  std::shared_ptr<KeyringEntries> inner_;
  std::uint64_t limit_;
  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace corvanel::store::secrets
