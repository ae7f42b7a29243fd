#include "providers/chatgpt/id_token_keys.h"

#include "base/crypto.h"

namespace corvanel::providers::chatgpt {

bool verify_with_candidate_keys(const std::vector<JwksKey>& keys, const std::array<std::uint8_t, 32>& digest,
                                const std::string& signature) {
  const std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  for (const auto& candidate : keys) {
    // Keys of the published set larger than the largest accepted modulus are passed over.
    if (base::verify_rsa_pkcs1_v15(candidate.n, candidate.e, base::HashAlgorithm::sha256, digest_bytes, signature,
                                   {.min = 0, .max = static_cast<int>(kMaxJwksModulusBits)})) {
      return true;
    }
  }
  return false;
}

}  // namespace corvanel::providers::chatgpt
