#pragma once
// Whether any candidate key of the account service's published key set verifies an identity
// token's RS256 signature (RSASSA-PKCS1-v1_5 with SHA-256). Keys that are not sane RSA public
// keys are passed over; the answer is yes or no.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::providers::chatgpt {

struct JwksKey {
  std::string n;  // modulus, big-endian bytes
  std::string e;  // public exponent, big-endian bytes
  std::optional<std::string> kid;  // the key set entry's "kid", when it is a string
};

// The largest modulus a key of the set may have; larger keys are passed over.
inline constexpr std::size_t kMaxJwksModulusBits = 4096;

// Whether any key of the accepted sizes could take the signature value: not empty, and no
// longer than the largest modulus.
inline bool is_takeable_signature(const std::string& signature) {
  return !signature.empty() && signature.size() <= kMaxJwksModulusBits / 8;
}

bool verify_with_candidate_keys(const std::vector<JwksKey>& keys, const std::array<std::uint8_t, 32>& digest,
                                const std::string& signature);

}  // namespace corvanel::providers::chatgpt
