#include "base/ids.h"

#include "platform/clock.h"
#include "platform/random.h"

#include <array>
#include <cstdio>
#include <iterator>

namespace corvanel::base {

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string to_base36(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (value == 0) return "0";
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
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::uint64_t mp = (5 * doy + 2) / 153;
  std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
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

bool is_safe_file_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvanel::base
