/*
 * Pins how a review document is read from JSON, held in memory and written back, and how
 * transactions change it on disk. Text becomes a ReviewDoc through read_review_doc_text,
 * review_doc_text turns it back, and tables of small JSON texts drive the codec cases. The store
 * cases hand a callback to update_review_doc, which runs it on the document read from the file and
 * writes the result if it differs; a false return abandons the change. Expected file contents come
 * from the same codec, so a codec mistake can also surface as a store failure. Store cases each
 * work in a TempDir of their own and share no file.
 */
#include "store/review/document.h"

#include "base/ids.h"
#include "store/session/record.h"
#include "support/checked_read.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::store::review {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

// A text that does not read is recorded as a non-fatal failure and yields an empty ReviewDoc, so
// the calling case runs on and its later expectations fail against that empty document. Texts that
// are meant to be refused therefore go to read_review_doc_text directly.
ReviewDoc doc_of(std::string_view text) {
  auto doc = read_review_doc_text(text);
  EXPECT_TRUE(doc) << doc.error().message;
  return doc ? std::move(*doc) : ReviewDoc{};
}

// Read afresh on each call, so a case can compare a store's file with the golden text at any point
// without keeping its own copy.
std::string golden_review() { return read_file(fs::path(CORVANEL_STORE_GOLDEN_DIR) / "review.json"); }

TEST(ReviewDocument, GoldenFileIsWrittenBackByteForByteWithItsUnknownKeys) {
  const std::string text = golden_review();
  ASSERT_FALSE(text.empty());
  const ReviewDoc doc = doc_of(text);
  EXPECT_EQ(review_doc_text(doc), text);
  // The direct writer and the generic route through a Json value must give the same bytes. The
  // newline is added here because the document text ends with one and the pretty encoder's output
  // does not.
  EXPECT_EQ(base::encode_json_pretty(review_doc_to_json(doc)) + "\n", text);
  ASSERT_EQ(doc.nodes.size(), 3u);
  EXPECT_EQ(doc.nodes.at("a").extra.at("easeHint"), 2.5);
  // The escaped bytes are the UTF-8 form of an accented letter, so this also checks that a
  // non-ASCII id is found under its raw bytes. The keys looked up in extra, here and below, have
  // no field of their own and must survive at the level where they stood: item, history entry,
  // scope and document.
  EXPECT_EQ(doc.nodes.at("prop_\xc3\xa9").history[0].extra.at("latencyMs"), 5120);
  EXPECT_EQ(doc.exams[1].scope.extra.at("weight"), 1);
  EXPECT_EQ(doc.extra.at("streak")["days"], 4);

  ReviewDoc assigned;  // records with kept keys copy-assign like any value
  assigned = doc;
  assigned.exams[0] = doc.exams[1];
  EXPECT_EQ(assigned.exams[0], doc.exams[1]);
  session::SessionRecord record;
  const ExamSitting sitting{.node_ids = {"n"}, .exam_id = std::nullopt, .started_at = "s", .results = {}, .extra = {{"k", 1}}};
  record.review = sitting;
  // known_value gives a pointer to the sitting when the session's review is one that reads, and
  // null when it does not; the null side is checked with the sitting cases further down.
  EXPECT_EQ(*session::known_value(record.review), sitting);
}

// One item member, read inside a document: kept (with what it reads as) or dropped.
struct ItemCase {
  const char* why;
  // Raw JSON placed as the value of "n". It need not be an object, and the last case uses a bare
  // string.
  const char* item;
  const char* written;  // null: dropped
};

TEST(ReviewDocument, ItemsFollowTheirRulesOneByOne) {
  const std::string rest = R"("nextDue":"2025-01-01T00:00:00Z")";
  // Only strength and nextDue decide whether an item survives; a bad value elsewhere falls back to
  // its default. Strength 9 fits a byte and is lowered to 5, while 300, -1 and 2.5 drop the item.
  // In the history case nine entries go in and five come out: attempts 0, "2" and -1 read as 1, as
  // does a missing one, 4294967295 is kept, and 4294967296 drops its entry, as do the time "soon",
  // the grade "Good" and the bare 7.
  const ItemCase cases[] = {
      {"strength above 5 reads as 5", R"({"strength":9,"nextDue":"2025-01-01T00:00:00Z"})",
       R"({"strength":5,"lastReviewed":null,"nextDue":"2025-01-01T00:00:00Z","seeded":"new","seededAt":null,"history":[]})"},
      {"negative strength", R"({"strength":-1,"nextDue":"2025-01-01T00:00:00Z"})", nullptr},
      {"fractional strength", R"({"strength":2.5,"nextDue":"2025-01-01T00:00:00Z"})", nullptr},
      {"strength beyond a byte", R"({"strength":300,"nextDue":"2025-01-01T00:00:00Z"})", nullptr},
      {"no strength", R"({"nextDue":"2025-01-01T00:00:00Z"})", nullptr},
      {"nextDue not a time", R"({"strength":1,"nextDue":"tomorrow"})", nullptr},
      {"no nextDue", R"({"strength":1})", nullptr},
      {"lastReviewed not a time is dropped alone",
       R"({"strength":1,"lastReviewed":"yesterday","nextDue":"2025-01-01T00:00:00Z","seededAt":5})",
       R"({"strength":1,"lastReviewed":null,"nextDue":"2025-01-01T00:00:00Z","seeded":"new","seededAt":null,"history":[]})"},
      {"seeded is case-sensitive", R"({"strength":2,"nextDue":"2025-01-01T00:00:00Z","seeded":"Existing"})",
       R"({"strength":2,"lastReviewed":null,"nextDue":"2025-01-01T00:00:00Z","seeded":"new","seededAt":null,"history":[]})"},
      {"history entries read one by one",
       R"({"strength":1,"nextDue":"2025-01-01T00:00:00Z","history":[)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"good","attempt":0},)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"good","attempt":"2","key":7},)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"miss","attempt":-1,"key":"k"},)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"good","attempt":4294967296},)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"good","attempt":4294967295},)"
       R"({"at":"soon","grade":"good"},{"at":"2025-01-01T00:00:00Z","grade":"Good"},)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"partial"},7]})",
       R"({"strength":1,"lastReviewed":null,"nextDue":"2025-01-01T00:00:00Z","seeded":"new","seededAt":null,"history":[)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"good","attempt":1,"key":""},)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"good","attempt":1,"key":""},)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"miss","attempt":1,"key":"k"},)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"good","attempt":4294967295,"key":""},)"
       R"({"at":"2025-01-01T00:00:00Z","grade":"partial","attempt":1,"key":""}]})"},
      {"history that is no list", R"({"strength":1,"nextDue":"2025-01-01T00:00:00Z","history":{}})",
       R"({"strength":1,"lastReviewed":null,"nextDue":"2025-01-01T00:00:00Z","seeded":"new","seededAt":null,"history":[]})"},
      {"not an object", R"("item")", nullptr},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.why);
    const ReviewDoc doc = doc_of(std::string(R"({"nodes":{"n":)") + c.item + R"(,"other":{"strength":1,)" + rest + "}}}");
    EXPECT_TRUE(doc.nodes.contains("other"));  // a dropped neighbour never takes the others with it
    // Goes through the writer rather than the struct, so the defaults filled in for absent members
    // are checked as they would be stored.
    const Json nodes = review_doc_to_json(doc)["nodes"];
    if (c.written == nullptr) {
      EXPECT_FALSE(nodes.contains("n"));
    } else {
      ASSERT_TRUE(nodes.contains("n"));
      // Comparing dumped text pins the order of the keys and the presence of null and empty
      // members, not just their values.
      EXPECT_EQ(nodes["n"].dump(), c.written);
    }
  }
}

TEST(ReviewDocument, ExamsFollowTheirRulesOneByOne) {
  // An exam needs a non-blank id, a real calendar date and a scope that still names something
  // after trimming. In the first case " e1 " becomes "e1", the blank discipline goes, and the
  // emptied chatIds list is left out of the written scope. A missing name reads as "Exam" and a
  // missing createdAt as the epoch. The date is not trimmed, so a leading space drops the exam,
  // and so does 30 February.
  const struct {
    const char* why;
    const char* exam;
    const char* written;  // null: dropped
  } cases[] = {
      {"complete",
       R"({"id":" e1 ","name":"Final","date":"2025-06-01","scope":{"disciplines":[" bio ",""],"chatIds":[]},"createdAt":"2025-01-01T00:00:00.5Z"})",
       R"({"id":"e1","name":"Final","date":"2025-06-01","scope":{"disciplines":["bio"]},"createdAt":"2025-01-01T00:00:00.5Z"})"},
      {"no name, no createdAt", R"({"id":"e","date":"2025-06-01","scope":{"chatIds":["c"]}})",
       R"({"id":"e","name":"Exam","date":"2025-06-01","scope":{"chatIds":["c"]},"createdAt":"1970-01-01T00:00:00.000Z"})"},
      {"a blank discipline scopes nothing", R"({"id":"e","date":"2025-06-01","scope":{"disciplines":["  "]}})", nullptr},
      {"no scope", R"({"id":"e","date":"2025-06-01"})", nullptr},
      {"blank id", R"({"id":"  ","date":"2025-06-01","scope":{"chatIds":["c"]}})", nullptr},
      {"not a date", R"({"id":"e","date":"2025-02-30","scope":{"chatIds":["c"]}})", nullptr},
      {"date with spaces", R"({"id":"e","date":" 2025-06-01","scope":{"chatIds":["c"]}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The exam is the only one in its list, so a dropped one shows as an empty list in a document
    // that otherwise still reads.
    const ReviewDoc doc = doc_of(std::string(R"({"exams":[)") + c.exam + "]}");
    if (c.written == nullptr) {
      EXPECT_TRUE(doc.exams.empty());
    } else {
      ASSERT_EQ(doc.exams.size(), 1u);
      EXPECT_EQ(exam_to_json(doc.exams[0]).dump(), c.written);
    }
  }
}

TEST(ReviewDocument, TheDocumentKeepsWhatReadsAndWritesItsKeysInOrder) {
  // Each top-level member here fails in its own way: a session without startedAt, a time that is
  // no time, an object where a list belongs. None of them may make the document unreadable; each
  // reads as absent while the nodes are still taken.
  const ReviewDoc doc = doc_of(
      R"({"version":2,"openSession":{"chatId":"c"},"initializedAt":"later","exams":{},)"
      R"("nodes":{"b":{"strength":1,"nextDue":"2025-01-01T00:00:00Z"},"a":{"strength":1,"nextDue":"2025-01-01T00:00:00Z"},)"
      R"("B":{"strength":1,"nextDue":"2025-01-01T00:00:00Z"}}})");
  EXPECT_FALSE(doc.open_session);  // startedAt missing
  EXPECT_FALSE(doc.initialized_at);
  std::vector<std::string> ids;
  for (const auto& [id, item] : doc.nodes) ids.push_back(id);
  // Ids come out in byte order whatever their order in the text: "B" is 0x42 and sorts before "a"
  // at 0x61. The written file depends on this order, so a map with another comparison would change
  // its bytes.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(doc.version, 2u);  // read like version 1, but remembered: it is never written over

  // A default-constructed document must write every top-level key, with null or an empty container
  // where there is no value.
  ReviewDoc empty;
  EXPECT_EQ(review_doc_text(empty),
            "{\n  \"version\": 1,\n  \"initializedAt\": null,\n  \"nodes\": {},\n  \"exams\": [],\n  \"openSession\": null\n}\n");
  // Version 0 is raised to 1, whereas the 2 above is kept as it was read.
  EXPECT_EQ(doc_of(R"({"version":0})").version, 1u);
}

// A match on the discipline or on any one chat id is enough. With no chat ids "physics" matches
// alone; without a discipline {"c2", "c1"} matches through "c1". Neither side is trimmed or
// case-folded here, so " physics" fails although the reader would have trimmed that same text
// inside a stored scope.
TEST(ReviewDocument, ScopeContainsComparesExactly) {
  const ExamScope scope{.disciplines = {"physics"}, .chat_ids = {"c1"}, .extra = {}};
  const std::vector<std::string_view> none, other = {"c2"}, matching = {"c2", "c1"};
  EXPECT_TRUE(scope_contains(scope, "physics", none));
  EXPECT_TRUE(scope_contains(scope, std::nullopt, matching));
  EXPECT_FALSE(scope_contains(scope, std::nullopt, none));
  EXPECT_FALSE(scope_contains(scope, " physics", other));
  EXPECT_FALSE(scope_contains(scope, "Physics", other));
}

TEST(ReviewHistory, SinceKeepsTheMomentOnwardsInStoredOrder) {
  const std::int64_t moment = base::parse_iso_timestamp_ms("2025-03-01T10:00:00.000Z").value();
  // Deliberately not in time order: the latest entry stands first. The result must follow this
  // order, so an implementation that sorted, or stopped at the first entry before the moment,
  // would lose or move entries. The last entry, half a second after the moment, has a single
  // fraction digit and must still parse.
  const std::vector<ReviewHistoryEntry> history = {
      {"2025-03-02T00:00:00.000Z", ReviewGrade::good, 1, "c:1", {}},
      {"2025-03-01T10:00:00.000Z", ReviewGrade::miss, 1, "c:2", {}},     // exactly the moment
      {"2025-03-01T09:59:59.999Z", ReviewGrade::partial, 2, "c:3", {}},  // a millisecond earlier
      {"not a time", ReviewGrade::good, 1, "c:4", {}},
      {"2025-03-01T10:00:00.5Z", ReviewGrade::good, 3, "c:5", {}},
  };
  std::vector<std::string> kept;
  for (const ReviewHistoryEntry* entry : history_since(history, moment)) kept.push_back(entry->key);
  EXPECT_EQ(kept, (std::vector<std::string>{"c:1", "c:2", "c:5"}));
  // The result holds pointers into the vector that was passed in, so it is valid only while that
  // vector lives and is not changed.
  EXPECT_EQ(history_since(history, moment)[0], &history[0]);  // views into the item's history

  // Four of the five, not five: the entry whose time does not parse is left out whatever the
  // moment. Were it counted as time 0 it would pass here, since 0 is later than -1.
  EXPECT_EQ(history_since(history, -1).size(), 4u);  // every readable entry is after a moment before 1970
  EXPECT_TRUE(history_since({}, 0).empty());
}

TEST(ReviewSitting, ResultsWithTheirFiveKeys) {
  // The second event has empty texts and attempt 0. These are values to be kept: they must be
  // written out as they are and read back equal, not omitted or replaced by defaults.
  const std::vector<ReviewEvent> events = {
      {.node_id = "n2", .call_id = "c1", .at = "t", .attempt = 1, .grade = ReviewGrade::miss, .extra = {}},
      {.node_id = "n1", .call_id = "", .at = "", .attempt = 0, .grade = ReviewGrade::partial, .extra = {}},
  };
  const ExamSitting sitting{.node_ids = {"n1", "n2"}, .exam_id = std::nullopt, .started_at = "s", .results = events, .extra = {}};
  const Json written = exam_sitting_to_json(sitting);
  // The writer has its own key order, with grade and attempt before callId and at, which is not
  // the order of the struct's fields. Results keep their stored order too: "n2" comes first
  // although nodeIds lists "n1" first.
  EXPECT_EQ(written.dump(), R"({"nodeIds":["n1","n2"],"examId":null,"startedAt":"s","results":)"
                            R"([{"nodeId":"n2","grade":"miss","attempt":1,"callId":"c1","at":"t"},)"
                            R"({"nodeId":"n1","grade":"partial","attempt":0,"callId":"","at":""}]})");
  auto back = read_exam_sitting(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sitting);
}

// The sitting's node ids are a string list: texts trimmed, blank ones and non-texts left out,
// and a list left empty makes no sitting (the session's review is then absent).
TEST(ReviewSitting, NodeIdsAreTrimmedAndBlankOnesDropped) {
  // An examId that is not text reads as no exam and does not refuse the sitting; only the list of
  // node ids can do that here.
  auto sitting = read_exam_sitting(Json::parse(R"({"nodeIds":["  ", 5, " n1 ", "n2", ""],"startedAt":"s","examId":3})"));
  ASSERT_TRUE(sitting);
  EXPECT_EQ(sitting->node_ids, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_FALSE(sitting->exam_id);
  EXPECT_FALSE(read_exam_sitting(Json::parse(R"({"nodeIds":["", " \t ", 7]})")));
  EXPECT_FALSE(read_exam_sitting(Json::parse(R"({"nodeIds":[]})")));
  EXPECT_FALSE(read_exam_sitting(Json::parse(R"({"nodeIds":"n1"})")));

  // The session record must still read when its review does not. known_value then answers null,
  // but the review's original JSON stays in the record and is written back unchanged, so saving a
  // session does not erase a review it could not interpret.
  auto record = base::read_json<session::SessionRecord>(R"({"id":"c","review":{"nodeIds":[],"startedAt":"s"}})");
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(session::known_value(record->review), nullptr);
  EXPECT_EQ(base::encode_json_compact(*record), R"({"id":"c","title":"","messages":[],"review":{"nodeIds":[],"startedAt":"s"}})");
}

TEST(ReviewSitting, ResultsThatDoNotReadAreDropped) {
  // Results are held to stricter rules than an item's history entries. There an attempt of "2" or
  // -1 falls back to 1; here attempt must be a JSON integer from 0 to 4294967295, and "1", 1.0, -1
  // or a missing one drops the result. callId and at are lenient and fall back to empty text.
  // nodeId is kept untrimmed, unlike the ids in nodeIds.
  const struct {
    const char* result;
    // No value means that the result is expected to be dropped.
    std::optional<ReviewEvent> read;
  } cases[] = {
      {R"({"nodeId":"n","grade":"good","attempt":2,"callId":"c","at":"t"})",
       ReviewEvent{.node_id = "n", .call_id = "c", .at = "t", .attempt = 2, .grade = ReviewGrade::good, .extra = {}}},
      {R"({"nodeId":" n ","grade":"miss","attempt":0,"callId":5})",  // untrimmed; 0 stays; callId not text
       ReviewEvent{.node_id = " n ", .call_id = "", .at = "", .attempt = 0, .grade = ReviewGrade::miss, .extra = {}}},
      {R"({"nodeId":"n","grade":"good","attempt":4294967295})",
       ReviewEvent{.node_id = "n", .attempt = 4294967295u, .grade = ReviewGrade::good, .extra = {}}},
      {R"("not an object")", std::nullopt},
      {R"({"nodeId":5,"grade":"good","attempt":1})", std::nullopt},
      {R"({"nodeId":"n","grade":"Miss","attempt":1})", std::nullopt},
      {R"({"nodeId":"n","attempt":1})", std::nullopt},
      {R"({"nodeId":"n","grade":"good","attempt":"1"})", std::nullopt},
      {R"({"nodeId":"n","grade":"good","attempt":1.0})", std::nullopt},
      {R"({"nodeId":"n","grade":"good","attempt":-1})", std::nullopt},
      {R"({"nodeId":"n","grade":"good","attempt":4294967296})", std::nullopt},
      {R"({"nodeId":"n","grade":"good"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The one good node id is required: without it the sitting itself would be refused and the
    // result's own rule would never be seen.
    auto sitting = read_exam_sitting(Json::parse(std::string(R"({"nodeIds":["n"],"results":[)") + c.result + "]}"));
    ASSERT_TRUE(sitting) << c.result;
    if (c.read) {
      ASSERT_EQ(sitting->results.size(), 1u) << c.result;
      EXPECT_EQ(sitting->results[0], *c.read) << c.result;
    } else {
      EXPECT_TRUE(sitting->results.empty()) << c.result;
    }
  }
}

// --- the store ---

bool set_initialized(ReviewDoc& doc) {
  // Sets a fixed value, so a second run leaves the document equal to what it was. Several cases
  // rely on this to get a transaction that asks for a write but has nothing to write.
  doc.initialized_at = "2025-01-01T00:00:00.000Z";
  return true;
}

// The answer of update_review_doc has two layers. The outer one says whether the transaction
// worked, and the bool inside says whether the file was written. The callback's true only permits
// a write, which still takes place only for a changed document or a missing file.
TEST(ReviewStoreTransactions, WriteOnlyWhatChangedOrAMissingFile) {
  TempDir dir;
  // The file does not exist yet. A missing file is an ordinary starting point for a transaction,
  // unlike one that exists and cannot be read.
  ReviewStore store(dir / "review.json");
  auto first = update_review_doc(store, set_initialized);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  const std::string written = read_file(store.path);
  EXPECT_NE(written.find("\"initializedAt\": \"2025-01-01T00:00:00.000Z\""), std::string::npos);

  auto again = update_review_doc(store, set_initialized);  // same change: nothing to write
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  fs::remove(store.path);  // gone: the next transaction recreates it even without a change
  auto recreated = update_review_doc(store, [](ReviewDoc&) { return true; });
  ASSERT_TRUE(recreated);
  EXPECT_TRUE(*recreated);
  EXPECT_TRUE(fs::exists(store.path));

  // Puts back a known text after the file was recreated, so that the abandoned change below has a
  // fixed baseline to be compared with.
  write_file(store.path, written);
  auto abandoned = update_review_doc(store, [](ReviewDoc& doc) {
    doc.nodes["n"] = ReviewItem{.next_due = "2025-01-01T00:00:00.000Z"};
    return false;  // the change's own failure: nothing is written
  });
  // Returning false is not an error: the transaction succeeds and reports that nothing was
  // written.
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(*abandoned);
  EXPECT_EQ(read_file(store.path), written);
}

// "Changed" is judged on the documents, not on the file's bytes: a file stored in another
// layout, with keys this build keeps, or with an item that does not read, is left as it is by
// a transaction that changes nothing, and written by one that changes something.
TEST(ReviewStoreTransactions, AFileInAnotherFormIsWrittenOnlyWhenTheDocumentChanges) {
  // A needless write would alter each of these. The first would change its layout, the second
  // would have its strength 9 stored as 5, and the third would lose "b", which has no nextDue and
  // so is not in the document at all.
  const std::vector<std::string> stored = {
      R"({"version":1,"initializedAt":null,"nodes":{"a":{"strength":2,"nextDue":"2025-01-02T00:00:00.000Z"}},"exams":[],"openSession":null})",
      R"({"nodes":{"a":{"strength":9,"nextDue":"2025-01-02T00:00:00.000Z","mood":"calm"}},"deck":[1,2.50]})",
      R"({"version":1,"nodes":{"a":{"strength":1,"nextDue":"2025-01-02T00:00:00.000Z"},"b":{"strength":1}}})",
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    TempDir dir;
    ReviewStore store(dir / "review.json");
    write_file(store.path, stored[i]);
    auto unchanged = update_review_doc(store, [](ReviewDoc& doc) {
      // Indexing would insert "a" if it were absent, and that would count as a change; "a" reads
      // in all three texts, so this only assigns a value to itself.
      doc.nodes["a"].strength = doc.nodes["a"].strength;  // touched, not changed
      return true;
    });
    ASSERT_TRUE(unchanged) << "case " << i;
    EXPECT_FALSE(*unchanged) << "case " << i;
    EXPECT_EQ(read_file(store.path), stored[i]) << "case " << i;

    auto changed = update_review_doc(store, [](ReviewDoc& doc) {
      // The stored strengths read as 2, 5 and 1, so 0 is a real change in each case.
      doc.nodes["a"].strength = 0;
      return true;
    });
    ASSERT_TRUE(changed) << "case " << i;
    EXPECT_TRUE(*changed) << "case " << i;
    auto back = read_review_doc_locked(store);
    ASSERT_TRUE(back) << "case " << i;
    EXPECT_EQ(back->nodes.at("a").strength, 0) << "case " << i;
  }
}

// A file written by a newer build is read, but never written over: this build would drop what
// it does not understand of it.
TEST(ReviewStoreTransactions, ANewerFileIsReadButNeverWrittenOver) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  const std::string newer = R"({"version":2,"initializedAt":"2025-01-01T00:00:00Z","nodes":{},"exams":[],"openSession":null,"decks":[1]})";
  write_file(store.path, newer);
  auto read = read_review_doc_locked(store);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->initialized_at, "2025-01-01T00:00:00Z");

  // The version stands in the way only when there is something to write. A transaction that leaves
  // the document equal succeeds and reports no write.
  auto unchanged = update_review_doc(store, [](ReviewDoc&) { return true; });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  // The same call with a real edit is refused with an error, not quietly skipped, so the caller
  // learns that its change was not stored.
  auto refused = update_review_doc(store, [](ReviewDoc& doc) {
    doc.nodes["n"] = ReviewItem{.next_due = "2025-01-01T00:00:00.000Z"};
    return true;
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("newer version"), std::string::npos) << refused.error().text();
  EXPECT_EQ(read_file(store.path), newer);
}

// A file that exists but cannot be read must not be replaced by a document built without it.
TEST(ReviewStoreTransactions, AnUnreadableFileFailsTheTransactionAndIsLeftAlone) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  // A FIFO exists at the path but is no regular file, and it stays unreadable as a document even
  // when the tests run as root, whom permission bits would not stop. No process has it open for
  // writing, so a plain blocking open would wait for ever and hang the case.
  ASSERT_EQ(::mkfifo(store.path.c_str(), 0600), 0);
  bool changed = false;
  auto failed = update_review_doc(store, [&](ReviewDoc& doc) {
    changed = true;
    return set_initialized(doc);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::io);
  // The callback must not run at all: with no document read, anything it built would start from an
  // empty one and could replace data that still exists.
  EXPECT_FALSE(changed);
  EXPECT_TRUE(fs::is_fifo(store.path));
  EXPECT_FALSE(read_review_doc_locked(store));
}

TEST(ReviewStoreTransactions, ConcurrentTransactionsLoseNoUpdate) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  // Six threads with fifteen transactions each make 90 updates, which is what both the node count
  // and the counter must reach.
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto done = update_review_doc(store, [&](ReviewDoc& doc) {
          doc.nodes["n" + std::to_string(t) + "_" + std::to_string(i)] = ReviewItem{.next_due = "2025-01-01T00:00:00.000Z"};
          // The counter depends on the value that the previous transaction wrote. If two
          // transactions started from the same document, both would store the same number and the
          // total would end below 90. The first indexing creates a null member, which is no
          // number, so counting starts at 1.
          auto& counter = doc.extra["count"];
          counter = counter.is_number() ? counter.get<int>() + 1 : 1;
          return true;
        });
        // Each transaction adds an id of its own, so each must report a write; an answer of
        // "unchanged" counts as a failure as well.
        if (!done || !*done) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  auto doc = read_review_doc_locked(store);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->nodes.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(doc->extra.at("count"), kThreads * kEach);
}

TEST(ReviewStoreTransactions, ALockHolderThatThrowsLeavesTheStoreUsable) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  // The exception must reach the caller unchanged, with the lock given up on the way; otherwise
  // the next transaction could not get in. The lambda names its return type because its body only
  // throws and would otherwise be deduced as returning void.
  EXPECT_THROW((void)update_review_doc(store, [](ReviewDoc&) -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto after = update_review_doc(store, set_initialized);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

// The store writes only the items that changed and copies the others from the text it read:
// whichever items a transaction adds, changes or removes, the file stays exactly the text of
// the whole document.
TEST(ReviewStoreTransactions, EveryWriteIsTheWholeDocumentsText) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  // The expected document lives beside the store and receives the same edits, so the text to
  // compare with comes from a whole-document write and not from the store's partial one.
  ReviewDoc expected = doc_of(golden_review());
  write_file(store.path, golden_review());
  auto item = [](std::uint8_t strength) { return ReviewItem{.strength = strength, .next_due = "2025-03-01T00:00:00.000Z"}; };
  using Step = std::function<void(ReviewDoc&)>;
  // The steps build on one another and must stay in this order: "m" is created with strength 2 by
  // the first, raised to 4 by the second and given an unknown key later. Each must really change
  // the document, because the loop expects every transaction to write. They cover changes at the
  // start, in the middle and at the end of the map, an id that needs escaping, changes outside the
  // items, and the move to an empty map and back.
  const std::vector<std::pair<std::string, Step>> steps = {
      {"items added around the others", [&](ReviewDoc& d) { d.nodes["0first"] = item(1); d.nodes["m"] = item(2); d.nodes["zz"] = item(3); }},
      {"one item's strength", [](ReviewDoc& d) { d.nodes["m"].strength = 4; }},
      {"a grade appended", [](ReviewDoc& d) { d.nodes["zz"].history.push_back({.at = "2025-03-02T00:00:00.000Z"}); }},
      {"an unknown key of an item", [](ReviewDoc& d) { d.nodes["m"].extra["mood"] = "calm"; }},
      {"an id that needs escapes", [&](ReviewDoc& d) { d.nodes["caf\xc3\xa9 \"q\"\\\n"] = item(5); }},
      {"the first item removed", [](ReviewDoc& d) { d.nodes.erase(d.nodes.begin()); }},
      {"the last item removed", [](ReviewDoc& d) { d.nodes.erase(std::prev(d.nodes.end())); }},
      {"an exam added", [](ReviewDoc& d) {
         // The id, the date and the scope set below are what an exam needs to be read back;
         // without the discipline the reader would drop it and the round trip would not match.
         ExamGoal exam{.id = "e9", .date = "2025-06-01", .created_at = "2025-03-01T00:00:00.000Z"};
         exam.scope.disciplines = {"physics"};
         d.exams.push_back(std::move(exam));
       }},
      {"the open session", [](ReviewDoc& d) { d.open_session = OpenReviewSession{.chat_id = "c", .started_at = "s"}; }},
      {"an item changed and another removed", [](ReviewDoc& d) { d.nodes["m"].strength = 0; d.nodes.erase("0first"); }},
      {"every item removed", [](ReviewDoc& d) { d.nodes.clear(); }},
      {"an item into the empty map", [&](ReviewDoc& d) { d.nodes["only"] = item(2); }},
  };
  for (const auto& [name, step] : steps) {
    // Each step runs twice, once here and once inside the transaction, so it must give the same
    // result for equal documents.
    step(expected);
    auto written = update_review_doc(store, [&](ReviewDoc& doc) {
      step(doc);
      return true;
    });
    ASSERT_TRUE(written) << name;
    EXPECT_TRUE(*written) << name;
    const std::string text = read_file(store.path);
    EXPECT_EQ(text, review_doc_text(expected)) << name;
    EXPECT_EQ(doc_of(text), expected) << name;
  }
}

// What the store keeps of the file never hides a change made by someone else: a rewrite of the
// same length within the same second is seen by the next read and the next transaction, and so
// is one that puts back the file's old modification time.
TEST(ReviewStoreTransactions, AFileRewrittenBesideTheStoreIsSeenAtOnce) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  auto seeded = update_review_doc(store, [](ReviewDoc& doc) {
    doc.nodes["a"] = ReviewItem{.strength = 1, .next_due = "2025-01-02T00:00:00.000Z"};
    doc.nodes["b"] = ReviewItem{.strength = 1, .next_due = "2025-01-02T00:00:00.000Z"};
    return true;
  });
  ASSERT_TRUE(seeded && *seeded);
  ASSERT_TRUE(read_review_doc_locked(store));  // read once, so that it is kept

  // Changes the strength of "a" behind the store's back while keeping what a quick look at the
  // file would compare. The strengths used are single digits, so the length stays equal, and both
  // timestamps are put back afterwards. A fatal assertion in here ends only the lambda, not the
  // case.
  auto rewrite_in_place = [&](std::uint8_t strength) {
    ReviewDoc other = doc_of(read_file(store.path));
    other.nodes["a"].strength = strength;
    const std::string text = review_doc_text(other);
    ASSERT_EQ(text.size(), read_file(store.path).size());
    struct stat before{};
    ASSERT_EQ(::stat(store.path.c_str(), &before), 0);
    write_file(store.path, text);  // the same file, the same length
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Access and modification time return to their old values, but the kernel updates the file's
    // change time on this call and offers no way to set it back. That is the trace by which such a
    // rewrite can still be told.
    ASSERT_EQ(::utimensat(AT_FDCWD, store.path.c_str(), times, 0), 0);
  };
  rewrite_in_place(3);
  auto seen = read_review_doc_locked(store);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->nodes.at("a").strength, 3);

  rewrite_in_place(4);
  // This time the first to meet the rewritten file is a transaction, not a read. Had it started
  // from the document kept after the previous read, it would have written strength 3 for "a" again
  // and lost the 4.
  auto changed = update_review_doc(store, [](ReviewDoc& doc) {
    doc.nodes["b"].strength = 2;
    return true;
  });
  ASSERT_TRUE(changed && *changed);
  const ReviewDoc now = doc_of(read_file(store.path));
  EXPECT_EQ(now.nodes.at("a").strength, 4);  // the other writer's change survives
  EXPECT_EQ(now.nodes.at("b").strength, 2);
  EXPECT_EQ(read_file(store.path), review_doc_text(now));

  // Once the file has settled its stamp stands for its text; a rewrite still changes the stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  // Reads once more after the pause, so that what the store keeps now belongs to a file that has
  // been still for over two seconds. The rewrite that follows at once must be noticed all the
  // same.
  ASSERT_TRUE(read_review_doc_locked(store));
  rewrite_in_place(5);
  auto settled = read_review_doc_locked(store);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->nodes.at("a").strength, 5);
}

// A change that is abandoned, or that throws, edits a copy: the next use sees the file.
TEST(ReviewStoreTransactions, AnAbandonedChangeLeavesNothingBehind) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  ASSERT_TRUE(update_review_doc(store, set_initialized));
  const std::string written = read_file(store.path);
  auto abandoned = update_review_doc(store, [](ReviewDoc& doc) {
    doc.nodes["n"] = ReviewItem{.next_due = "2025-01-01T00:00:00.000Z"};
    return false;
  });
  ASSERT_TRUE(abandoned);
  // Edits both the exams and the nodes before throwing, so there is a half-made change that could
  // be left behind.
  EXPECT_THROW((void)update_review_doc(store, [](ReviewDoc& doc) -> bool {
                 doc.exams.clear();
                 doc.nodes["t"] = ReviewItem{.next_due = "2025-01-01T00:00:00.000Z"};
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  auto read = read_review_doc_locked(store);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->nodes.empty());
  // Asking for the value that the file already holds must count as no change. A leftover "n" or
  // "t" would make the document differ from the file and lead to a write.
  auto unchanged = update_review_doc(store, set_initialized);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(read_file(store.path), written);
}

// The digest stands in for comparing an item with the one kept: a copy shares it, and any one
// field changed, in the item or in one history entry, gives another.
TEST(ReviewItemDigest, EqualItemsShareItAndAnyOneChangeMovesIt) {
  // The fields hold distinct values, apart from seededAt, which is absent so that an edit can turn
  // it into an empty text. Absent and empty must not give the same digest.
  ReviewItem base_item{.strength = 2,
                       .last_reviewed = "2025-02-01T10:00:00.000Z",
                       .next_due = "2025-02-03T10:00:00.000Z",
                       .seeded = SeededKind::existing,
                       .seeded_at = std::nullopt,
                       .history = {},
                       .extra = {}};
  // The keys "ab" and "" prepare the edit that moves one character across: "a" and "b" join to the
  // same run of characters. A digest that fed the texts in without their lengths or a separator
  // could not tell the two apart.
  base_item.history.push_back({.at = "2025-02-01T10:00:00.000Z", .grade = ReviewGrade::partial, .attempt = 1, .key = "ab", .extra = {}});
  base_item.history.push_back({.at = "2025-02-02T10:00:00.000Z", .grade = ReviewGrade::good, .attempt = 2, .key = "", .extra = {}});
  base_item.extra["easeHint"] = 2.5;
  // Nests numbers, text, an object, true and null in one kept key, so the edits can change a value
  // two levels down, swap a value for one of another kind and reorder elements.
  base_item.extra["deck"] = Json::parse(R"([1, "two", {"three": [true, null]}])");
  const std::uint64_t base_digest = detail::review_item_digest(base_item);
  // A separate object with its own storage: the digest must depend on the values and not on where
  // they lie in memory.
  const ReviewItem copy = base_item;
  EXPECT_EQ(detail::review_item_digest(copy), base_digest);

  using Edit = std::function<void(ReviewItem&)>;
  const std::vector<std::pair<std::string, Edit>> edits = {
      {"strength", [](ReviewItem& i) { i.strength = 3; }},
      {"lastReviewed gone", [](ReviewItem& i) { i.last_reviewed.reset(); }},
      {"lastReviewed one character", [](ReviewItem& i) { i.last_reviewed->back() = 'Y'; }},
      {"nextDue", [](ReviewItem& i) { i.next_due[3] = '6'; }},
      {"seeded", [](ReviewItem& i) { i.seeded = SeededKind::shaky; }},
      {"seededAt empty rather than absent", [](ReviewItem& i) { i.seeded_at = ""; }},
      {"an entry's grade", [](ReviewItem& i) { i.history[1].grade = ReviewGrade::miss; }},
      {"an entry's attempt", [](ReviewItem& i) { i.history[0].attempt = 2; }},
      {"an entry's key", [](ReviewItem& i) { i.history[0].key = "ac"; }},
      {"a character moved from one text to the next", [](ReviewItem& i) { i.history[0].key = "a"; i.history[1].key = "b"; }},
      {"an entry's kept key", [](ReviewItem& i) { i.history[1].extra["latencyMs"] = 1; }},
      {"an entry appended", [](ReviewItem& i) { i.history.push_back(i.history.back()); }},
      {"the entries swapped", [](ReviewItem& i) { std::swap(i.history[0], i.history[1]); }},
      {"the oldest entry dropped", [](ReviewItem& i) { i.history.erase(i.history.begin()); }},
      {"a kept key's value", [](ReviewItem& i) { i.extra["easeHint"] = 2.6; }},
      {"a kept key renamed", [](ReviewItem& i) { i.extra.clear(); i.extra["easehint"] = 2.5; }},
      {"a kept key added", [](ReviewItem& i) { i.extra["mood"] = nullptr; }},
      {"a kept key's nested element", [](ReviewItem& i) { i.extra["deck"][2]["three"][1] = false; }},
      {"a kept key's element of another kind", [](ReviewItem& i) { i.extra["deck"][1] = 2; }},
      {"a kept key's elements reordered", [](ReviewItem& i) { std::swap(i.extra["deck"][0], i.extra["deck"][1]); }},
  };
  for (const auto& [name, edit] : edits) {
    ReviewItem changed = base_item;
    edit(changed);
    // First makes sure that the edit really changed the item. Without this an edit that did
    // nothing would show up as a digest fault.
    ASSERT_NE(changed, base_item) << name;
    // A 64-bit digest cannot differ for every possible pair of items, so the case fixes these
    // particular single edits and is no proof that collisions do not occur.
    EXPECT_NE(detail::review_item_digest(changed), base_digest) << name;
  }
}

// A review.json large enough that its text is rebuilt in the buffer it was read into: changes
// that grow and shrink the text at several places at once, and ones too large for the room
// left, all write exactly the whole document's text.
TEST(ReviewStoreTransactions, ChangesAcrossALargeFileWriteTheWholeDocumentsText) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  ReviewDoc expected;
  // The ids run from "n1000" to "n1399". Their equal width makes byte order the same as numeric
  // order, so a step can choose an early or a late place in the text by number. The strengths
  // cycle through 0 to 5 and so stay within what the reader leaves unchanged.
  for (int i = 0; i < 400; ++i) {
    ReviewItem item{.strength = static_cast<std::uint8_t>(i % 6), .next_due = "2025-03-01T00:00:00.000Z"};
    for (int h = 0; h < 3; ++h) item.history.push_back({.at = "2025-02-0" + std::to_string(h + 1) + "T00:00:00.000Z", .key = "k" + std::to_string(i)});
    expected.nodes.emplace("n" + std::to_string(1000 + i), std::move(item));
  }
  write_file(store.path, review_doc_text(expected));
  auto entry = [](std::string key) { return ReviewHistoryEntry{.at = "2025-02-09T00:00:00.000Z", .key = std::move(key)}; };
  using Step = std::function<void(ReviewDoc&)>;
  // These steps are cumulative too. What matters is where the text grows or shrinks: when items
  // behind an edit are moved within the same buffer, growth early in the text can run over parts
  // not yet copied and shrinkage can leave gaps, so both orders are covered.
  const std::vector<std::pair<std::string, Step>> steps = {
      {"one item in the middle, same length", [](ReviewDoc& d) { d.nodes["n1200"].strength = 5; }},
      {"the text grows early and shrinks late", [&](ReviewDoc& d) {
         d.nodes["n1003"].history.push_back(entry("grown"));
         d.nodes["n1390"].history.clear();
       }},
      {"the text shrinks early and grows late", [&](ReviewDoc& d) {
         d.nodes["n1010"].history.clear();
         d.nodes["n1380"].history.push_back(entry("grown again"));
         d.nodes["n1381"].history.push_back(entry("and again"));
       }},
      {"the first and the last items changed", [&](ReviewDoc& d) {
         d.nodes.begin()->second.extra["mood"] = "calm";
         std::prev(d.nodes.end())->second.strength = 0;
       }},
      {"items removed and added between the others", [&](ReviewDoc& d) {
         // "n1100a" takes the place of the two removed ids, before "n1102", while "n0" sorts ahead
         // of "n1000" because "0" is less than "1". Removals and insertions thus fall both inside
         // the map and at its front.
         d.nodes.erase("n1100");
         d.nodes.erase("n1101");
         d.nodes["n1100a"] = ReviewItem{.next_due = "2025-03-02T00:00:00.000Z"};
         d.nodes["n0"] = ReviewItem{.next_due = "2025-03-02T00:00:00.000Z"};
       }},
      {"an exam added, the items left as they were", [](ReviewDoc& d) {
         ExamGoal exam{.id = "e1", .date = "2025-06-01", .created_at = "2025-03-01T00:00:00.000Z"};
         exam.scope.disciplines = {"physics"};
         d.exams.push_back(std::move(exam));
       }},
      {"more added than the room left after the text", [&](ReviewDoc& d) {
         // Every third index below 300 makes 100 items, each growing by more than 200 characters,
         // so the text gains over 20,000. Indices 100 and 101, removed above, are not multiples of
         // three, so indexing does not bring those two back.
         for (int i = 0; i < 300; i += 3) d.nodes["n" + std::to_string(1000 + i)].history.push_back(entry(std::string(200, 'x')));
       }},
      {"much removed", [](ReviewDoc& d) {
         // Removes the even indices. "n1100" is already gone, and erasing an absent id does
         // nothing.
         for (int i = 0; i < 400; i += 2) d.nodes.erase("n" + std::to_string(1000 + i));
       }},
  };
  for (const auto& [name, step] : steps) {
    step(expected);
    auto written = update_review_doc(store, [&](ReviewDoc& doc) {
      step(doc);
      return true;
    });
    ASSERT_TRUE(written) << name;
    EXPECT_TRUE(*written) << name;
    const std::string text = read_file(store.path);
    // Compared as a bool so that a mismatch does not print two very long texts. It is fatal
    // because the later steps start from this file.
    ASSERT_TRUE(text == review_doc_text(expected)) << name;
    // Reads through the same store straight after its own write: what it keeps in memory must
    // agree with the new file as well.
    auto kept = read_review_doc_locked(store);
    ASSERT_TRUE(kept) << name;
    EXPECT_EQ(*kept, expected) << name;
  }
}

// The change edits the document the store keeps: one that is abandoned or throws after editing
// an item must not leave that edit to be taken for what the file holds, and one that edited
// nothing before giving up keeps the document.
TEST(ReviewStoreTransactions, AnEditThatIsNotWrittenIsNotKept) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  write_file(store.path, golden_review());
  const ReviewDoc on_file = doc_of(golden_review());
  using Change = std::function<bool(ReviewDoc&)>;
  // All cases run on one store, so an edit that leaked from one would also upset those after it.
  // The fourth edits nothing, which is the case where the kept document may stay in use.
  const std::vector<std::pair<std::string, Change>> changes = {
      {"abandoned after editing an item", [](ReviewDoc& d) { d.nodes["a"].strength = 0; return false; }},
      {"abandoned after removing an item", [](ReviewDoc& d) { d.nodes.erase("B"); return false; }},
      {"abandoned after editing an exam", [](ReviewDoc& d) { d.exams.clear(); return false; }},
      {"abandoned, nothing edited", [](ReviewDoc&) { return false; }},
      {"threw after editing an item", [](ReviewDoc& d) -> bool {
         d.nodes["a"].history.push_back({.at = "2025-03-02T00:00:00.000Z"});
         throw std::runtime_error("boom");
       }},
  };
  for (const auto& [name, change] : changes) {
    // Makes the store hold the document before the change runs; from an empty store there would be
    // no kept copy to spoil.
    ASSERT_TRUE(read_review_doc_locked(store)) << name;  // kept
    // Three outcomes pass through here: an abandoned change reports no write, a throwing one lands
    // in the empty handler, and both go on to the same checks below.
    try {
      auto done = update_review_doc(store, change);
      ASSERT_TRUE(done) << name;
      EXPECT_FALSE(*done) << name;
    } catch (const std::runtime_error&) {
    }
    auto read = read_review_doc_locked(store);
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(*read, on_file) << name;
    ReviewDoc after;
    // The optional last argument receives the document as the transaction leaves it. Comparing it
    // shows that the callback was given the file's contents and not the earlier edit, even though
    // nothing was written.
    auto unchanged = update_review_doc(store, [](ReviewDoc&) { return true; }, &after);
    ASSERT_TRUE(unchanged) << name;
    EXPECT_FALSE(*unchanged) << name;
    EXPECT_EQ(after, on_file) << name;
    EXPECT_EQ(read_file(store.path), golden_review()) << name;
  }
  // What a later change writes holds none of them.
  auto changed = update_review_doc(store, [](ReviewDoc& d) { d.nodes["prop_\xc3\xa9"].strength = 4; return true; });
  ASSERT_TRUE(changed && *changed);
  ReviewDoc expected = on_file;
  expected.nodes["prop_\xc3\xa9"].strength = 4;
  EXPECT_EQ(read_file(store.path), review_doc_text(expected));
}

// A write that fails after the change edited the kept document leaves the file as it was and
// the store reading it, not the edit. The kernel's file-size limit fails the write; in a child,
// so that the limit does not outlive the case.
TEST(ReviewStoreTransactions, AFailedWriteLeavesTheFileAndKeepsNoEdit) {
  TempDir dir;
  ReviewStore store(dir / "review.json");
  write_file(store.path, golden_review());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child counts its failures and passes the count on as its exit status, because its copy
    // of the test framework cannot report to the parent. It leaves through _exit, which runs no
    // destructors, so the parent's TempDir is not torn down from here.
    int failures = 0;
    if (!read_review_doc_locked(store)) ++failures;
    // By default this signal ends a process that writes past the limit. Ignored, the write fails
    // with an error instead, which is the path to be tested.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Lowers only the soft limit, to 16 bytes, far less than the document's text. The hard limit
    // stays, so the soft one can be raised again after the transaction.
    rlimit limit{16, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto failed = update_review_doc(store, [](ReviewDoc& d) { d.nodes["a"].strength = 0; return true; });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Here success is the failure: a transaction that claims to have worked under the limit is
    // counted.
    if (failed) ++failures;
    auto read = read_review_doc_locked(store);
    // The golden file has strength 5 for "a" and the edit set 0, so reading 5 shows that the
    // document came from the file and not from the edited copy.
    if (!read || read->nodes.at("a").strength != 5) ++failures;
    ::_exit(failures);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checks first that the child ended by itself; an exit status means nothing for one killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(store.path), golden_review());
}

// The stored form of a timestamp is checked where it lies when a file is read: an item reads
// exactly when the full parser takes its nextDue, over every calendar edge and every field's
// bounds, and a text of that length in any other shape.
TEST(ReviewDocument, TimestampsReadAsTheParserReadsThem) {
  std::vector<std::string> times;
  // The years cover the leap rules: 2000 and 2400 are leap years, 2100 is not although it divides
  // by four, and 2023 and 2024 are an ordinary and a leap year. 1969 and 1970 lie on either side
  // of the epoch, 0000 and 9999 at the ends of four digits.
  for (const char* year : {"0000", "1969", "1970", "1999", "2000", "2023", "2024", "2100", "2400", "9999"}) {
    // Months and days run one past their range at both ends, so 0, 13 and 32 are tried along with
    // days that only some months have. This gives 10 x 14 x 33 = 4,620 texts.
    for (int month = 0; month <= 13; ++month) {
      for (int day = 0; day <= 32; ++day) {
        char text[32];
        std::snprintf(text, sizeof text, "%s-%02d-%02dT12:30:30.500Z", year, month, day);
        times.push_back(text);
      }
    }
  }
  // Four hours, three minutes and four seconds give 48 combinations on a leap day, including 24
  // for the hour and 60 for minutes and seconds, where parsers tend to differ.
  for (const char* hour : {"00", "23", "24", "99"}) {
    for (const char* minute : {"00", "59", "60"}) {
      for (const char* second : {"00", "59", "60", "61"}) {
        times.push_back(std::string("2024-02-29T") + hour + ":" + minute + ":" + second + ".999Z");
      }
    }
  }
  // "/" and ":" are the characters just before "0" and just after "9", so they catch a digit test
  // that is off by one. The two-byte letter fills the place of both second digits and keeps the
  // length. A few texts are shorter or longer than the stored form and must still get the parser's
  // answer.
  for (const char* other : {"2024-02-29T12:30:30.5x0Z", " 024-02-29T12:30:30.500Z", "2024-02-29T12:30:30.500z",
                            "2024-02-29 12:30:30.500Z", "2024-02-29T12:30:30,500Z", "2024-0a-29T12:30:30.500Z",
                            "2024-02-29T12:30:30.500 ", "2024-02-29T12:30:30Z", "2024-02-29T12:30:30.5000Z",
                            " 2024-02-29T12:30:30.50Z", "2024-02-29T12:30:3 .500Z", "-024-02-29T12:30:30.500Z",
                            "2024-02-29T12:30:3:.500Z", "2024-02-29T12:30:30.5/0Z", "2024-02-29T12:30:30.50\x7fZ",
                            "2024-02-29T12:30:\xc3\xa9.500Z", "2024-02-29T12:30:30.500\xc3\x9a"}) {
    times.push_back(other);
  }
  Json nodes = Json::object();
  // Ids are numbered by position, so each text keeps its own item and can be traced back to it
  // below.
  for (std::size_t i = 0; i < times.size(); ++i) nodes["n" + std::to_string(i)] = Json{{"strength", 1}, {"nextDue", times[i]}};
  const ReviewDoc doc = doc_of(base::encode_json_pretty(Json{{"nodes", nodes}}));
  std::size_t taken = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const bool parsed = base::parse_iso_timestamp_ms(times[i]).has_value();
    taken += parsed;
    // The parser's answer is the expectation, so no list of valid dates is needed: an item must be
    // there exactly when the parser accepts its time.
    EXPECT_EQ(doc.nodes.contains("n" + std::to_string(i)), parsed) << times[i];
  }
  // Ten years hold at least 3,650 real days, so the bound leaves ample room. Without it the case
  // would also pass if both sides refused everything.
  EXPECT_GT(taken, 1000u);  // the grid holds real dates, not only refusals
}


// Builds arrays inside one another with nothing in the innermost: a depth of 3 gives "[[[]]]". The
// depth counts the outermost array, which the limits below rely on.
std::string review_nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The review codecs check repeated keys and nesting as they read, and whatever they leave out;
// whatever the text, a read must answer what a read from a document checked first answers: the
// same document, or the same refusal at the same place.
TEST(ReviewDocument, CheckingWhileReadingAnswersAsCheckingFirst) {
  const std::string due = R"("nextDue":"2025-01-01T00:00:00Z")";
  const std::string item = R"({"strength":1,)" + due + "}";
  const std::string at = R"("at":"2025-01-01T00:00:00.000Z")";
  // A document with one item "a" whose fields are `fields` (after strength and nextDue).
  auto with_item = [&](const std::string& fields) {
    // The fields must begin with a comma, since they follow nextDue. The sound item "b" comes
    // afterwards, so the reader also has to carry on correctly past whatever "a" contained.
    return R"({"nodes":{"a":{"strength":1,)" + due + fields + R"(},"b":)" + item + "}}";
  };
  auto with_history = [&](const std::string& entries) { return with_item(R"(,"history":[)" + entries + "]"); };
  const std::string exam_rest = R"("date":"2025-06-01","scope":{"chatIds":["c"]})";
  auto with_exam = [&](const std::string& exam) { return R"({"exams":[)" + exam + "]}"; };
  auto deep = review_nested_arrays;
  struct Case {
    std::string text;
    // Matched as a part of the message. The space after a path such as "$.nodes " marks its end,
    // so a repeat wrongly reported at a deeper path does not pass.
    std::string refusal;  // part of the message; empty when the document reads
  };
  const Case cases[] = {
      // Repeats: at the top, in the items' map (kept, dropped first or last, escaped), in an item.
      {R"({"version":1,"nodes":{},"version":1})", R"(duplicate key "version" at $ )"},
      {R"({"x":1,"nodes":{},"x":{"y":2}})", R"(duplicate key "x" at $ )"},
      {R"({"nodes":{"a":)" + item + R"(,"a":)" + item + "}}", R"(duplicate key "a" at $.nodes )"},
      {R"({"nodes":{"a":{"strength":1},"a":)" + item + "}}", R"(duplicate key "a" at $.nodes )"},
      {R"({"nodes":{"a":)" + item + R"(,"a":{"strength":1}}})", R"(duplicate key "a" at $.nodes )"},
      {R"({"nodes":{"a":7,"b":)" + item + R"(,"a":7}})", R"(duplicate key "a" at $.nodes )"},
      {R"({"nodes":{"a":)" + item + R"(,"\u0061":)" + item + "}}", R"(duplicate key "a" at $.nodes )"},
      {R"({"nodes":{"a":{"strength":1,"strength":2,)" + due + "}}}", R"(duplicate key "strength" at $.nodes.a )"},
      {R"({"nodes":{"a":{"strength":-1,)" + due + R"(,"x":1,"x":2}}})", R"(duplicate key "x" at $.nodes.a )"},
      {R"({"nodes":{"a":{"strength":1,"nextDue":"soon","x":{"y":[{"z":1,"z":2}]}}}})",
       R"(duplicate key "z" at $.nodes.a.x.y[0] )"},
      {with_item(R"(,"e":{"k":1,"k":2})"), R"(duplicate key "k" at $.nodes.a.e )"},
      {with_item(R"(,"lastReviewed":{"k":1,"k":2})"), R"(duplicate key "k" at $.nodes.a.lastReviewed )"},
      {with_item(R"(,"seeded":[{"k":1,"k":2}])"), R"(duplicate key "k" at $.nodes.a.seeded[0] )"},
      {with_item(R"(,"history":{"h":1,"h":2})"), R"(duplicate key "h" at $.nodes.a.history )"},
      // In history entries: kept, dropped before or after the repeat, no object, their values.
      {with_history("{" + at + R"(,"grade":"good","grade":"miss"})"), R"(duplicate key "grade" at $.nodes.a.history[0] )"},
      {with_history(R"({"at":"soon","grade":"good","key":"k","key":"j"})"), R"(duplicate key "key" at $.nodes.a.history[0] )"},
      {with_history("{" + at + R"(,"grade":"Good","x":1,"x":1})"), R"(duplicate key "x" at $.nodes.a.history[0] )"},
      {with_history("{" + at + R"(,"grade":"good","attempt":4294967296,"x":1,"x":1})"),
       R"(duplicate key "x" at $.nodes.a.history[0] )"},
      {with_history("{" + at + R"(,"grade":"good"},[{"q":1,"q":2}])"), R"(duplicate key "q" at $.nodes.a.history[1][0] )"},
      {with_history("{" + at + R"(,"grade":"good","z":{"y":1,"y":2}})"), R"(duplicate key "y" at $.nodes.a.history[0].z )"},
      {with_history("{" + at + R"(,"grade":"good","attempt":{"a":1,"a":2}})"),
       R"(duplicate key "a" at $.nodes.a.history[0].attempt )"},
      {with_history("{" + at + R"(,"grade":"good","key":[{"a":1,"a":2}]})"),
       R"(duplicate key "a" at $.nodes.a.history[0].key[0] )"},
      // Exams, their scopes and text lists, the open session, the first seeding.
      {with_exam(R"({"id":"e","id":"f",)" + exam_rest + "}"), R"(duplicate key "id" at $.exams[0] )"},
      {with_exam(R"({"id":" ",)" + exam_rest + R"(,"q":1,"q":2})"), R"(duplicate key "q" at $.exams[0] )"},
      {with_exam(R"({"id":"e","date":"2025-06-01","scope":{"chatIds":["c"],"chatIds":["d"]}})"),
       R"(duplicate key "chatIds" at $.exams[0].scope )"},
      {with_exam(R"({"id":"e","date":"2025-06-01","scope":{"chatIds":["c",{"r":1,"r":2}]}})"),
       R"(duplicate key "r" at $.exams[0].scope.chatIds[1] )"},
      {with_exam(R"({"id":"e","date":"2025-06-01","scope":{"chatIds":["c"],"disciplines":{"r":1,"r":2}}})"),
       R"(duplicate key "r" at $.exams[0].scope.disciplines )"},
      {with_exam(R"({"id":"e","date":"2025-06-01","scope":{"disciplines":[" "],"w":[{"r":1,"r":2}]}})"),
       R"(duplicate key "r" at $.exams[0].scope.w[0] )"},
      {with_exam(R"(7,{"d":{"r":1,"r":2}})"), R"(duplicate key "r" at $.exams[1].d )"},
      {R"({"exams":{"e":1,"e":2}})", R"(duplicate key "e" at $.exams )"},
      {R"({"nodes":[{"n":1,"n":2}]})", R"(duplicate key "n" at $.nodes[0] )"},
      {R"({"openSession":{"chatId":"c","chatId":"d","startedAt":"s"}})", R"(duplicate key "chatId" at $.openSession )"},
      {R"({"openSession":{"chatId":1,"x":1,"x":2}})", R"(duplicate key "x" at $.openSession )"},
      {R"({"initializedAt":{"i":1,"i":2}})", R"(duplicate key "i" at $.initializedAt )"},
      // Which refusal wins: the syntax, then the structure in document order, then the record.
      {R"({"nodes":{"a":)" + item + R"(,"a":)" + item + "},", "line 1"},
      {R"([{"a":1,"a":2}])", R"(duplicate key "a" at $[0] )"},
      {R"([1])", "expected an object, found an array at $"},
      {R"({"x":)" + deep(128) + R"(,"nodes":{"a":)" + item + R"(,"a":)" + item + "}}", "nesting deeper than 128 levels"},
      {R"({"nodes":{"a":)" + item + R"(,"a":)" + item + R"(},"x":)" + deep(128) + "}", R"(duplicate key "a" at $.nodes )"},
      // Depth 127, 128 and 129 at each level: the top, the map, an item (kept and dropped), a
      // tolerant field, a history entry and what is no entry, a history that is no list, exams.
      {R"({"x":)" + deep(127) + "}", ""},
      {R"({"x":)" + deep(128) + "}", "nesting deeper than 128 levels"},
      {R"({"nodes":)" + deep(127) + "}", ""},
      {R"({"nodes":)" + deep(128) + "}", "nesting deeper than 128 levels"},
      {R"({"nodes":{"a":)" + deep(126) + "}}", ""},
      {R"({"nodes":{"a":)" + deep(127) + "}}", "nesting deeper than 128 levels"},
      {with_item(R"(,"x":)" + deep(125)), ""},
      {with_item(R"(,"x":)" + deep(126)), "nesting deeper than 128 levels"},
      {R"({"nodes":{"a":{"strength":-1,)" + due + R"(,"x":)" + deep(125) + "}}}", ""},
      {R"({"nodes":{"a":{"strength":-1,)" + due + R"(,"x":)" + deep(126) + "}}}", "nesting deeper than 128 levels"},
      {with_item(R"(,"lastReviewed":)" + deep(125)), ""},
      {with_item(R"(,"lastReviewed":)" + deep(126)), "nesting deeper than 128 levels"},
      {with_history("{" + at + R"(,"grade":"good","x":)" + deep(123) + "}"), ""},
      {with_history("{" + at + R"(,"grade":"good","x":)" + deep(124) + "}"), "nesting deeper than 128 levels"},
      {with_history(R"({"at":"soon","x":)" + deep(124) + "}"), "nesting deeper than 128 levels"},
      {with_history(deep(124)), ""},
      {with_history(deep(125)), "nesting deeper than 128 levels"},
      {with_item(R"(,"history":{"h":)" + deep(124) + "}"), ""},
      {with_item(R"(,"history":{"h":)" + deep(125) + "}"), "nesting deeper than 128 levels"},
      {with_exam(R"({"id":"e","date":"2025-06-01","scope":{"chatIds":["c",)" + deep(123) + "]}}"), ""},
      {with_exam(R"({"id":"e","date":"2025-06-01","scope":{"chatIds":["c",)" + deep(124) + "]}}"),
       "nesting deeper than 128 levels"},
      {with_exam(deep(126)), ""},
      {with_exam(deep(127)), "nesting deeper than 128 levels"},
      {R"({"openSession":)" + deep(127) + "}", ""},
      {R"({"openSession":)" + deep(128) + "}", "nesting deeper than 128 levels"},
      // Sound: the same keys in sibling objects, items dropped beside others, a repeat nowhere.
      {R"({"nodes":{"a":{"strength":1},"b":)" + item + R"(,"c":7,"d":)" + item + "}}", ""},
      {with_history("{" + at + R"(,"grade":"good","x":{"at":1}},{)" + at + R"(,"grade":"miss","x":{"at":1}})"), ""},
      {R"({"nodes":{"a":)" + item + R"(,"b":)" + item + R"(},"exams":[{"id":"e",)" + exam_rest + R"(},{"id":"e",)" + exam_rest +
           R"(}],"openSession":{"chatId":"c","startedAt":"s","nodes":{}}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 300));
    // The reference answer: the text is parsed into a JsonDocument first, and the record is then
    // read from that. Both folded readers must agree with it on the document or on the refusal.
    auto checked_first = base::read_json_document<ReviewDoc>(base::JsonDocument::parse(c.text));
    for (auto folded : {read_review_doc_text(c.text), base::read_json_owned<ReviewDoc>(c.text)}) {
      testing::expect_answers_as_checked_first(folded, checked_first, c.refusal,
                                               [](const ReviewDoc& doc) { return review_doc_text(doc); });
    }
  }

  // A sitting, read on its own, the same way.
  const Case sittings[] = {
      {R"({"nodeIds":["n",{"a":1,"a":2}]})", R"(duplicate key "a" at $.nodeIds[1] )"},
      {R"({"nodeIds":["n"],"results":[{"nodeId":"n","grade":"bad","x":1,"x":2}]})", R"(duplicate key "x" at $.results[0] )"},
      {R"({"nodeIds":["n"],"results":[{"nodeId":"n","nodeId":"m","grade":"good","attempt":1}]})",
       R"(duplicate key "nodeId" at $.results[0] )"},
      {R"({"nodeIds":[" "],"x":1,"x":2})", R"(duplicate key "x" at $ )"},
      {R"({"nodeIds":[" "]})", "nodeIds names no proposition at $"},
      {R"({"nodeIds":["n"],"results":[)" + deep(126) + "]}", ""},
      {R"({"nodeIds":["n"],"results":[)" + deep(127) + "]}", "nesting deeper than 128 levels"},
      {R"({"nodeIds":["n"],"results":[{"nodeId":"n","grade":"good","attempt":1},7],"examId":{"e":[]}})", ""},
  };
  for (const Case& c : sittings) {
    SCOPED_TRACE(c.text.substr(0, 300));
    // The sitting goes through the same comparison. Its own refusal, for a nodeIds list that names
    // nothing, comes last: with a repeated key also in the text the repeat is reported instead.
    // Entries dropped from results still count towards the depth, so 126 arrays inside that list
    // read and 127 do not.
    auto checked_first = base::read_json_document<ExamSitting>(base::JsonDocument::parse(c.text));
    testing::expect_answers_as_checked_first(base::read_json<ExamSitting>(c.text), checked_first, c.refusal,
                                             [](const ExamSitting& sitting) { return base::encode_json_compact(sitting); });
  }
}

}  // namespace
}  // namespace corvanel::store::review
