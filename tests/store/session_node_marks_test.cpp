/*
 * Checks how a learner's highlights and explain requests in chats are tallied for one graph node,
 * and when the node last gave trouble. The helpers build a chat from JSON text, add annotations in
 * memory and wrap it in a map keyed by chat id. That map and a node go to count_node_outcomes and
 * last_node_activity. A mark matters when its message is a provenance point of the node, the
 * message still holds the quoted text, and the quote names the node or an alias as a whole word.
 * The last two tests cover that word match and the JSON form on their own.
 */
#include "store/session/node_marks.h"

#include "base/ids.h"
#include "store/graph/files.h"
#include "store/graph/lines.h"
#include "store/session/record_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace corvanel::store::session {
namespace {

// Both node records the map code holds can be marked as they are.
static_assert(std::is_convertible_v<const graph::NodeLine&, MarkedNode>);
static_assert(std::is_convertible_v<const graph::GraphNode&, MarkedNode>);

using graph::NodeLine;
using graph::ProvenancePoint;

// The reply the node "Entropy" (alias "disorder measure") was extracted from, and a second one.
constexpr const char* kReply =
    "ENTROPY grows. The Entropy_rate rises. Entropys are rare. Entropyless systems exist. A disorder measure helps.";

// Messages a1 and a2 both contain "ENTROPY grows", so a quote of it can be tied to either and only
// the provenance decides. There is no a9. The arguments are pasted into the JSON unescaped, and
// extra_messages lands right behind the last message, so it must start with a comma.
SessionRecord marked_session(const std::string& id, const std::string& extra_messages = "") {
  auto record = parse_session_record(R"({"id":")" + id + R"(","messages":[
    {"role":"user","id":"u1","content":"Tell me about entropy"},
    {"role":"assistant","id":"a1","content":[{"type":"text","text":")" + std::string(kReply) + R"("}]},
    {"role":"assistant","id":"a2","content":[{"type":"text","text":"ENTROPY grows elsewhere too."}]})" +
                                     extra_messages + "]}");
  // EXPECT, not ASSERT: the fatal macros return without a value and do not compile in a function
  // that returns a record.
  EXPECT_TRUE(record) << record.error().text();
  return record ? std::move(*record) : SessionRecord{};
}

Annotation highlight(std::optional<HighlightColor> color, std::string message_id, std::string quote,
                     std::string created_at = "2025-03-01T09:00:00.000Z") {
  Annotation annotation;
  annotation.id = "h";
  annotation.kind = AnnotationKind::highlight;
  annotation.color = color;
  annotation.anchor.message_id = std::move(message_id);
  annotation.anchor.quote = std::move(quote);
  annotation.created_at = std::move(created_at);
  return annotation;
}

// A learner's request to explain a quoted passage.
std::string explain_request(const std::string& id, const std::string& message_id, const std::string& quote,
                            const std::string& timestamp = "2025-03-01T10:00:00.000Z") {
  // The leading comma lets requests be joined with + and passed as extra_messages. The default
  // time is one hour after the default time of highlight().
  return R"(,{"role":"user","id":")" + id + R"(","content":"explain","timestamp":")" + timestamp +
         R"(","intent":"explain","quote":{"messageId":")" + message_id + R"(","text":")" + quote + R"("}})";
}

// By default the node comes from a1, which marked_session contains, and from a9, which it does
// not. The second point stands for a message removed since the extraction.
NodeLine entropy_node(std::vector<ProvenancePoint> provenance = {{"c1", "a1"}, {"c1", "a9"}}) {
  NodeLine node;
  node.id = "prop_1";
  node.name = "Entropy";
  node.aliases = {"disorder measure"};
  node.provenance = std::move(provenance);
  return node;
}

SessionsById with(SessionRecord record) {
  SessionsById sessions;
  // The id is copied before the record is moved, so the key does not depend on a moved-from
  // string.
  std::string id = record.id;
  sessions.emplace(std::move(id), std::move(record));
  return sessions;
}

constexpr auto kKey = HighlightColor::key;
constexpr auto kExam = HighlightColor::exam;
constexpr auto kConfusing = HighlightColor::confusing;

TEST(NodeMarks, OneAnnotationTable) {
  struct Case {
    const char* what;
    Annotation annotation;
    // The values stand in the order key, exam, confusing, shaky: {0, 0, 1, true} is one confusing
    // highlight, which also makes the node shaky. An empty {} means no marks.
    NodeMarks want;
  };
  Annotation bookmark = highlight(std::nullopt, "a1", "ENTROPY grows");
  bookmark.kind = AnnotationKind::bookmark;
  const Case cases[] = {
      {"name in other capitals", highlight(kKey, "a1", "ENTROPY grows"), {1, 0, 0, false}},
      {"name before an underscore", highlight(kExam, "a1", "The Entropy_rate rises"), {0, 1, 0, false}},
      {"alias only", highlight(kKey, "a1", "A disorder measure helps"), {1, 0, 0, false}},
      {"confusing sets shaky", highlight(kConfusing, "a1", "ENTROPY grows"), {0, 0, 1, true}},
      {"name followed by s", highlight(kKey, "a1", "Entropys are rare"), {}},
      {"name starts a longer word", highlight(kKey, "a1", "Entropyless systems exist"), {}},
      {"bookmark", bookmark, {}},
      {"highlight without colour", highlight(std::nullopt, "a1", "ENTROPY grows"), {}},
      {"message outside the provenance", highlight(kConfusing, "a2", "ENTROPY grows"), {}},
      {"quote no longer in the message", highlight(kConfusing, "a1", "ENTROPY shrinks"), {}},
      {"message removed", highlight(kConfusing, "a9", "ENTROPY grows"), {}},
  };
  for (const Case& c : cases) {
    // A new record for each case keeps one case's annotation out of the next one's counts.
    SessionRecord record = marked_session("c1");
    record.annotations.items.push_back(c.annotation);
    const SessionsById sessions = with(std::move(record));
    EXPECT_EQ(count_node_outcomes(entropy_node(), sessions), c.want) << c.what;
    // Only difficulties carry a time here: a key or exam highlight is counted, yet leaves the last
    // activity empty.
    const bool timed = c.want.confusing > 0;
    EXPECT_EQ(last_node_activity(entropy_node(), sessions).has_value(), timed) << c.what;
  }
}

TEST(NodeMarks, NothingWithoutProvenanceOrLoadedChats) {
  SessionRecord record = marked_session("c1", explain_request("u2", "a1", "ENTROPY grows"));
  record.annotations.items.push_back(highlight(kConfusing, "a1", "ENTROPY grows"));
  const SessionsById sessions = with(std::move(record));
  // The {} passes an empty provenance rather than the default one. The other node points to chat
  // c7, which is not in the map. The record holds a request and a highlight that would both count
  // for the default node.
  for (const NodeLine& node : {entropy_node({}), entropy_node({{"c7", "a1"}})}) {
    EXPECT_EQ(count_node_outcomes(node, sessions), NodeMarks{});
    EXPECT_EQ(last_node_activity(node, sessions), std::nullopt);
  }
  EXPECT_EQ(count_node_outcomes(entropy_node(), SessionsById{}), NodeMarks{});
}

TEST(NodeMarks, EachChatIsVisitedOnceAndPointsMatchTheirOwnChat) {
  SessionRecord c1 = marked_session("c1");
  c1.annotations.items.push_back(highlight(kKey, "a1", "ENTROPY grows"));
  // The text of a2 contains this quote too, so whether the highlight counts depends only on a2
  // being among the node's points.
  c1.annotations.items.push_back(highlight(kExam, "a2", "ENTROPY grows"));
  SessionRecord c2 = marked_session("c2");
  c2.annotations.items.push_back(highlight(kKey, "a1", "ENTROPY grows"));
  SessionsById sessions = with(std::move(c1));
  sessions.emplace("c2", std::move(c2));

  // Three points of one chat: each highlight of it counts once; a later point of the chat
  // (a2) still makes its message match.
  EXPECT_EQ(count_node_outcomes(entropy_node({{"c1", "a1"}, {"c1", "a1"}, {"c1", "a2"}}), sessions),
            (NodeMarks{1, 1, 0, false}));
  // c2's point names a1, but only as a message of c2: c1's highlight on its own a1 does not count.
  EXPECT_EQ(count_node_outcomes(entropy_node({{"c1", "a2"}, {"c2", "a1"}}), sessions), (NodeMarks{1, 1, 0, false}));
  // With a1 as the point in both chats, the two key highlights give 2, and c1's exam highlight on
  // a2 drops out.
  EXPECT_EQ(count_node_outcomes(entropy_node({{"c2", "a1"}, {"c1", "a1"}}), sessions), (NodeMarks{2, 0, 0, false}));
}

// An explain request leaves all three colour counts at zero and sets only the flag. A request that
// does not match must not end the search, since the matching one comes second here.
TEST(NodeMarks, ExplainRequestSetsShakyWithoutCounting) {
  // The first request quotes a passage that does not name the node, the second one does.
  const SessionsById sessions = with(marked_session(
      "c1", explain_request("u2", "a1", "Entropys are rare") + explain_request("u3", "a1", "A disorder measure helps")));
  EXPECT_EQ(count_node_outcomes(entropy_node(), sessions), (NodeMarks{0, 0, 0, true}));

  for (const std::string& request : {explain_request("u2", "a2", "ENTROPY grows"),  // not a provenance message
                                     explain_request("u2", "a1", "Entropyless systems exist")}) {
    const SessionsById other = with(marked_session("c1", request));
    EXPECT_EQ(count_node_outcomes(entropy_node(), other), NodeMarks{}) << request;
    EXPECT_EQ(last_node_activity(entropy_node(), other), std::nullopt) << request;
  }
}

TEST(NodeMarks, LastActivityIsTheLatestDifficulty) {
  const auto at = [](const char* text) { return base::parse_iso_timestamp_ms(text).value(); };

  // The request at 10:00 wins over the confusing highlight at 09:00. The key highlight is a day
  // later but is no difficulty, so it must not move the result.
  SessionRecord record = marked_session("c1", explain_request("u2", "a1", "ENTROPY grows", "2025-03-01T10:00:00.000Z"));
  record.annotations.items.push_back(highlight(kConfusing, "a1", "ENTROPY grows", "2025-03-01T09:00:00.000Z"));
  record.annotations.items.push_back(highlight(kKey, "a1", "ENTROPY grows", "2025-03-02T09:00:00.000Z"));
  EXPECT_EQ(last_node_activity(entropy_node(), with(std::move(record))), at("2025-03-01T10:00:00Z"));

  SessionRecord keys_only = marked_session("c1");
  keys_only.annotations.items.push_back(highlight(kKey, "a1", "ENTROPY grows"));
  EXPECT_EQ(last_node_activity(entropy_node(), with(std::move(keys_only))), std::nullopt);

  // Times that do not parse are passed over, both on the request and on a highlight, and the one
  // readable time, 08:00, is still found.
  SessionRecord unparsable = marked_session("c1", explain_request("u2", "a1", "ENTROPY grows", "later"));
  unparsable.annotations.items.push_back(highlight(kConfusing, "a1", "ENTROPY grows", "yesterday"));
  unparsable.annotations.items.push_back(highlight(kConfusing, "a1", "ENTROPY grows", "2025-03-01T08:00:00Z"));
  EXPECT_EQ(last_node_activity(entropy_node(), with(std::move(unparsable))), at("2025-03-01T08:00:00Z"));
}

// Letters and digits next to a hit make it part of a longer word; underscores, apostrophes,
// hyphens and quotation marks do not. The word is trimmed first, and a blank one matches nothing.
// In "ba a a" the hit at index 1 fails because of the b before it, and the whole one starts at
// index 3, inside the failed hit, so the search must not skip past a failed hit's end.
TEST(NodeMarks, WholeWordTable) {
  struct Case {
    const char* text;
    const char* word;
    bool want;
  } cases[] = {
      {"ENTROPY grows", "entropy", true},
      {"entropy", "Entropy", true},
      {"the entropy_rate", "entropy", true},
      {"entropy's rise, low-entropy state", "entropy", true},
      {"entropys", "entropy", false},
      {"entropyless", "entropy", false},
      {"negentropy", "entropy", false},
      {"entropy2", "entropy", false},
      {"2entropy", "entropy", false},
      {"entropyé", "entropy", false},  // a non-ASCII letter is part of the word
      {"éentropy", "entropy", false},
      {"«entropy»", "entropy", true},
      {"entropyless and negentropy, then entropy", "entropy", true},
      {"ba a a", "a a", true},  // the whole hit overlaps the first, partial one
      {"entropy", "  Entropy\t", true},
      {"a   b", "   ", false},
      {"anything", "", false},
      {"Η ΟΔΟΣ.", "ΟΔΟΣ", true},  // both sides lower-case the final sigma alike
      {"STRASSE", "straße", false},  // lower-casing, not case folding
      {"", "entropy", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mentions_whole_word(c.text, c.word), c.want) << c.text << " / " << c.word;
}

TEST(NodeMarks, JsonForm) {
  const Json json = node_marks_json(NodeMarks{2, 0, 1, true});
  EXPECT_EQ(json.dump(), R"({"highlights":{"key":2,"exam":0,"confusing":1},"shaky":true})");
  // A signed zero count would print the same text, so the number's type is checked separately.
  EXPECT_TRUE(json["highlights"]["exam"].is_number_unsigned());
  // Zero counts and a false flag are written out, not omitted.
  EXPECT_EQ(node_marks_json(NodeMarks{}).dump(), R"({"highlights":{"key":0,"exam":0,"confusing":0},"shaky":false})");
}

}  // namespace
}  // namespace corvanel::store::session
