/*
 * Checks how a store failure is built, classified and put into words. A factory function fixes the
 * kind and stores the details, and text(), reason() and cause_text() then render them with
 * decreasing context: with the path, without it, and the bare cause. An error raised while parsing
 * may start without a path and receive it later through in_file(). The expected sentences are
 * compared in full, so a change of wording shows up here.
 */
#include "store/store_error.h"

#include <gtest/gtest.h>

#include <utility>

namespace corvanel::store {
namespace {

TEST(StoreError, TextsOfEveryCase) {
  struct Case {
    StoreError error;
    std::string text;
  };
  const Case cases[] = {
      {StoreError::io("/data/chats/a.json", std::make_error_code(std::errc::io_error), "failed to write whole buffer"),
       "I/O error at /data/chats/a.json: failed to write whole buffer"},
      {StoreError::io("/x", std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error at /x: No such file or directory"},
      {StoreError::corrupt("/data/jobs/j.json", "expected ':' at line 1, column 5"),
       "corrupt store file /data/jobs/j.json: expected ':' at line 1, column 5"},
      {StoreError::newer_graph_format(3, 1),
       "the app is older than its data — upgrade before touching the map (graph format 3, this build understands 1)"},
      {StoreError::unsafe_file_id("../etc"), "unsafe file id: \"../etc\""},
      {StoreError::unsafe_file_id("a\"b\\c\n\t\x01\x7f é"), "unsafe file id: \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f} é\""},
      {StoreError::message("folder member refused: ../x"), "folder member refused: ../x"},
      {StoreError::credential_store("the system keychain is unavailable: locked"),
       "the system keychain is unavailable: locked"},
      {StoreError::io_failed("the device list could not be saved", "/data/d.lock",
                             std::make_error_code(std::errc::permission_denied)),
       "the device list could not be saved: /data/d.lock: Permission denied"},
      {StoreError::not_found("no such file"), "no such file"},
      {StoreError::already_exists("a device named \"x\" already exists"), "a device named \"x\" already exists"},
      {StoreError::invalid_argument("invalid color \"red\""), "invalid color \"red\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// The edge maps a failure to a status by its kind alone, so each factory must give its own.
TEST(StoreError, EachCaseHasItsKind) {
  // io and io_failed word their texts differently but share the kind io, so code that looks only
  // at the kind treats them alike.
  const std::pair<StoreError, StoreError::Kind> cases[] = {
      {StoreError::io("/x", std::make_error_code(std::errc::io_error)), StoreError::Kind::io},
      {StoreError::io_failed("w", "/x", std::make_error_code(std::errc::io_error)), StoreError::Kind::io},
      {StoreError::corrupt("/x", "r"), StoreError::Kind::corrupt},
      {StoreError::newer_graph_format(2, 1), StoreError::Kind::newer_graph_format},
      {StoreError::unsafe_file_id("a/b"), StoreError::Kind::unsafe_file_id},
      {StoreError::message("m"), StoreError::Kind::message},
      {StoreError::credential_store("c"), StoreError::Kind::credential_store},
      {StoreError::not_found("n"), StoreError::Kind::not_found},
      {StoreError::already_exists("e"), StoreError::Kind::already_exists},
      {StoreError::invalid_argument("i"), StoreError::Kind::invalid_argument},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(error.kind(), kind) << error.text();
}

// reason() keeps the general sentence and leaves out the path, while cause_text() gives only the
// innermost part. For the lock file that means "the device list could not be saved: Permission
// denied" against "Permission denied". A plain message has no such layers and comes back
// unchanged.
TEST(StoreError, ReasonAndCauseTextLeaveThePathOut) {
  const StoreError io = StoreError::io("/data/a.json", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.reason(), "I/O error: Permission denied");
  EXPECT_EQ(io.cause_text(), "Permission denied");
  const StoreError corrupt = StoreError::corrupt("/data/a.json", "expected value");
  EXPECT_EQ(corrupt.reason(), "the stored file is corrupt: expected value");
  EXPECT_EQ(corrupt.cause_text(), "expected value");
  EXPECT_EQ(StoreError::message("m").cause_text(), "m");
  const StoreError lock = StoreError::io_failed("the device list could not be saved", "/data/d.lock",
                                                std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(lock.reason(), "the device list could not be saved: Permission denied");
  EXPECT_EQ(lock.cause_text(), "Permission denied");
  EXPECT_EQ(StoreError::invalid_argument("bad").reason(), "bad");
}

TEST(StoreError, AParserErrorGetsItsFileLater) {
  // The empty path means the file is not known yet, and text() then uses the general sentence
  // instead of printing a gap where the name belongs.
  StoreError parsed = StoreError::corrupt({}, "missing field `id`");
  EXPECT_EQ(parsed.text(), "the stored file is corrupt: missing field `id`");
  EXPECT_EQ(parsed.cause_text(), "missing field `id`");
  // The error is moved into the call and the result is a new value, so parsed is not read again
  // after this line.
  const StoreError named = std::move(parsed).in_file("/data/chats/c.json");
  EXPECT_EQ(named.text(), "corrupt store file /data/chats/c.json: missing field `id`");
  // A path it has already, or another kind, stays as it is.
  EXPECT_EQ(StoreError::corrupt("/a.json", "r").in_file("/b.json").text(), "corrupt store file /a.json: r");
  EXPECT_EQ(StoreError::message("m").in_file("/b.json").text(), "m");
}

// The byte 0xFF never occurs in valid UTF-8. It is replaced by U+FFFD, encoded as EF BF BD, so the
// text stays valid UTF-8 even when the file name is not.
TEST(StoreError, PathsThatAreNotUtf8AreShownWithReplacements) {
  StoreError error = StoreError::corrupt(std::filesystem::path("/data/\xff.json"), "r");
  EXPECT_EQ(error.text(), "corrupt store file /data/\xEF\xBF\xBD.json: r");
  EXPECT_TRUE(error.is<StoreError::Corrupt>());
  EXPECT_FALSE(error.is<StoreError::Io>());
}

}  // namespace
}  // namespace corvanel::store
