/*
 * Compares the time, identifier, token and file-id helpers with fixed results, several of them
 * through tables that one loop walks, streaming the input so that a failing row names itself.
 * Results that depend on the moment are pinned by FixedClock, which replaces the clock that
 * now_iso_timestamp and new_id read without being passed one. Fixed clocks sit in blocks of their
 * own, because the destructor must run before the next one is installed or the system clock is
 * read. Random parts are matched by shape, not by value.
 */
#include "base/ids.h"

#include "platform/clock.h"
#include "support/patterns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace corvanel::base {
namespace {

// Installs a fixed clock for one test and restores the system clock after it.
class FixedClock {
 public:
  // The lambda copies ms, because it is called after the constructor's parameter is gone.
  explicit FixedClock(std::uint64_t ms) {
    platform::set_clock_for_testing([ms] { return ms; });
  }
  // An empty function stands for the system clock. Nested instances would not stack: the inner
  // destructor would remove the outer clock as well.
  ~FixedClock() { platform::set_clock_for_testing({}); }
};

TEST(Timestamps, FormatTable) {
  // The third row ends a leap day: 951'782'400'000 + 86'399'999 = 951'868'799'999, one millisecond
  // before 1 March.
  struct Case {
    std::uint64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {951'868'799'999, "2000-02-29T23:59:59.999Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},  // 2100 is not a leap year
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {1'767'225'600'000, "2026-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::uint64_t>::max(), "584556019-04-03T14:25:51.615Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso_timestamp(c.ms), c.want) << c.ms;
}

TEST(Timestamps, ParseTable) {
  constexpr std::int64_t kDay = 86'400'000;
  constexpr std::int64_t k2024 = 19'723 * kDay;  // 2024-01-01T00:00:00Z
  // A wanted value is days since 1 January plus the time of day: 29 February is 31 + 28 = 59 days
  // on, and 10 hours are 36'000'000 ms. The optional keeps a parsed 0 apart from a refusal.
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.000Z", 0},
      {"2024-01-01T00:00:00Z", k2024},
      {"2024-02-29T10:00:00Z", k2024 + 59 * kDay + 36'000'000},
      {"2000-02-29T00:00:00Z", 11'016 * kDay},
      {"2023-02-29T10:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59.999Z", std::nullopt},
      {"2024-01-01T00:00:60Z", k2024 + 60'000},  // a leap second runs into the next minute
      {"2024-01-01T00:01:00Z", k2024 + 60'000},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:00.5Z", k2024 + 500},
      {"2024-01-01T00:00:00.05Z", k2024 + 50},
      {"2024-01-01T00:00:00.123456Z", k2024 + 123},
      {"2024-01-01T00:00:00.999999Z", k2024 + 999},  // cut, never rounded
      {" \t2024-01-01T00:00:00.5Z\u00a0 ", k2024 + 500},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00.5xZ", std::nullopt},
      {"2024-01-01T00:00:00,5Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T23:60:00Z", std::nullopt},
      {"2024-01-01T10:00Z", std::nullopt},
      {"2024-01-01T10:00:00", std::nullopt},
      {"2024-01-01T10:00:00+02:00", std::nullopt},
      {"2024-01-01t10:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00z", std::nullopt},
      {"2024-01-01 10:00:00Z", std::nullopt},
      {"2024-1-01T10:00:00Z", std::nullopt},
      {"2024-01-01T1a:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_timestamp_ms(c.text), c.want) << c.text;
}

TEST(Timestamps, ParseReadsWhatFormatWrites) {
  // The last value ends the year 9999, after which the written year grows to five digits.
  for (std::uint64_t ms : {0ull, 951'782'400'000ull, 1'700'000'000'123ull, 253'402'300'799'999ull})
    EXPECT_EQ(parse_iso_timestamp_ms(format_iso_timestamp(ms)), static_cast<std::int64_t>(ms)) << ms;
}

TEST(Timestamps, CivilDateIsExactAndUntrimmed) {
  EXPECT_EQ(parse_civil_date("1970-01-01"), 0);
  // 19'723 days lead to 1 January 2024, then 31 + 29 + 4 = 64 more.
  EXPECT_EQ(parse_civil_date("2024-03-05"), 19'787);
  EXPECT_EQ(parse_civil_date(" 2024-03-05"), std::nullopt);
  EXPECT_EQ(parse_civil_date("2024-03-5"), std::nullopt);
  EXPECT_EQ(parse_civil_date("2024-13-01"), std::nullopt);
  EXPECT_EQ(parse_civil_date("2024-06-00"), std::nullopt);
  // A real date, but before day 0, so it is refused rather than given as -1.
  EXPECT_EQ(parse_civil_date("1969-12-31"), std::nullopt);
}

TEST(Timestamps, NowReadsTheClock) {
  {
    FixedClock clock(1'700'000'000'123);
    EXPECT_EQ(now_iso_timestamp(), "2023-11-14T22:13:20.123Z");
  }
  // The end of the block has restored the system clock, so just the shape can be predicted.
  EXPECT_TRUE(corvanel::testing::matches(now_iso_timestamp(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
}

TEST(Identifiers, Base36TimePart) {
  struct Case {
    std::uint64_t value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {35, "z"},
      {36, "10"},
      {1'767'225'600'000, "mjuohs00"},        // 2026-01-01
      {2'821'109'907'455, "zzzzzzzz"},        // the last 8-digit moment
      {2'821'109'907'456, "100000000"},       // 2059-05-25T17:38:27.456Z: 36^8, no padding
      {std::numeric_limits<std::uint64_t>::max(), "3w5e11264sgsf"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_base36(c.value), c.want) << c.value;
}

TEST(Identifiers, ShapeAndClock) {
  {
    FixedClock clock(1'767'225'600'000);
    // The prefix with its underscore, eight time digits and the next underscore make 4 + 8 + 1 =
    // 13 characters, the part compared below.
    auto a = new_id("att");
    auto b = new_id("att");
    EXPECT_TRUE(corvanel::testing::matches(a, "att_mjuohs00_[0-9a-f]{8}")) << a;
    // Same millisecond: only the random part tells them apart.
    EXPECT_EQ(a.substr(0, 13), b.substr(0, 13));
    // Eight hex digits have 2^32 values, so two evenly drawn parts agree about once in four
    // billion runs.
    EXPECT_NE(a, b);
    EXPECT_TRUE(is_safe_file_id(a));
  }
  {
    FixedClock epoch(0);  // the system clock before 1970 reads as the epoch
    EXPECT_TRUE(corvanel::testing::matches(new_id("chat"), "chat_0_[0-9a-f]{8}"));
    EXPECT_EQ(now_iso_timestamp(), "1970-01-01T00:00:00.000Z");
  }
  {
    FixedClock late(2'821'109'907'456);
    EXPECT_TRUE(corvanel::testing::matches(new_id("msg"), "msg_100000000_[0-9a-f]{8}"));
  }
}

TEST(Tokens, SixtyFourLowerHexDigits) {
  auto a = random_hex_token();
  EXPECT_TRUE(corvanel::testing::matches(a, "[0-9a-f]{64}")) << a;
  EXPECT_NE(a, random_hex_token());
  // The length is given because the first byte is NUL: without it the string would end there and
  // be empty.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Tokens, ConstantTimeEq) {
  struct Case {
    // Views carry a length, so the last row compares three bytes. Read as C strings, both sides
    // would be "a" and equal.
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},  // differs only in the last byte
      {"xbc", "abc", false},
      {"abc", "abcd", false},
      {"", "a", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_eq(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SafeFileIds, Table) {
  struct Case {
    // A view again for the embedded NUL: cut at that byte, the last row would be the acceptable id
    // "a".
    std::string_view id;
    bool want;
  } cases[] = {
      {"att_mjuohs00_0a1b2c3d", true},
      {"A-Z_09", true},
      {"-", true},
      {"", false},
      {"a.json", false},
      {"..", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},           // é
      {"\xd9\xa3", false},              // ARABIC-INDIC DIGIT THREE
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_file_id(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace corvanel::base
