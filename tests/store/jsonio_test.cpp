/*
 * Tests how JSON and JSON Lines files are read, written and appended to, mostly by comparing exact
 * bytes and error texts in a temporary folder. The small record types at the top serve as sample
 * data: each lists its members in a fields template, which drives both reading and writing.
 * Readers differ in what they do with a bad file: the lenient one logs damage and reports absence,
 * the strict one returns an error, and the line reader counts bad lines and goes on. Writers must
 * leave the old content in place when they fail.
 */
#include "store/jsonio.h"

#include "store/integration_files.h"

#include "base/log.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace corvanel::store {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

namespace fs = std::filesystem;
using base::Presence;
using base::Reading;
using testing::TempDir;

// An entry with two required strings, so that {"path":7} is an element that does not read.
struct Skipped {
  std::string path;
  std::string reason;
  template <class V>
  void fields(V& v) {
    v("path", path);
    v("reason", reason);
  }
};

// Combines the member options under test. The order of the calls in fields is the order of the
// keys in the file.
struct Sheet {
  std::string id;
  std::vector<std::string> items;
  base::LenientList<Skipped> skipped;
  std::optional<double> score;
  base::JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("id", id);
    // Written as [] even when empty, and read as empty when the key is missing.
    v("items", items, Presence::always, Reading::defaulted);
    // Left out of the file when empty. Elements that do not fit Skipped are kept aside and written
    // back in their places.
    v("skipped", skipped, Presence::omit_when_empty);
    v("score", score);
    // Takes the members not named above, which are written after the named ones.
    v.extra(extra);
  }
};

struct Line {
  std::string id;
  // The initialiser is no default for reading: a line without n, such as {"id":"b"}, counts as
  // failed.
  std::uint64_t n = 0;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("n", n);
  }
};

using testing::LogCapture;

TEST(ReadJsonLenient, MissingDamagedOrMisshapenFilesReadAsAbsent) {
  TempDir dir;
  {
    // Absence is normal and must stay silent, while the damaged files below each log one warning.
    LogCapture logs;
    EXPECT_FALSE(read_json_lenient<Sheet>(dir / "missing.json"));
    EXPECT_FALSE(read_json_lenient<Sheet>(dir.path()));  // a folder cannot be read
    EXPECT_EQ(logs.text(), "");
  }
  struct Case {
    std::string content;
    std::string error;
  };
  // Positions count from 1 and point just past the last character when input runs out: "{" fails
  // at column 2, empty text at column 1.
  const Case cases[] = {
      {"{", "unexpected end of input at line 1, column 2"},
      {"", "unexpected end of input at line 1, column 1"},
      {"[]", "expected an object, found an array at $ (line 1, column 1)"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, because the whole log is compared with a single line.
    LogCapture logs;
    write_file(dir / "s.json", c.content);
    EXPECT_FALSE(read_json_lenient<Sheet>(dir / "s.json"));
    EXPECT_EQ(logs.text(), "corvanel_store::jsonio warning corrupt JSON ignored (first-boot semantics) path=" +
                               (dir / "s.json").string() + " error=\"" + c.error + "\"\n");
    EXPECT_EQ(read_file(dir / "s.json"), c.content);  // left untouched
  }
  write_file(dir / "s.json", R"({"id":"a","items":["x"]})");
  auto sheet = read_json_lenient<Sheet>(dir / "s.json");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->items, std::vector<std::string>{"x"});
}

TEST(ReadJsonStrict, MissingIsAbsentOtherFailuresAreErrors) {
  TempDir dir;
  // The result has two layers: the outer one tells failure from success, the inner one whether a
  // file was there. A missing parent folder counts as absence too. Callers must check both layers
  // before using the value.
  auto missing = read_json_strict<Sheet>(dir / "none" / "s.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  write_file(dir / "s.json", "{\"id\": \"a\",\n \"items\": [");
  auto truncated = read_json_strict<Sheet>(dir / "s.json");
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().is<StoreError::Corrupt>());
  EXPECT_EQ(truncated.error().text(),
            "corrupt store file " + (dir / "s.json").string() + ": unexpected end of input at line 2, column 12");

  fs::create_directory(dir / "folder.json");
  // The lenient reader treats a folder as absent, but here it is an error.
  auto folder = read_json_strict<Sheet>(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "I/O error at " + (dir / "folder.json").string() + ": Is a directory");

  write_file(dir / "ok.json", R"({"id":"a"})");
  auto ok = read_json_strict<Json>(dir / "ok.json");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((**ok)["id"], "a");
}

// Brackets inside strings do not count, however the strings escape their quotes.
TEST(JsonNesting, CountsOnlyTheStructure) {
  // The depth is the largest number of brackets open at once: in the fourth case {, [, { and [ are
  // open together, giving 4. The text need not be valid JSON. In the last case the closing
  // brackets with nothing open do not count below zero, so the final [ still reaches 1.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}],"c":{}})", 4},
      {R"(["[[[[", "{{"])", 1},
      {R"(["a\"[[[", [1]])", 2},         // an escaped quote keeps the string open
      {R"(["a\\", [[1]]])", 3},          // an escaped backslash before the quote closes it
      {R"(["a\\\"[[", [[1]]])", 3},     // three backslashes: the quote is escaped again
      {R"([[1]] ["unclosed [[[[)", 2},     // nothing after an unclosed string counts
      {R"(]]][)", 1},
  };
  for (const auto& [text, deepest] : cases) EXPECT_EQ(detail::json_nesting(text), deepest) << text;
}

TEST(WriteJsonPretty, WritesThePrettyLayoutAndOneLineFeed) {
  TempDir dir;
  Sheet sheet{"c1", {}, {}, 2.0, {}};
  // The tab and the quotes must come out escaped, while é is written as it is.
  sheet.extra["note"] = "tab\there \"q\" é";
  // The cram folder does not exist yet, so the write has to create it. The score keeps its decimal
  // point, as 2.0.
  ASSERT_TRUE(write_json_pretty(dir / "cram" / "c1.json", sheet));
  EXPECT_EQ(read_file(dir / "cram" / "c1.json"),
            "{\n  \"id\": \"c1\",\n  \"items\": [],\n  \"score\": 2.0,\n  \"note\": \"tab\\there \\\"q\\\" é\"\n}\n");

  // JSON has no form for NaN, so it is written as null.
  Json value = Json::object({{"f", std::nan("")}, {"list", Json::array()}});
  ASSERT_TRUE(write_json_pretty(dir / "settings.json", value));
  EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"f\": null,\n  \"list\": []\n}\n");
}

TEST(WriteJsonPretty, SecretFilesAreOwnerOnly) {
  TempDir dir;
  // The map sorts its keys by byte value, which puts "B" before "b" in the file.
  ASSERT_TRUE(write_json_pretty(dir / "auth.json", std::map<std::string, Json>{{"b", 1}, {"B", 2}}, FileMode::secret));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "auth.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "auth.json"), "{\n  \"B\": 2,\n  \"b\": 1\n}\n");
}

TEST(WriteJsonPretty, ElementsThatDidNotReadSurviveASave) {
  TempDir dir;
  write_file(dir / "s.json", R"({"id":"a","skipped":[{"path":"p","reason":"tooLarge"},{"path":7},{"path":"q","reason":"x"}]})");
  auto sheet = read_json_strict<Sheet>(dir / "s.json");
  ASSERT_TRUE(sheet && *sheet) << sheet.error().text();
  // The element with the numeric path is not among the items, yet it must still be in the file
  // after the save.
  EXPECT_EQ((*sheet)->skipped.items.size(), 2u);
  (*sheet)->items.push_back("new");
  // Saves after a change to another member. The unread element has to return between its two
  // neighbours, not at the end.
  ASSERT_TRUE(write_json_pretty(dir / "s.json", **sheet));
  auto again = read_json_strict<Json>(dir / "s.json");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(base::encode_json_compact((**again)["skipped"]),
            R"([{"path":"p","reason":"tooLarge"},{"path":7},{"path":"q","reason":"x"}])");
}

TEST(WriteJsonl, OneCompactRecordPerLine) {
  TempDir dir;
  // Writing no records still creates the folder and an empty file, unlike appending none.
  ASSERT_TRUE(write_jsonl(dir / "graph" / "nodes.jsonl", std::vector<Line>{}));
  EXPECT_TRUE(fs::exists(dir / "graph" / "nodes.jsonl"));
  EXPECT_EQ(read_file(dir / "graph" / "nodes.jsonl"), "");

  // The line feed inside the id is escaped, so the record stays on one line.
  ASSERT_TRUE(write_jsonl(dir / "graph" / "nodes.jsonl", std::vector<Line>{{"a", 1}, {"b\nc", 2}}));
  EXPECT_EQ(read_file(dir / "graph" / "nodes.jsonl"), "{\"id\":\"a\",\"n\":1}\n{\"id\":\"b\\nc\",\"n\":2}\n");
}

TEST(AppendJsonl, CreatesWhatIsMissingOnlyWhenThereIsSomethingToAdd) {
  TempDir dir;
  // With nothing to add, not even the folder is made.
  ASSERT_TRUE(append_jsonl(dir / "graph" / "chains.jsonl", std::vector<Line>{}));
  EXPECT_FALSE(fs::exists(dir / "graph"));

  ASSERT_TRUE(append_jsonl(dir / "graph" / "chains.jsonl", std::vector<Line>{{"a", 1}}));
  ASSERT_TRUE(append_jsonl(dir / "graph" / "chains.jsonl", std::vector<Line>{{"b", 2}, {"c", 3}}));
  EXPECT_EQ(read_file(dir / "graph" / "chains.jsonl"),
            "{\"id\":\"a\",\"n\":1}\n{\"id\":\"b\",\"n\":2}\n{\"id\":\"c\",\"n\":3}\n");
}

TEST(AppendJsonl, EndsATornLastLineBeforeAppending) {
  TempDir dir;
  // The last line breaks off without a line feed, as an interrupted append would leave it.
  write_file(dir / "nodes.jsonl", "{\"id\":\"a\",\"n\":1}\n{\"id\":\"b\",\"n");
  ASSERT_TRUE(append_jsonl(dir / "nodes.jsonl", std::vector<Line>{{"c", 3}}));
  // A line feed goes in before the new record. Without it the torn text and the new record would
  // form one unreadable line, and both would be lost.
  EXPECT_EQ(read_file(dir / "nodes.jsonl"), "{\"id\":\"a\",\"n\":1}\n{\"id\":\"b\",\"n\n{\"id\":\"c\",\"n\":3}\n");
  auto lines = read_jsonl<Line>(dir / "nodes.jsonl");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->records.size(), 2u);
  EXPECT_EQ(lines->records[1].id, "c");
  EXPECT_EQ(lines->failed_lines, 1u);
}

TEST(AppendJsonl, FailureIsAnIoErrorAtThePath) {
  TempDir dir;
  // A regular file takes the folder's name, so the folder cannot be made. The error names the file
  // asked for, not the folder.
  write_file(dir / "graph", "a file where the folder should be");
  auto appended = append_jsonl(dir / "graph" / "nodes.jsonl", std::vector<Line>{{"a", 1}});
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().is<StoreError::Io>());
  EXPECT_TRUE(appended.error().text().starts_with("I/O error at " + (dir / "graph" / "nodes.jsonl").string() + ": "));
}

// An append the disk takes only part of is cut back to where it began, flushed or not: the
// file holds what it held (a torn last line too), and no part of the failed lines.
TEST(AppendJsonl, AFailedAppendIsCutBackToWhereItBegan) {
  for (const auto durability : {AppendDurability::unflushed, AppendDurability::flushed}) {
    // The starting contents are a complete line, a torn line and an empty file. For the torn one,
    // the line feed added to end it must be taken back as well.
    for (const std::string before : {"{\"id\":\"a\",\"n\":1}\n", "{\"id\":\"a\",\"n\":1}\n{\"id\":\"b\",\"n", ""}) {
      SCOPED_TRACE(before);
      TempDir dir;
      write_file(dir / "nodes.jsonl", before);
      {
        // Leaves room for ten bytes of a line longer than 100, so the append fails part way rather
        // than at its start.
        testing::FileSizeLimit disk_fills(before.size() + 10);
        auto appended = append_jsonl(dir / "nodes.jsonl", std::vector<Line>{{std::string(100, 'x'), 2}}, durability);
        ASSERT_FALSE(appended);
        EXPECT_TRUE(appended.error().is<StoreError::Io>());
      }
      EXPECT_EQ(read_file(dir / "nodes.jsonl"), before);
    }
  }
}

TEST(ReadJsonl, SkipsBlankLinesAndCountsLinesThatDoNotRead) {
  TempDir dir;
  EXPECT_EQ(read_jsonl<Line>(dir / "none.jsonl")->records.size(), 0u);
  // Of these lines, "a" ends in a carriage return and line feed and still reads, and "c" reads
  // without a final line feed. The empty line and the one of spaces are not counted. The record
  // without n and the array are the two failures.
  write_file(dir / "c.jsonl", "{\"id\":\"a\",\"n\":1}\r\n\n   \n{\"id\":\"b\"}\n[1]\n{\"id\":\"c\",\"n\":3}");
  auto lines = read_jsonl<Line>(dir / "c.jsonl");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->records.size(), 2u);
  EXPECT_EQ(lines->records[0].id, "a");
  EXPECT_EQ(lines->records[1].id, "c");
  EXPECT_EQ(lines->failed_lines, 2u);

  fs::create_directory(dir / "d.jsonl");
  auto folder = read_jsonl<Line>(dir / "d.jsonl");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is<StoreError::Io>());
}

// A FIFO (or device) at a store path must not block a reader waiting for a writer that never
// comes: every reader refuses it as it refuses a folder.
TEST(StoredFileReaders, RefuseAFifoWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir / "s.json";
  // No process opens the FIFO for writing, so a plain blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto raw = detail::read_file(fifo);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), std::errc::invalid_argument);
  EXPECT_FALSE(read_json_lenient<Sheet>(fifo));
  std::mutex writers_lock;
  // The readers that set damaged files aside must leave the FIFO in place, which is checked after
  // both have run.
  EXPECT_FALSE(read_json_value_setting_aside(fifo, writers_lock));
  EXPECT_FALSE(read_json_value_setting_aside_while_locked(fifo));
  EXPECT_TRUE(fs::is_fifo(fifo));  // not set aside as damaged: it was never read
  auto strict = read_json_strict<Sheet>(fifo);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().is<StoreError::Io>());
  auto lines = read_jsonl<Line>(fifo);
  ASSERT_FALSE(lines);
  EXPECT_TRUE(lines.error().is<StoreError::Io>());
  EXPECT_FALSE(read_devices_file(fifo));
  // This reader has no way to report an error, so the refusal shows as a default record without a
  // token.
  EXPECT_FALSE(read_kb_record(fifo).token);
}

TEST(StoredFileReaders, AFileOverTheLimitIsTooLarge) {
  TempDir dir;
  write_file(dir / "big.json", std::string(100, 'x'));
  // The limit is the largest size allowed: 100 bytes are refused at 99 and read at 100.
  auto refused = detail::read_file(dir / "big.json", 99);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_too_large);
  EXPECT_EQ(detail::read_file(dir / "big.json", 100).value(), std::string(100, 'x'));
}

// The reader fills its buffer as it reads: every byte comes back exactly, whatever the length
// against the page and large-page sizes, and a file longer than its stamp said (one of /proc's,
// stamped empty) is read to its end and still bounded.
TEST(StoredFileReaders, ReadEveryByteOfAnyLength) {
  TempDir dir;
  // The sizes are nothing, one byte, one page less a byte, exactly a page and a byte more, then 9
  // MiB and 3 bytes, which ends off any page boundary.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                                 std::size_t{(9u << 20) + 3}}) {
    std::string content(size, '\0');
    // The first term alone repeats every 256 bytes, so all pages would look alike. Adding the page
    // number makes neighbours differ: byte 0 is 0 and byte 4096 is 1, so a page repeated or
    // swapped with the next one shows.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    write_file(dir / "f.json", content);
    auto read = detail::read_file(dir / "f.json");
    ASSERT_TRUE(read) << size;
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of megabytes of
    // content.
    EXPECT_TRUE(*read == content) << "size " << size;
  }
  std::ifstream in("/proc/self/environ", std::ios::binary);
  const std::string environ_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Also guards the limit below: with an empty text, size() - 1 would wrap round to the largest
  // size_t and bound nothing.
  ASSERT_FALSE(environ_text.empty());
  EXPECT_EQ(detail::read_file("/proc/self/environ").value(), environ_text);
  // One byte below the true length. The stamped size of 0 is within this limit, so the refusal has
  // to come from counting the bytes read.
  auto bounded = detail::read_file("/proc/self/environ", environ_text.size() - 1);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(), std::errc::file_too_large);
}

TEST(SaveJsonDocument, PrettyWithOneFinalLineFeed) {
  testing::TempDir dir;
  const auto path = dir / "review.json";
  // Keys keep the order given, not the alphabetical one, and empty containers stay on one line.
  ASSERT_TRUE(save_json_document(path, Json{{"version", 1}, {"nodes", Json::object()}, {"exams", Json::array()}}));
  EXPECT_EQ(read_file(path), "{\n  \"version\": 1,\n  \"nodes\": {},\n  \"exams\": []\n}\n");
}

TEST(SaveJsonDocument, FailuresNameThePathAndTouchNothing) {
  testing::TempDir dir;
  const auto path = dir / "review.json";
  std::ofstream(path) << "old";
  // The byte 0xff never occurs in UTF-8, so the value cannot be turned into text. That is reported
  // as a corrupt file with the cause "serialize", and the old content must survive.
  auto bad = save_json_document(path, Json("bad \xff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("corrupt store file " + path.string() + ": serialize: "))
      << bad.error().text();
  EXPECT_EQ(read_file(path), "old");

  std::ofstream(dir / "file") << "x";
  // The parent here is a regular file, so the failure comes from the file system and is reported
  // as an I/O error at the full path.
  auto unwritable = save_json_document(dir / "file" / "review.json", Json::object());
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().text().starts_with("I/O error at " + (dir / "file" / "review.json").string() + ": "))
      << unwritable.error().text();
}

}  // namespace
}  // namespace corvanel::store
