#include "store/secrets/chunked.h"

#include "base/crypto.h"
#include "base/ids.h"
#include "base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace corvanel::store::secrets {

namespace {

constexpr std::string_view kChunkedLog = "corvanel_store::secrets::chunked";

std::string piece_account(std::string_view account, char generation, std::uint64_t n) {
  return fmt::format("{}#{}{}", account, generation, n);
}

SecretError malformed(std::string_view account) {
  return SecretError::unreadable(std::string(account), "malformed chunk manifest");
}

bool looks_like_manifest(std::string_view value) {
  return value.size() >= kChunkManifestPrefix.size() && value.starts_with(kChunkManifestPrefix);
}

}  // namespace

std::expected<std::variant<NotAManifest, ChunkManifest>, SecretError> parse_chunk_manifest(std::string_view account,
                                                                                           std::string_view text) {
  if (!looks_like_manifest(text)) return NotAManifest{};
  std::string_view rest = text.substr(kChunkManifestPrefix.size());
  const auto first = rest.find(':');
  if (first == std::string_view::npos) return std::unexpected(malformed(account));
  const auto second = rest.find(':', first + 1);
  if (second == std::string_view::npos) return std::unexpected(malformed(account));
  const std::string_view generation = rest.substr(0, first);
  std::string_view count = rest.substr(first + 1, second - first - 1);
  const std::string_view digest = rest.substr(second + 1);
  if (generation != "a" && generation != "b") return std::unexpected(malformed(account));
  if (count.starts_with('+')) count.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (count.empty() || ec != std::errc() || end != count.data() + count.size() || n < 1 || n > kMaxChunks) {
    return std::unexpected(malformed(account));
  }
  if (digest.size() != 16) return std::unexpected(malformed(account));
  return ChunkManifest{generation[0], n, std::string(digest)};
}

std::vector<std::string_view> split_secret_pieces(std::string_view value, std::uint64_t limit) {
  std::vector<std::string_view> pieces;
  while (!value.empty()) {
    std::size_t cut = std::min<std::uint64_t>(value.size(), limit);
    while (cut < value.size() && cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = std::min<std::uint64_t>(value.size(), limit);  // not UTF-8: cut where the limit falls
    pieces.push_back(value.substr(0, cut));
    value.remove_prefix(cut);
  }
  return pieces;
}

std::string chunk_digest(std::string_view text) {
  const auto hash = base::sha256(text);
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(hash.data()), 8));
}

Chunked::Chunked(std::shared_ptr<KeyringEntries> inner, std::uint64_t limit)
    : inner_(std::move(inner)), limit_(std::max<std::uint64_t>(limit, 4)) {}

std::string Chunked::debug_description() const {
  return fmt::format("Chunked {{ inner: {}, limit: {} }}", inner_->debug_description(), limit_);
}

std::string_view Chunked::secret_backend_name() const { return inner_->backend_name(); }

std::shared_ptr<std::mutex> Chunked::account_lock(std::string_view service, std::string_view account) {
  std::lock_guard hold(locks_mutex_);
  auto& lock = locks_[fmt::format("{}\n{}", service, account)];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

SecretText Chunked::secret_get(std::string_view service, std::string_view account) {
  const auto lock = account_lock(service, account);
  std::lock_guard hold(*lock);
  return get_locked(service, account);
}

SecretText Chunked::get_locked(std::string_view service, std::string_view account) {
  auto stored = inner_->keyring_get_text(service, account);
  if (!stored || !*stored) return stored;
  auto parsed = parse_chunk_manifest(account, **stored);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (std::holds_alternative<NotAManifest>(*parsed)) return stored;
  const auto& manifest = std::get<ChunkManifest>(*parsed);
  std::string joined;
  for (std::uint64_t n = 1; n <= manifest.count; ++n) {
    auto piece = inner_->keyring_get_text(service, piece_account(account, manifest.generation, n));
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) {
      return std::unexpected(
          SecretError::unreadable(std::string(account), fmt::format("chunk {} of {} is missing", n, manifest.count)));
    }
    joined += **piece;
  }
  if (chunk_digest(joined) != manifest.digest) {
    return std::unexpected(SecretError::unreadable(std::string(account), "the chunks do not match their manifest"));
  }
  return std::optional<std::string>(std::move(joined));
}

SecretDone Chunked::secret_set(std::string_view service, std::string_view account, std::string_view value) {
  const auto lock = account_lock(service, account);
  std::lock_guard hold(*lock);
  std::optional<ChunkManifest> previous;
  auto stored = inner_->keyring_get_text(service, account);
  if (!stored) {
    if (!stored.error().is<SecretError::Unreadable>()) return std::unexpected(std::move(stored.error()));
  } else if (*stored) {
    auto parsed = parse_chunk_manifest(account, **stored);
    if (parsed && std::holds_alternative<ChunkManifest>(*parsed)) previous = std::get<ChunkManifest>(*parsed);
  }

  if (value.size() > limit_ || looks_like_manifest(value)) {
    const auto pieces = split_secret_pieces(value, limit_);
    if (pieces.size() > kMaxChunks) {
      return std::unexpected(SecretError::too_large(std::string(account), value.size(), limit_ * kMaxChunks));
    }
    const char generation = previous && previous->generation == 'a' ? 'b' : 'a';
    for (std::uint64_t n = 1; n <= kMaxChunks; ++n) {
      const std::string leftover = piece_account(account, generation, n);
      auto existing = inner_->keyring_get_text(service, leftover);
      if (!existing) return std::unexpected(std::move(existing.error()));
      if (!*existing) break;
      if (auto deleted = inner_->keyring_delete_entry(service, leftover); !deleted) return deleted;
    }
    for (std::uint64_t n = 1; n <= pieces.size(); ++n) {
      auto written = inner_->keyring_set_text(service, piece_account(account, generation, n), pieces[n - 1]);
      if (!written) return written;
    }
    const std::string manifest =
        fmt::format("{}{}:{}:{}", kChunkManifestPrefix, generation, pieces.size(), chunk_digest(value));
    if (auto written = inner_->keyring_set_text(service, account, manifest); !written) return written;
  } else if (auto written = inner_->keyring_set_text(service, account, value); !written) {
    return written;
  }
  if (previous) remove_superseded_chunks(service, account, *previous);
  return {};
}

void Chunked::remove_superseded_chunks(std::string_view service, std::string_view account, const ChunkManifest& old) {
  for (std::uint64_t n = 1; n <= old.count; ++n) {
    if (auto deleted = inner_->keyring_delete_entry(service, piece_account(account, old.generation, n)); !deleted) {
      log::warn(kChunkedLog, "could not remove a superseded keychain chunk account={} error={}", account,
                deleted.error().text());
    }
  }
}

SecretDone Chunked::secret_delete(std::string_view service, std::string_view account) {
  const auto lock = account_lock(service, account);
  std::lock_guard hold(*lock);
  auto stored = inner_->keyring_get_text(service, account);
  if (!stored && !stored.error().is<SecretError::Unreadable>()) return std::unexpected(std::move(stored.error()));
  if (stored && *stored) {
    auto parsed = parse_chunk_manifest(account, **stored);
    if (parsed && std::holds_alternative<ChunkManifest>(*parsed)) {
      const auto& manifest = std::get<ChunkManifest>(*parsed);
      for (std::uint64_t n = 1; n <= manifest.count; ++n) {
        if (auto deleted = inner_->keyring_delete_entry(service, piece_account(account, manifest.generation, n));
            !deleted) {
          return deleted;
        }
      }
    }
  }
  return inner_->keyring_delete_entry(service, account);
}

}  // namespace corvanel::store::secrets
