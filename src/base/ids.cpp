/*
 * Turns clock milliseconds and random bytes into printable ids, tokens and timestamps, and reads
 * timestamps back into milliseconds. new_id joins base-36 time with hex digits, while
 * parse_iso_timestamp_ms gives its first ten characters to parse_civil_date and adds the time of
 * day. Both parsers check the length before they index, because digits_at does not. The only
 * shared data are constant digit tables.
 */
#include "base/ids.h"

#include "base/unicode.h"
#include "platform/clock.h"
#include "platform/random.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <iterator>

namespace corvanel::base {

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned on purpose: a negative char would shift to a negative index for bytes from 0x80 up.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string to_base36(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (value == 0) return "0";
  // Thirteen digits hold any 64-bit value, as 36^13 exceeds 2^64. They are stored lowest first,
  // hence the reversed copy below.
  std::array<char, 13> buf{};
  std::size_t n = 0;
  while (value > 0) {
    buf[n++] = digits[value % 36];
    value /= 36;
  }
  return std::string(std::make_reverse_iterator(buf.begin() + n), std::make_reverse_iterator(buf.begin()));
}

std::string new_id(std::string_view kind) {
  auto random = hex_lower(platform::random_bytes(4));
  std::string id(kind);
  id += '_';
  id += to_base36(platform::unix_millis_now());
  id += '_';
  id += random;
  return id;
}

std::string random_hex_token() { return hex_lower(platform::random_bytes(32)); }

bool constant_time_eq(std::string_view expected, std::string_view presented) {
  if (expected.size() != presented.size()) return false;
  // The volatile accumulator is the optimisation barrier: no early exit on a difference.
  volatile unsigned char acc = 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char same = static_cast<unsigned char>(expected[i] == presented[i]);
    // One mismatch clears acc for good, since & cannot set it again. Two empty texts skip the loop
    // and compare equal.
    acc = acc & same;
  }
  return acc != 0;
}

std::string format_iso_timestamp(std::uint64_t ms) {
  std::uint64_t millis = ms % 1000;
  std::uint64_t secs = ms / 1000;
  std::uint64_t days = ms / 86'400'000;
  std::uint64_t sod = secs % 86'400;
  // Civil date from days since 1970-01-01, in 400-year eras counted from 0000-03-01.
  std::uint64_t z = days + 719'468;
  std::uint64_t era = z / 146'097;
  std::uint64_t doe = z - era * 146'097;
  // Taking out the era's leap days first makes the division by 365 exact at year ends. Day 0 gives
  // z 719468, era 4, doe 135080 and yoe 369.
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so a leap day falls last in the year; five months from March span 153
  // days. Day 0 continues with doy 306, mp 10, day 1, month 1.
  std::uint64_t mp = (5 * doy + 2) / 153;
  std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the March-based year before, so they add one: 369 + 1600
  // + 1 = 1970.
  std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02llu.%03lluZ",
                static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                static_cast<unsigned long long>(day), static_cast<unsigned long long>(sod / 3600),
                static_cast<unsigned long long>((sod % 3600) / 60), static_cast<unsigned long long>(sod % 60),
                static_cast<unsigned long long>(millis));
  return buf;
}

std::string now_iso_timestamp() { return format_iso_timestamp(platform::unix_millis_now()); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number written by the ASCII digits at [from, from + count); none when one is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  // No bounds check here: callers must have made sure that from + count lies within the text.
  for (std::size_t i = from; i < from + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parse_civil_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto year = digits_at(text, 0, 4);
  auto month = digits_at(text, 5, 2);
  auto day = digits_at(text, 8, 2);
  if (!year || !month || !day || *year < 1970 || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches what the range checks above let through, such as 2023-02-29 or day 31 in April.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

std::optional<std::int64_t> parse_iso_timestamp_ms(std::string_view text) {
  text = trim(text);
  // Twenty characters is the form without a fraction, so every fixed position read below exists.
  if (text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text.back() != 'Z')
    return std::nullopt;
  auto day = parse_civil_date(text.substr(0, 10));
  auto hours = digits_at(text, 11, 2);
  auto minutes = digits_at(text, 14, 2);
  auto seconds = digits_at(text, 17, 2);
  if (!day || !hours || !minutes || !seconds || *hours >= 24 || *minutes >= 60 || *seconds > 60) return std::nullopt;
  int millis = 0;
  if (text.size() > 20) {
    // Drops the 20 characters up to the point and the final Z; "00.Z" leaves nothing and is
    // refused.
    const std::string_view fraction = text.substr(20, text.size() - 21);
    if (text[19] != '.' || fraction.empty()) return std::nullopt;
    for (std::size_t i = 0; i < fraction.size(); ++i) {
      if (!is_digit(fraction[i])) return std::nullopt;
      // Place values keep short fractions right: .5 gives 500 and .1239 gives 123. Later digits
      // are still checked.
      if (i < 3) millis += (fraction[i] - '0') * (i == 0 ? 100 : i == 1 ? 10 : 1);
    }
  }
  return *day * 86'400'000 + std::int64_t{*hours} * 3'600'000 + *minutes * 60'000 + *seconds * 1'000 + millis;
}

bool is_safe_file_id(std::string_view id) {
  // The loop finds nothing to reject in an empty id, so it would otherwise pass.
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvanel::base
