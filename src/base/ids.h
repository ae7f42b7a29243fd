#pragma once
// Identifiers, timestamps and tokens shared by every store and route.
//   new_id("att")        -> "att_mjuohs00_0a1b2c3d" (kind, base-36 milliseconds, 4 random bytes)
//   random_hex_token()   -> 64 lower-case hex digits of 32 random bytes
//   now_iso_timestamp()  -> "2026-01-01T00:00:00.000Z"
//   parse_iso_timestamp_ms(" 2024-01-01T00:00:00.5Z ") -> 1704067200500
// None of them fails; all are safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::base {

std::string new_id(std::string_view kind);
std::string random_hex_token();
// Compares in a time that does not depend on where the texts differ (the length is not hidden).
bool constant_time_eq(std::string_view expected, std::string_view presented);
std::string format_iso_timestamp(std::uint64_t unix_ms);
std::string now_iso_timestamp();
// Milliseconds since 1970 of a stored timestamp: YYYY-MM-DDTHH:MM:SS, an optional fraction
// (its first three digits count, never rounded) and a final Z, white space around it ignored.
// Upper-case T and Z only; hours below 24, minutes below 60, seconds up to 60 (a leap second
// adds 60 seconds); no offsets, no dates before 1970. Anything else gives none.
std::optional<std::int64_t> parse_iso_timestamp_ms(std::string_view text);
// Days since 1970-01-01 of exactly YYYY-MM-DD (a real Gregorian date, year 1970 or later); not
// trimmed.
std::optional<std::int64_t> parse_civil_date(std::string_view text);
// Non-empty and only ASCII letters, digits, '-' and '_': safe as a file or folder name.
bool is_safe_file_id(std::string_view id);

// Pieces of the above, exposed for callers with their own clock or randomness.
std::string to_base36(std::uint64_t value);
std::string hex_lower(std::string_view bytes);

}  // namespace corvanel::base
