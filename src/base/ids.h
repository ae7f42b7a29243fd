#pragma once
// Identifiers, timestamps and tokens shared by every store and route.
//   new_id("att")        -> "att_mjuohs00_0a1b2c3d" (kind, base-36 milliseconds, 4 random bytes)
//   random_hex_token()   -> 64 lower-case hex digits of 32 random bytes
//   now_iso_timestamp()  -> "2026-01-01T00:00:00.000Z"
// None of them fails; all are safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::base {

std::string new_id(std::string_view kind);
std::string random_hex_token();
// Compares in a time that does not depend on where the texts differ (the length is not hidden).
bool constant_time_eq(std::string_view expected, std::string_view presented);
std::string format_iso_timestamp(std::uint64_t unix_ms);
std::string now_iso_timestamp();
// Non-empty and only ASCII letters, digits, '-' and '_': safe as a file or folder name.
bool is_safe_file_id(std::string_view id);

// Pieces of the above, exposed for callers with their own clock or randomness.
std::string to_base36(std::uint64_t value);
std::string hex_lower(std::string_view bytes);

}  // namespace corvanel::base
