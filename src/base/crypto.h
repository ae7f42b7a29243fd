#pragma once
// Digests and the RSA signature check, over OpenSSL 3 (EVP).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::base {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of the SHA-256 of `data` (64 digits).
std::string sha256_hex(std::string_view data);

enum class HashAlgorithm { sha1, sha256, sha384, sha512 };

// The raw digest of `data`: 20, 32, 48 or 64 bytes.
std::string digest(HashAlgorithm algorithm, std::string_view data);

// RSASSA-PKCS1-v1_5 (RFC 8017) over a digest that was computed already: yes when `signature`
// is a valid signature of `message_digest` (made with `hash`) under the public key (modulus,
// exponent: big-endian bytes, leading zeros allowed). The key must be sane: an odd modulus of
// `min_modulus_bits` to `max_modulus_bits` bits, above the exponent, and an odd exponent
// above 1 and below 2^33. The signature must be exactly as long as the modulus. Every refusal,
// whatever its reason, is a plain no.
struct RsaModulusBits {
  int min = 0;
  int max = 4096;
};
bool verify_rsa_pkcs1_v15(std::string_view modulus, std::string_view exponent, HashAlgorithm hash,
                          std::string_view message_digest, std::string_view signature, RsaModulusBits bits = {});

// Standard Base64 (RFC 4648: A-Z a-z 0-9 + /) with "=" padding.
std::string encode_base64(std::string_view bytes);
// The bytes of canonical standard Base64: a length that is a multiple of 4, "=" padding only
// where it belongs, no stray bits in the last character, nothing outside the alphabet (line
// breaks included). None for anything else.
std::optional<std::string> decode_base64(std::string_view text);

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
