/*
 * Checks the way from a stored annotation to its passage in three steps. message_text_by_id picks
 * the text of a message that can be annotated, locate_anchor finds the quote in a text and answers
 * in UTF-16 units, and resolve_annotation_anchor does both for a whole session record and answers
 * in UTF-8 bytes. Stored offsets are only a hint: when they no longer fit, context and distance
 * choose among the occurrences.
 */
#include "store/session/annotation_anchor.h"
#include "store/session/record_json.h"

#include "support/session_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace corvanel::store::session {
namespace {

using corvanel::testing::session_from_messages;

AnnotationAnchor anchor(std::string quote, std::uint64_t start = 0, std::uint64_t end = 0, std::string prefix = "",
                        std::string suffix = "") {
  AnnotationAnchor a;
  // The id that the record in ResolveGivesByteOffsets uses; a test for another message overwrites
  // it.
  a.message_id = "m";
  a.quote = std::move(quote);
  a.start = start;
  a.end = end;
  a.prefix = std::move(prefix);
  a.suffix = std::move(suffix);
  return a;
}

using Range = std::optional<std::pair<std::size_t, std::size_t>>;

TEST(AnnotationAnchors, AnchorableTextOfEachMessage) {
  const SessionRecord r = session_from_messages(R"([
    {"role":"user","id":"u","content":"my question"},
    {"role":"assistant","id":"a","content":[
      {"type":"text","text":"A"},
      {"type":"thinking","text":"hidden"},
      {"type":"toolCall","id":"t1","name":"send_to_user","arguments":"{\"text\":5,\"message\":\"sent\"}"},
      {"type":"toolCall","id":"t2","name":"send_to_user","arguments":"not json"},
      {"type":"toolCall","id":"t3","name":"quiz","arguments":{"message":"other tool"}},
      {"type":"text","text":"B"}]},
    {"role":"assistant","id":"silent","content":[{"type":"thinking","text":"only"}]},
    {"role":"toolResult","id":"r1","toolCallId":"x","toolName":"open_response","details":{"text":"my answer"}},
    {"role":"toolResult","id":"r2","toolCallId":"y","toolName":"open_response","isError":true,"details":{"text":"no"}},
    {"role":"toolResult","id":"r3","toolCallId":"z","toolName":"quiz","details":{"text":"no"}},
    {"role":"custom","id":"k","customType":"note","content":"marker"},
    {"role":"user","id":"u","content":"a later message with the same id"}
  ])");
  EXPECT_EQ(message_text_by_id(r, "u"), "my question");
  // Parts are joined by a blank line. The first call contributes its "message" because its "text"
  // is a number; thinking, unparsable arguments and the other tool add nothing, not even a
  // separator.
  EXPECT_EQ(message_text_by_id(r, "a"), "A\n\nsent\n\nB");
  // A message with no visible part has an empty text, unlike the messages below, which have none
  // at all.
  EXPECT_EQ(message_text_by_id(r, "silent"), "");
  EXPECT_EQ(message_text_by_id(r, "r1"), "my answer");
  for (const char* none : {"r2", "r3", "k", "missing"}) EXPECT_EQ(message_text_by_id(r, none), std::nullopt) << none;
}

TEST(AnnotationAnchors, LocateTable) {
  struct Case {
    const char* what;
    const char* text;
    AnnotationAnchor anchor;
    Range want;
  } cases[] = {
      {"empty quote", "abc", anchor(""), Range{{0, 0}}},
      {"stored offsets still fit", "cat cat", anchor("cat", 4, 7), Range{{4, 7}}},
      {"prefix and suffix choose", "the cat sat; a cat ran", anchor("cat", 0, 0, "a ", " ran"), Range{{15, 18}}},
      {"nearest to the stored start", "cat cat cat", anchor("cat", 7, 9), Range{{8, 11}}},
      {"equal distance: the earlier", "cat.cat", anchor("cat", 2, 2), Range{{0, 3}}},
      {"overlapping occurrences", "aaa", anchor("aa", 0, 0, "a"), Range{{1, 3}}},
      {"quote gone", "the dog", anchor("cat"), std::nullopt},
      {"text shorter than quote", "ca", anchor("cat"), std::nullopt},
      {"emoji is two units", "\U0001F600x", anchor("x", 1, 3), Range{{2, 3}}},
  };
  // For the nearest match, "cat cat cat" has the quote at 0, 4 and 8; the stored start 7 is 7, 3
  // and 1 away, so 8 wins. In "cat.cat" the starts 0 and 4 are both 2 away from 2, and the earlier
  // one is taken. In "aaa" only the occurrence at 1 has an "a" before it.
  for (const Case& c : cases) EXPECT_EQ(locate_anchor(c.text, c.anchor), c.want) << c.what;
}

TEST(AnnotationAnchors, ResolveGivesByteOffsets) {
  const SessionRecord r = session_from_messages(R"([{"role":"user","id":"m","content":"\ud83d\ude00x"}])");
  // The emoji takes two UTF-16 units but four UTF-8 bytes, so the stored range 2 to 3 becomes
  // bytes 4 to 5.
  auto resolved = resolve_annotation_anchor(r, anchor("x", 2, 3));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->text, "\U0001F600x");
  EXPECT_EQ(resolved->start, 4u);
  EXPECT_EQ(resolved->end, 5u);

  EXPECT_FALSE(resolve_annotation_anchor(r, anchor("y")));
  AnnotationAnchor elsewhere = anchor("x");
  elsewhere.message_id = "gone";
  EXPECT_FALSE(resolve_annotation_anchor(r, elsewhere));
}

}  // namespace
}  // namespace corvanel::store::session
