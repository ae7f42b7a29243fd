#pragma once
// Digest helpers over OpenSSL.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::base {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of the SHA-256 of `data` (64 digits).
std::string sha256_hex(std::string_view data);

}  // namespace corvanel::base
