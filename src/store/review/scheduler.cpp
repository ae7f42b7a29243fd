#include "store/review/scheduler.h"

#include "base/ids.h"

#include <algorithm>
#include <array>
#include <limits>

namespace corvanel::store::review {
namespace {

constexpr std::array<std::int64_t, 6> kIntervalDays = {0, 1, 3, 7, 14, 30};
constexpr std::int64_t kMinusInfinity = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kClockChangeSlackMs = 3'600'000;

std::int64_t add_ms_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The earliest parsable `at` of the history; none when no entry has one.
std::optional<std::int64_t> oldest_recorded_at(std::span<const ReviewHistoryEntry> history) {
  std::optional<std::int64_t> oldest;
  for (const ReviewHistoryEntry& entry : history) {
    const auto at = base::parse_iso_timestamp_ms(entry.at);
    if (at && (!oldest || *at < *oldest)) oldest = at;
  }
  return oldest;
}

bool is_recorded_attempt(std::span<const ReviewHistoryEntry> history, std::int64_t time_ms, std::string_view key) {
  if (key.empty()) return false;
  if (std::ranges::any_of(history, [&](const ReviewHistoryEntry& entry) { return entry.key == key; })) return true;
  // With the history full, an attempt older than everything kept may be one that aged out.
  if (history.size() < kReviewHistoryKept) return false;
  const auto oldest = oldest_recorded_at(history);
  return oldest && time_ms <= *oldest;
}

// A time that parses, or minus infinity.
std::int64_t parsed_or_minus_infinity(const std::optional<std::string>& text) {
  if (!text) return kMinusInfinity;
  return base::parse_iso_timestamp_ms(*text).value_or(kMinusInfinity);
}

std::int64_t ceil_div_positive(std::int64_t numerator, std::int64_t denominator) {
  return (numerator + denominator - 1) / denominator;
}

}  // namespace

std::int64_t review_interval_days(std::uint8_t strength) {
  return kIntervalDays[std::min<std::size_t>(strength, kIntervalDays.size() - 1)];
}

std::uint64_t fnv1a_64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool record_review_grade(ReviewItem& item, ReviewGrade grade, std::uint32_t attempt, std::int64_t time_ms,
                         std::string_view key) {
  if (is_recorded_attempt(item.history, time_ms, key)) return false;
  std::string at = format_iso_ms(time_ms);
  item.history.push_back({.at = at, .grade = grade, .attempt = attempt, .key = std::string(key), .extra = {}});
  if (item.history.size() > kReviewHistoryKept) {
    item.history.erase(item.history.begin(),
                       item.history.begin() + static_cast<std::ptrdiff_t>(item.history.size() - kReviewHistoryKept));
  }
  item.last_reviewed = std::move(at);
  // A second attempt within a sitting is recorded but moves nothing.
  if (attempt >= 2) return true;
  switch (grade) {
    case ReviewGrade::good: item.strength = static_cast<std::uint8_t>(std::min(item.strength + 1, 5)); break;
    case ReviewGrade::partial: break;
    case ReviewGrade::miss: item.strength = 1; break;
  }
  item.next_due = format_iso_ms(add_ms_saturating(time_ms, review_interval_days(item.strength) * kDayMs));
  return true;
}

bool seed_review_items(ReviewDoc& doc, std::span<const ReviewSeedNode> candidates, std::int64_t now_ms,
                       const ZoneSource& zone) {
  const std::int64_t now = now_ms < 1 ? 0 : now_ms;
  const bool first = !doc.initialized_at.has_value();
  bool changed = false;
  if (first) {
    doc.initialized_at = format_iso_ms(now);
    changed = true;
  }
  const std::string seeded_at = format_iso_ms(now);
  for (const ReviewSeedNode& candidate : candidates) {
    if (doc.nodes.contains(candidate.id)) continue;
    ReviewItem item;
    if (candidate.confusing || candidate.shaky) {
      item.seeded = candidate.confusing ? SeededKind::confusing : SeededKind::shaky;
      item.strength = 0;
      item.next_due = format_iso_ms(now_ms);
    } else if (first) {
      // Known before the first review: spread over the next three local midnights, the day
      // fixed by the id alone.
      const std::int64_t k = static_cast<std::int64_t>(fnv1a_64(candidate.id) % 3) + 1;
      item.seeded = SeededKind::existing;
      item.strength = 2;
      item.next_due = format_iso_ms(local_midnight_ms(zone, local_day_number(zone, now_ms) + k));
    } else {
      const auto created = candidate.created_at ? base::parse_iso_timestamp_ms(*candidate.created_at) : std::nullopt;
      item.seeded = SeededKind::fresh;
      item.strength = 1;
      item.next_due = format_iso_ms(add_ms_saturating(created.value_or(now_ms), kDayMs));
    }
    item.seeded_at = seeded_at;
    doc.nodes.emplace(candidate.id, std::move(item));
    changed = true;
  }
  return changed;
}

ReviewItem& item_for_grading(ReviewDoc& doc, const std::string& node_id, std::uint8_t strength, SeededKind seeded,
                             std::int64_t now_ms) {
  auto found = doc.nodes.find(node_id);
  if (found != doc.nodes.end()) return found->second;
  ReviewItem item;
  item.strength = std::min<std::uint8_t>(strength, 5);
  item.seeded = seeded;
  item.next_due = format_iso_ms(now_ms);
  item.seeded_at = item.next_due;
  return doc.nodes.emplace(node_id, std::move(item)).first->second;
}

std::optional<std::int64_t> exam_prep_due(const ExamGoal& exam, const ReviewItem& item, std::int64_t now_ms,
                                          const ZoneSource& zone) {
  const auto exam_day = base::parse_civil_date(exam.date);
  if (!exam_day) return std::nullopt;
  const std::int64_t d = *exam_day;
  if (local_midnight_ms(zone, d) <= now_ms) return std::nullopt;  // the exam day has begun

  const auto created = base::parse_iso_timestamp_ms(exam.created_at);
  const std::int64_t start = created && *created <= now_ms ? *created : now_ms;
  const std::int64_t start_day = std::min(local_day_number(zone, start), d - 1);

  std::int64_t count = 0;
  const ReviewHistoryEntry* last_counted = nullptr;
  for (const ReviewHistoryEntry* entry : history_since(item.history, start)) {
    ++count;
    last_counted = entry;
  }
  const std::int64_t required = item.strength < 3 ? 2 : 1;
  const bool last_miss = last_counted != nullptr && last_counted->grade == ReviewGrade::miss;
  const std::int64_t day_before = local_midnight_ms(zone, d - 1);
  const std::optional<std::int64_t> after_miss = last_miss ? std::optional(day_before) : std::nullopt;

  if (count >= required) return after_miss;
  const std::int64_t span = (d - 1) - start_day;
  std::int64_t planned = start_day;
  if (span >= 1) {
    if (local_day_number(zone, now_ms) >= d - 1) return after_miss;
    planned = start_day + ceil_div_positive((count + 1) * span, required) - 1;
    planned = std::clamp(planned, start_day, d - 2);
  }
  const std::int64_t due = local_midnight_ms(zone, planned);
  return last_miss ? std::min(due, day_before) : due;
}

std::optional<std::int64_t> activity_due(const ReviewItem& item, std::optional<std::int64_t> activity_ms,
                                         std::int64_t now_ms) {
  if (!activity_ms) return std::nullopt;
  const std::int64_t reference =
      item.last_reviewed ? parsed_or_minus_infinity(item.last_reviewed) : parsed_or_minus_infinity(item.seeded_at);
  if (*activity_ms <= reference) return std::nullopt;  // nothing happened since the last review
  const auto due = review_item_due_ms(item);
  if (due && now_ms < *due) return std::min(now_ms, *activity_ms);
  return std::nullopt;
}

std::optional<std::int64_t> review_item_due_ms(const ReviewItem& item) {
  return base::parse_iso_timestamp_ms(item.next_due);
}

std::optional<std::int64_t> review_item_due_at(const ReviewItem& item, std::int64_t now_ms) {
  const auto due = review_item_due_ms(item);
  if (!due || *due <= now_ms) return due;
  // A local day may last an hour more than 24 (a seeding's midnights across a change of clocks).
  const std::int64_t latest =
      add_ms_saturating(now_ms, review_interval_days(item.strength) * kDayMs + kClockChangeSlackMs);
  const bool reviewed_ahead = item.last_reviewed && parsed_or_minus_infinity(item.last_reviewed) > now_ms;
  if (*due > latest || reviewed_ahead) return now_ms;
  return due;
}

}  // namespace corvanel::store::review
