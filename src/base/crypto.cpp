#include "base/crypto.h"

#include "base/ids.h"

#include <openssl/evp.h>

namespace corvanel::base {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view data) {
  auto digest = sha256(data);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace corvanel::base
