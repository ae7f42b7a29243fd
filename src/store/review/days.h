#pragma once
// Review days and times. The review records keep every time as UTC timestamp text, but the
// schedule counts in the learner's local calendar days: a review due in three days falls due
// at a local midnight, and an exam is a local date. Times here are milliseconds since 1970
// (signed); day numbers count days since 1970-01-01 (day 0), floor-divided, so times before
// 1970 fall into negative days. Nothing here fails, and nothing reads the clock: callers pass
// now (platform::unix_millis_now, which tests set).
//
//   local_day_number(zone, ms)        the local calendar day of an instant
//   local_midnight_ms(zone, day)      the first instant of a local day
//   format_short_date(ms, zone)       "Mar 5"
//   format_iso_ms(ms)                 "1970-01-01T00:00:00.000Z" for every time below 1
//
// The timestamp and date parsers are base::parse_iso_timestamp_ms and base::parse_civil_date.
#include <cstdint>
#include <memory>
#include <string>

namespace corvanel::store::review {

inline constexpr std::int64_t kDayMs = 86'400'000;

// Where the learner's local time comes from. Its one operation: the milliseconds to add to a
// UTC time to get the local wall-clock time at that instant.
class ZoneSource {
 public:
  virtual ~ZoneSource() = default;
  virtual std::int64_t utc_offset_ms(std::int64_t utc_ms) const = 0;
};

using ZoneSourcePtr = std::shared_ptr<const ZoneSource>;

// The host's own time-zone rules (daylight saving included), asked through localtime_r for the
// whole second the instant falls in; 0 where the host cannot convert the instant. Answers are
// cached per thread by the second: the rules are read once per process (TZ set later is not seen).
class HostZone final : public ZoneSource {
 public:
  std::int64_t utc_offset_ms(std::int64_t utc_ms) const override;
};

// A zone that is always `offset_ms` ahead of UTC (tests, hosts with a fixed zone).
class FixedOffsetZone final : public ZoneSource {
 public:
  explicit FixedOffsetZone(std::int64_t offset_ms) : offset_ms_(offset_ms) {}
  std::int64_t utc_offset_ms(std::int64_t) const override { return offset_ms_; }

 private:
  std::int64_t offset_ms_;
};

// One shared HostZone.
ZoneSourcePtr host_zone();

// The store-wide timestamp text of a time, with every time below 1 written as the epoch.
std::string format_iso_ms(std::int64_t ms);

// floor((utc_ms + offset) / day).
std::int64_t local_day_number(const ZoneSource& zone, std::int64_t utc_ms);

// The first instant of local day `day`: its midnight, with the offset in force at that
// midnight. Where midnight comes twice (clocks set back across it), the later one; where it is
// skipped (clocks moved forward across it), the moment the clocks move.
std::int64_t local_midnight_ms(const ZoneSource& zone, std::int64_t day);

// The local date of a time for people: a three-letter English month, a space and the day
// without a leading zero ("Mar 5"). A local time before 1970 shows as Jan 1.
std::string format_short_date(std::int64_t utc_ms, const ZoneSource& zone);

}  // namespace corvanel::store::review
