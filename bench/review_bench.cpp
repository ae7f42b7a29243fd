// review.json at the size of a large knowledge map: 20,000 items, each with a full history of
// 20 graded attempts, five exams. Measured: reading the file into the document, seeding 500
// new propositions into it and writing it back, a store transaction that changes one item and
// one that changes nothing, beside Python's json.load and json.dump of
// the same file in the same run (goal: twice as fast); and the due time of every item under
// the five exams with the host's zone (goal: under 50 ms).
#include "python_json_reference.h"
#include "store/atomic.h"
#include "store/jsonio.h"
#include "store/review/scheduler.h"
#include "support/files.h"
#include "timing.h"

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace corvanel;
using namespace corvanel::store::review;

constexpr std::size_t kItems = 20'000;
constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z

ReviewDoc sample_doc() {
  ReviewDoc doc;
  doc.initialized_at = format_iso_ms(kNow - 400 * kDayMs);
  for (std::size_t i = 0; i < kItems; ++i) {
    ReviewItem item;
    item.strength = static_cast<std::uint8_t>(i % 6);
    item.seeded = static_cast<SeededKind>(i % 4);
    item.seeded_at = format_iso_ms(kNow - 300 * kDayMs);
    for (std::uint32_t h = 0; h < kReviewHistoryKept; ++h) {
      const std::int64_t at = kNow - static_cast<std::int64_t>(200 - h * 9) * kDayMs + static_cast<std::int64_t>(i) * 1000;
      item.history.push_back({.at = format_iso_ms(at),
                              .grade = static_cast<ReviewGrade>((i + h) % 3),
                              .attempt = 1 + h % 2,
                              .key = "chat_" + std::to_string(i % 97) + ":toolu_" + std::to_string(i * 31 + h),
                              .extra = {}});
    }
    item.last_reviewed = item.history.back().at;
    item.next_due = format_iso_ms(kNow + static_cast<std::int64_t>(i % 40 - 20) * kDayMs);
    doc.nodes.emplace("prop_" + std::to_string(1'000'000 + i * 7919 % 1'000'000), std::move(item));
  }
  for (int e = 0; e < 5; ++e) {
    ExamGoal exam;
    exam.id = "exam_" + std::to_string(e);
    exam.name = "Exam " + std::to_string(e);
    exam.date = format_iso_ms(kNow + (5 + e * 7) * kDayMs).substr(0, 10);
    exam.scope.disciplines = {"discipline_" + std::to_string(e)};
    exam.created_at = format_iso_ms(kNow - (e + 1) * kDayMs);
    doc.exams.push_back(std::move(exam));
  }
  return doc;
}

std::vector<ReviewSeedNode> new_seeds() {
  std::vector<ReviewSeedNode> seeds;
  for (std::size_t i = 0; i < 500; ++i) {
    seeds.push_back({.id = "prop_new_" + std::to_string(i),
                     .created_at = format_iso_ms(kNow - static_cast<std::int64_t>(i) * 60'000),
                     .confusing = i % 10 == 0,
                     .shaky = i % 7 == 0});
  }
  return seeds;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("corvanel_review_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "review.json";
  const ReviewDoc doc = sample_doc();
  if (!store::write_file_atomic(path, review_doc_text(doc))) return 1;
  const auto seeds = new_seeds();
  const auto zone = host_zone();
  std::printf("review.json: %zu items, %zu bytes\n", doc.nodes.size(), static_cast<std::size_t>(std::filesystem::file_size(path)));

  // Like Python's json.loads, the read parses a text already in memory; the store's read, with
  // its file read, is measured on its own.
  const std::string stored_text = testing::read_file(path);
  ReviewDoc read;
  const double read_s = bench::seconds_per_call([&] { read = *read_review_doc_text(stored_text); });
  // A store's first read parses the file; later ones copy the document it keeps.
  const double store_read_s = bench::seconds_per_call([&] {
    ReviewStore fresh(path);
    (void)read_review_doc_locked(fresh);
  });
  ReviewStore reading_store(path);
  const double kept_read_s = bench::seconds_per_call([&] { (void)read_review_doc_locked(reading_store); });
  const auto out = dir / "written.json";
  const double seed_write_s = bench::seconds_per_call([&] {
    ReviewDoc working = read;
    seed_review_items(working, seeds, kNow, *zone);
    (void)store::write_file_atomic(out, review_doc_text(working));
  });
  // A transaction that changes one item: a grade recorded on a different item each round, at a
  // later time each round, so that every round has something to write.
  ReviewStore store(path);
  std::int64_t round = 0;
  const double transaction_s = bench::seconds_per_call([&] {
    ++round;
    (void)update_review_doc(store, [&](ReviewDoc& working) {
      auto item = working.nodes.begin();
      std::advance(item, round * 7919 % static_cast<std::int64_t>(working.nodes.size()));
      return record_review_grade(item->second, ReviewGrade::good, 1, kNow + round * 1000, "bench:" + std::to_string(round));
    });
  });
  // One that changes nothing (the review panel's seeding when the map has nothing new).
  std::vector<ReviewSeedNode> known;
  for (const auto& [id, item] : read.nodes) known.push_back({.id = id, .created_at = std::nullopt});
  const double unchanged_s = bench::seconds_per_call([&] {
    (void)update_review_doc(store, [&](ReviewDoc& working) {
      seed_review_items(working, known, kNow, *zone);
      return true;
    });
  });

  // The parts of a transaction, each alone.
  ReviewDoc copied;
  const double copy_s = bench::seconds_per_call([&] { copied = read; });
  bool same = false;
  const double compare_s = bench::seconds_per_call([&] { same = copied == read; });
  std::string encoded;
  const double encode_s = bench::seconds_per_call([&] { encoded = review_doc_text(read, stored_text.size()); });
  const double write_s = bench::seconds_per_call([&] { (void)store::write_file_atomic(out, encoded); });
  const double file_read_s = bench::seconds_per_call([&] { encoded = *store::detail::read_file(path, kReviewFileMaxBytes); });
  std::uint64_t digests = 0;
  const double digest_s = bench::seconds_per_call([&] {
    for (const auto& [id, item] : read.nodes) digests += store::review::detail::review_item_digest(item);
  });

  std::size_t due_now = 0;
  const double due_s = bench::seconds_per_call([&] {
    due_now = 0;
    std::size_t index = 0;
    for (const auto& [id, item] : read.nodes) {
      std::int64_t due = review_item_due_ms(item).value_or(0);
      const std::optional<std::string> discipline = "discipline_" + std::to_string(index++ % 5);
      for (const ExamGoal& exam : read.exams) {
        if (!scope_contains(exam.scope, discipline, {})) continue;
        if (auto prep = exam_prep_due(exam, item, kNow, *zone)) due = std::min(due, *prep);
      }
      if (due <= kNow) ++due_now;
    }
  });

  std::printf("read                     %8.1f ms\n", read_s * 1e3);
  std::printf("store read (file, parse) %8.1f ms  (a store's first read)\n", store_read_s * 1e3);
  std::printf("store read, kept         %8.1f ms  (the file unchanged: its stamp checked, the document copied)\n", kept_read_s * 1e3);
  std::printf("seed 500 and write       %8.1f ms\n", seed_write_s * 1e3);
  std::printf("one store transaction    %8.1f ms  (one item changed: lock, check the file, change, item digests, write; goal < 250 ms)\n", transaction_s * 1e3);
  std::printf("unchanged transaction    %8.1f ms  (20,000 seeds already known: lock, check the file, seed, item digests)\n", unchanged_s * 1e3);
  std::printf("parts: copy %.1f, compare %.1f (%s), encode %.1f, atomic write %.1f, file read %.1f, item digests %.1f ms%s\n",
              copy_s * 1e3, compare_s * 1e3, same ? "equal" : "differ", encode_s * 1e3, write_s * 1e3, file_read_s * 1e3,
              digest_s * 1e3, digests == 0 ? " (none)" : "");
  std::printf("due times, 5 exams       %8.1f ms  (%zu due now; goal < 50 ms)\n", due_s * 1e3, due_now);
  // Against Python, batch for batch: the read beside json.loads, seed and write beside
  // json.dumps(indent=2).
  bench::PythonJson python(path);
  auto loads = bench::compare_with_python(python, "loads", [&] { read = *read_review_doc_text(stored_text); }, 5);
  auto dumps = bench::compare_with_python(python, "dumps", [&] {
    ReviewDoc working = read;
    seed_review_items(working, seeds, kNow, *zone);
    (void)store::write_file_atomic(out, review_doc_text(working));
  }, 5);
  if (loads && dumps) {
    std::printf("python json.loads        %8.1f ms  python/ours %5.2fx (read %.1f ms)\n", loads->python * 1e3, loads->ratio(),
                loads->ours * 1e3);
    std::printf("python json.dumps        %8.1f ms  python/ours %5.2fx (against seed and write, %.1f ms)\n",
                dumps->python * 1e3, dumps->ratio(), dumps->ours * 1e3);
    std::printf("read+seed+write vs load+dump: python/ours %5.2fx (goal 2x)\n",
                (loads->python + dumps->python) / (loads->ours + dumps->ours));
  } else {
    std::printf("python3 not available: no ratios\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
