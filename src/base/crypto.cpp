#include "base/crypto.h"

#include "base/ids.h"

#include <openssl/evp.h>

#include <algorithm>

namespace corvanel::base {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

namespace {
std::string digest_hex(const std::array<std::uint8_t, 32>& digest) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}
}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in slices that keep to whole 3-byte groups.
  constexpr std::size_t kSlice = 3 * (1 << 20);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::string sha256_hex(std::string_view data) { return digest_hex(sha256(data)); }

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Context() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(context_->ctx, data.data(), data.size()); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &len);
  EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
  return digest;
}

std::string Sha256::finish_hex() { return digest_hex(finish()); }

}  // namespace corvanel::base
