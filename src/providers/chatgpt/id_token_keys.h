#pragma once
// Whether any candidate key of the account service's published key set verifies an identity
// token's RS256 signature (RSASSA-PKCS1-v1_5 with SHA-256). Keys that are not sane RSA public
// keys are passed over; the answer is yes or no.
#include <array>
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

bool verify_with_candidate_keys(const std::vector<JwksKey>& keys, const std::array<std::uint8_t, 32>& digest,
                                const std::string& signature);

}  // namespace corvanel::providers::chatgpt
