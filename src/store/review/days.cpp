#include "store/review/days.h"

#include "base/ids.h"

#include <algorithm>
#include <array>
#include <optional>
#include <ctime>
#include <limits>

namespace corvanel::store::review {
namespace {

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

// Times at the ends of the 64-bit range stay there instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

constexpr std::int64_t kHourMs = 3'600'000;

std::int64_t saturating_mul_day(std::int64_t day) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(day, kDayMs, &product)) return product;
  return day > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

constexpr std::array<const char*, 12> kShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The two ASCII digits at `at` as a number; none when either is not a digit.
int two_digits_or(const std::string& text, std::size_t at, int fallback) {
  if (text.size() < at + 2) return fallback;
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return fallback;
  return (a - '0') * 10 + (b - '0');
}

}  // namespace

std::int64_t HostZone::utc_offset_ms(std::int64_t utc_ms) const {
  const std::int64_t seconds = floor_div(utc_ms, 1000);
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max()) return 0;
  // The schedule asks for the same few instants (an exam's midnights, now) for every item: a
  // small cache per thread spares the host's conversion, which takes a process-wide lock.
  struct CachedOffset {
    std::int64_t seconds = std::numeric_limits<std::int64_t>::min();
    std::int64_t offset_ms = 0;
  };
  thread_local std::array<CachedOffset, 64> cache;
  CachedOffset& slot = cache[static_cast<std::uint64_t>(seconds) % cache.size()];
  if (slot.seconds == seconds) return slot.offset_ms;
  const std::time_t instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  const std::int64_t offset_ms = localtime_r(&instant, &local) == nullptr ? 0 : std::int64_t{local.tm_gmtoff} * 1000;
  slot = {seconds, offset_ms};
  return offset_ms;
}

ZoneSourcePtr host_zone() {
  static const ZoneSourcePtr zone = std::make_shared<const HostZone>();
  return zone;
}

std::string format_iso_ms(std::int64_t ms) { return base::format_iso_timestamp(ms < 1 ? 0 : static_cast<std::uint64_t>(ms)); }

std::int64_t local_day_number(const ZoneSource& zone, std::int64_t utc_ms) {
  return floor_div(saturating_add(utc_ms, zone.utc_offset_ms(utc_ms)), kDayMs);
}

std::int64_t local_midnight_ms(const ZoneSource& zone, std::int64_t day) {
  const std::int64_t wall = saturating_mul_day(day);
  // The offsets that can be in force at the day's midnight: the double lookup's, and those
  // before and after every midnight the zone could place there (offsets span -12 h to +14 h).
  const std::int64_t at_wall = zone.utc_offset_ms(wall);
  std::array<std::int64_t, 4> offsets = {zone.utc_offset_ms(saturating_sub(wall, at_wall)), at_wall,
                                         zone.utc_offset_ms(saturating_sub(wall, 15 * kHourMs)),
                                         zone.utc_offset_ms(saturating_add(wall, 13 * kHourMs))};
  std::optional<std::int64_t> latest_midnight, first_after;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (std::find(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(i), offsets[i]) !=
        offsets.begin() + static_cast<std::ptrdiff_t>(i))
      continue;  // looked at already
    const std::int64_t candidate = saturating_sub(wall, offsets[i]);
    const std::int64_t local = saturating_add(candidate, zone.utc_offset_ms(candidate));
    // Midnight comes twice where the clocks go back across it: the later one starts the day
    // for good.
    if (local == wall && (!latest_midnight || candidate > *latest_midnight)) latest_midnight = candidate;
    if (floor_div(local, kDayMs) >= day && (!first_after || candidate < *first_after)) first_after = candidate;
  }
  if (latest_midnight) return *latest_midnight;
  // Midnight is skipped (the clocks jump across it): the day begins when they jump, the midnight
  // read with the offset in force before the jump.
  if (first_after) return *first_after;
  return saturating_sub(wall, offsets[0]);
}

std::string format_short_date(std::int64_t utc_ms, const ZoneSource& zone) {
  const std::int64_t local = saturating_add(utc_ms, zone.utc_offset_ms(utc_ms));
  const std::string text = format_iso_ms(local);
  int month = two_digits_or(text, 5, 1);
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  const int day = two_digits_or(text, 8, 1);
  return std::string(kShortMonthNames[static_cast<std::size_t>(month - 1)]) + " " + std::to_string(day);
}

}  // namespace corvanel::store::review
