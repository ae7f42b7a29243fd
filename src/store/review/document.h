#pragma once
// review.json: everything the system remembers about how well the learner knows each
// proposition (a review item per proposition), the learner's exams and the review session
// that is open, with the store that guards the file.
//
//   ReviewStore store(data_dir / "review.json");       // HostZone unless a zone is given
//   auto changed = update_review_doc(store, [&](ReviewDoc& doc) {
//     seed_review_items(doc, seeds, now, *store.zone);
//     return true;                                     // false: abandon, nothing written
//   });
//   if (!changed) ...                                  // StoreError: nothing was written
//
// Reading is forgiving record by record: an item, history entry or exam that does not read is
// left out on its own (the rules are with each record), and the next write keeps what survived.
// Keys this build does not know are kept at every level and written back after the known
// ones. A file stamped with a `version` above 1 is read all the same but never written over:
// its writer knows more than this build.
#include "base/json_record.h"
#include "store/review/days.h"
#include "store/review/lists.h"
#include "store/file_stamp.h"
#include "store/review/sitting.h"
#include "store/store_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::store::review {

// The version this build writes; a file stamped higher is never written over.
inline constexpr std::uint64_t kReviewDocVersion = 1;
// review.json is read whole; a file longer than this fails to read (and is left alone).
inline constexpr std::size_t kReviewFileMaxBytes = 512u << 20;
// Graded attempts kept per item; the oldest go first.
inline constexpr std::size_t kReviewHistoryKept = 20;

// How an item entered the review set.
enum class SeededKind : std::uint8_t { fresh, existing, shaky, confusing };

constexpr std::array<std::pair<SeededKind, std::string_view>, 4> json_enum_names(SeededKind) {
  return {{{SeededKind::fresh, "new"},
           {SeededKind::existing, "existing"},
           {SeededKind::shaky, "shaky"},
           {SeededKind::confusing, "confusing"}}};
}

std::string_view seeded_kind_name(SeededKind kind);  // "new", "existing", "shaky", "confusing"
// The exact, case-sensitive name; none for any other text ("Existing" included).
std::optional<SeededKind> parse_seeded_kind(std::string_view name);

// One graded attempt. JSON keys in order: at, grade, attempt, key. Reads only with `at` a
// timestamp and `grade` one of the three names; `attempt` is the number when it is a whole
// number below 2^32 (0 reads as 1), a whole number of 2^32 or more drops the entry, and any
// other value or none reads as 1; `key` is the text or empty.
struct ReviewHistoryEntry {
  std::string at;  // timestamp of the attempt
  ReviewGrade grade = ReviewGrade::good;
  std::uint32_t attempt = 1;  // within its review sitting, from 1
  std::string key;  // identifies the attempt so that recording it again changes nothing; may be empty
  KeptKeys extra;

  bool operator==(const ReviewHistoryEntry&) const = default;

  // Inlined into the reader's loop over each entry's members: a large file holds hundreds of
  // thousands of entries.
  template <class V>
  [[gnu::always_inline]] void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("at", at, Presence::always, Reading::required);
    v("grade", grade, Presence::always, Reading::required);
    v("attempt", attempt, Presence::always, Reading::tolerant);
    v("key", key, Presence::always, Reading::tolerant);
    v.extra(extra);
  }
};

// The review state of one proposition (a member of "nodes", named by its id). JSON keys in
// order: strength, lastReviewed, nextDue, seeded, seededAt, history. Reads only with strength a
// whole number from 0 to 255 (above 5 read as 5) and nextDue a timestamp; lastReviewed and
// seededAt are kept only when they are timestamps; seeded reads as "new" unless it is exactly
// one of the four names; the history keeps the entries that read, not cut to 20.
struct ReviewItem {
  std::uint8_t strength = 0;  // 0 to 5
  std::optional<std::string> last_reviewed;
  std::string next_due;
  SeededKind seeded = SeededKind::fresh;
  std::optional<std::string> seeded_at;
  DroppingList<ReviewHistoryEntry> history;  // oldest first
  KeptKeys extra;

  bool operator==(const ReviewItem&) const = default;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("strength", strength, Presence::always, Reading::required);
    v("lastReviewed", last_reviewed, Presence::null_when_absent, Reading::tolerant);
    v("nextDue", next_due, Presence::always, Reading::required);
    v("seeded", seeded, Presence::always, Reading::tolerant);
    v("seededAt", seeded_at, Presence::null_when_absent, Reading::tolerant);
    v("history", history, Presence::always, Reading::defaulted);
    v.extra(extra);
  }
};

// What an exam covers: propositions of these disciplines, or drawn from these sessions. A key
// whose list is empty is left out when written; both empty is no exam.
struct ExamScope {
  TrimmedTextList disciplines;
  TrimmedTextList chat_ids;
  KeptKeys extra;

  bool operator==(const ExamScope&) const = default;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("disciplines", disciplines, Presence::omit_when_empty, Reading::defaulted);
    v("chatIds", chat_ids, Presence::omit_when_empty, Reading::defaulted);
    v.extra(extra);
  }
};

inline constexpr std::string_view kExamDefaultName = "Exam";
inline constexpr std::string_view kEpochTimestamp = "1970-01-01T00:00:00.000Z";

// A study goal. JSON keys in order: id, name, date, scope, createdAt. Reads only with id a
// text that is not blank (kept trimmed), date a real civil date (YYYY-MM-DD, 1970 or later) and
// a scope that names something; name is the text or "Exam"; createdAt is kept when it is a
// timestamp, else it becomes the epoch.
struct ExamGoal {
  std::string id;
  std::string name = std::string(kExamDefaultName);
  std::string date;  // YYYY-MM-DD, the exam day
  ExamScope scope;
  std::string created_at;  // timestamp
  KeptKeys extra;

  bool operator==(const ExamGoal&) const = default;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::required);
    v("name", name, Presence::always, Reading::tolerant);
    v("date", date, Presence::always, Reading::required);
    v("scope", scope, Presence::always, Reading::required);
    v("createdAt", created_at, Presence::always, Reading::tolerant);
    v.extra(extra);
  }
};

// The review session currently running. Reads only with both keys texts.
struct OpenReviewSession {
  std::string chat_id;
  std::string started_at;
  KeptKeys extra;

  bool operator==(const OpenReviewSession&) const = default;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("chatId", chat_id, Presence::always, Reading::required);
    v("startedAt", started_at, Presence::always, Reading::required);
    v.extra(extra);
  }
};

// The whole file. JSON keys in order: version (written as 1), initializedAt (text or null),
// nodes (in byte order of the id), exams (in the order kept), openSession (object or null).
// initializedAt is kept only when it is a timestamp.
struct ReviewDoc {
  std::uint64_t version = kReviewDocVersion;  // as stored; a stamp that is not a whole number reads as 1
  std::optional<std::string> initialized_at;  // the first seeding
  DroppingMap<ReviewItem> nodes;
  DroppingList<ExamGoal> exams;
  std::optional<OpenReviewSession> open_session;
  KeptKeys extra;

  bool operator==(const ReviewDoc&) const = default;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("version", version, Presence::always, Reading::tolerant);
    v("initializedAt", initialized_at, Presence::null_when_absent, Reading::tolerant);
    v("nodes", nodes, Presence::always, Reading::defaulted);
    v("exams", exams, Presence::always, Reading::defaulted);
    v("openSession", open_session, Presence::null_when_absent, Reading::tolerant);
    v.extra(extra);
  }
};

// The document read from a JSON text (the rules above), or the reader's error when the text is
// not one JSON object.
[[nodiscard]] std::expected<ReviewDoc, base::JsonError> read_review_doc_text(std::string_view text);
// The document as stored: pretty JSON with a final line feed, version 1. `expected_size`, when
// known (the length of the text read), sizes the text at once.
std::string review_doc_text(const ReviewDoc& doc, std::size_t expected_size = 0);

Json review_doc_to_json(const ReviewDoc& doc);
Json exam_to_json(const ExamGoal& exam);
Json scope_to_json(const ExamScope& scope);

// Whether an exam covers a proposition: its discipline is given and one of the scope's, or one
// of the sessions it came from is. Exact byte comparisons (no trimming, no case folding).
bool scope_contains(const ExamScope& scope, const std::optional<std::string>& discipline,
                    std::span<const std::string_view> chat_ids);

// The entries whose `at` is at or after `since_ms`, in stored order; an entry whose `at` is not
// a timestamp is left out. The views point into `history`.
std::vector<const ReviewHistoryEntry*> history_since(std::span<const ReviewHistoryEntry> history,
                                                     std::int64_t since_ms);

namespace detail {

// The document as the file held it when last read or written.
struct KeptReviewDoc {
  ReviewDoc doc;
  std::size_t size = 0;            // of the file's text
  std::uint64_t content_hash = 0;  // of the file's text (text_digest)
  // A stamp under which the file was seen to hold this text, old enough that a later change
  // must show in it; none right after a write (the next use reads the file to check).
  std::optional<FileStamp> trusted_stamp;
  // Where each item's member (from the line feed before its id to the end of its value) lies
  // in the text, in the order of `doc.nodes`; empty when the text was not written by this
  // build, so that no unchanged item can be copied from it.
  std::vector<std::pair<std::size_t, std::size_t>> item_spans;
  // The ids of `doc.nodes` in order and each item's review_item_digest, as the file holds them:
  // a transaction edits `doc` in place and tells the items it changed by these. Empty until a
  // transaction first needs them.
  std::vector<std::string> item_ids;
  std::vector<std::uint64_t> item_digests;
};

// A 64-bit digest of an item's value: equal items have equal digests; items that differ share
// one by a chance of about 1 in 2^64, never when they differ in one word of one field. Kept keys
// count by their kind and content, so equal numbers of two kinds (1 and 1.0) count as a change.
std::uint64_t review_item_digest(const ReviewItem& item);

}  // namespace detail

// review.json and the lock that every use of it holds: a read-modify-write from the read to the
// end of the write, a reader for its read. The lock is a plain mutex, taken only inside one
// blocking-pool task (base::run_blocking), never across a suspension, and released when its
// holder throws. Lock order: the cram store's lock first, then this one. The document last read
// or written is kept, so that a use of an unchanged file copies it instead of parsing the file;
// every use checks the file first (its stamp when that is old enough to trust, else its text
// read again and compared by digest and length).
struct ReviewStore {
  std::filesystem::path path;
  std::mutex lock;
  ZoneSourcePtr zone;  // never null
  std::optional<detail::KeptReviewDoc> kept;  // guarded by `lock`; only this store's reads and writes use it

  // Without a zone, the host's own.
  explicit ReviewStore(std::filesystem::path path, ZoneSourcePtr zone = nullptr);
};

// The held lock of one review store; reading and writing the document need it.
class ReviewGuard {
 public:
  explicit ReviewGuard(ReviewStore& store) : store_(&store), hold_(store.lock) {}
  ReviewStore& store() const { return *store_; }

 private:
  ReviewStore* store_;
  std::unique_lock<std::mutex> hold_;
};

[[nodiscard]] inline ReviewGuard review_store_lock(ReviewStore& store) { return ReviewGuard(store); }

struct ReviewDocRead {
  ReviewDoc doc;
  bool on_disk = false;  // review.json exists (false also after a damaged one was moved aside)
  std::size_t size = 0;  // the length of the file read
};

// Reads review.json under the held lock. A missing file is the empty document, and so is one
// whose JSON is not an object (left in place). A file that is not JSON is moved aside ("review.json.corrupt-<time>", logged "corrupt JSON
// ignored (first-boot semantics)") and read as empty, so that the next write cannot destroy
// what it held. A file that cannot be read (an I/O error other than not found, or one longer
// than kReviewFileMaxBytes), or a damaged one that cannot be moved aside, fails: writing over
// it would lose the learner's review history.
[[nodiscard]] std::expected<ReviewDocRead, StoreError> read_review_doc(const ReviewGuard& guard);
// The same, taking and releasing the lock around the read: for readers that never write.
[[nodiscard]] std::expected<ReviewDoc, StoreError> read_review_doc_locked(ReviewStore& store);
// Writes the document by atomic replacement under the held lock. A document read from a file
// stamped with a newer version fails with a StoreError and writes nothing.
[[nodiscard]] std::expected<void, StoreError> write_review_doc(const ReviewGuard& guard, const ReviewDoc& doc);

// One review-store transaction: takes the lock, reads the document, lets `change` edit a
// working copy, and writes it back only when it differs from what was read or review.json does
// not exist yet; releases the lock. The items that did not change are copied from the text
// read (when this build wrote it) instead of being encoded again: the file is the same bytes as
// review_doc_text of the document. `change` returns false to abandon the transaction (its
// own failure, which the caller keeps): nothing is written then, not even what it changed
// before. Answers whether review.json was written, or the StoreError of the read or the write
// (nothing was written). With `after`, the document as the transaction left it is moved there
// (on success only): a caller that answers with it needs no copy of its own.
[[nodiscard]] std::expected<bool, StoreError> update_review_doc(ReviewStore& store,
                                                                const std::function<bool(ReviewDoc&)>& change,
                                                                ReviewDoc* after = nullptr);

}  // namespace corvanel::store::review

namespace corvanel::base {

// Each walks its members with the record reader's own checks; a record refused after its walk is
// left out by the list or map that holds it, which checks it then (store/review/lists.h).
template <>
struct JsonCodec<store::review::ReviewHistoryEntry> : RecordWalkWriter<store::review::ReviewHistoryEntry> {
  static constexpr bool checks_structure = true;
  static bool read(JsonNode node, store::review::ReviewHistoryEntry& out, JsonReadContext& cx);
};
template <>
struct JsonCodec<store::review::ReviewItem> : RecordWalkWriter<store::review::ReviewItem> {
  static constexpr bool checks_structure = true;
  static bool read(JsonNode node, store::review::ReviewItem& out, JsonReadContext& cx);
};
template <>
struct JsonCodec<store::review::ExamGoal> : RecordWalkWriter<store::review::ExamGoal> {
  static constexpr bool checks_structure = true;
  static bool read(JsonNode node, store::review::ExamGoal& out, JsonReadContext& cx);
};
template <>
struct JsonCodec<store::review::ReviewDoc> : RecordWalkWriter<store::review::ReviewDoc> {
  static constexpr bool checks_structure = true;
  static bool read(JsonNode node, store::review::ReviewDoc& out, JsonReadContext& cx);
};

}  // namespace corvanel::base
