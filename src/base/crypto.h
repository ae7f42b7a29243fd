#pragma once
// Digest helpers over OpenSSL.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvanel::base {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of the SHA-256 of `data` (64 digits).
std::string sha256_hex(std::string_view data);

// Standard Base64 (RFC 4648: A-Z a-z 0-9 + /) with "=" padding.
std::string encode_base64(std::string_view bytes);

// SHA-256 fed piece by piece, for content that streams through in chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest of everything fed so far; the hasher starts afresh afterwards.
  std::array<std::uint8_t, 32> finish();
  // The same as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace corvanel::base
