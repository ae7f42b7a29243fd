/*
 * Derives the state of a learning session by scanning its transcript: what the learner still has
 * to answer, which problem is open, whether probing has ended and which phase applies. A call and
 * its result are joined by call id, and a result marked as an error often means a refusal, though
 * it still closes a question. Turns that were aborted or failed are discounted throughout. Most
 * tests are tables of short transcripts, so the position of a message in a case is usually what
 * decides the expected value.
 */
#include "store/learning/transcript_state.h"

#include "support/transcripts.h"

#include <gtest/gtest.h>

namespace corvanel::store::learning {
namespace {

using testing::assistant;
using testing::marker;
using testing::session_with;
using testing::text_block;
using testing::tool_call;
using testing::tool_result;
using testing::user;

// Serves the two scans that return an optional call and are judged by its id. The other tests need
// further columns and declare their own case type.
struct ScanCase {
  const char* name;
  std::vector<Json> messages;
  std::optional<std::string> expected;  // the call id found, or none
};

// The second list holds near misses: another capital, a leading space, and probe_done, which
// begins with a valid name. Names are therefore compared whole and untrimmed, unlike the
// open-response kinds.
TEST(TranscriptScans, QuestionToolsAreExactNames) {
  for (const char* name : {"quiz", "probe", "recall", "explain", "open_response", "ask_user_question"})
    EXPECT_TRUE(is_question_tool(name)) << name;
  for (const char* name : {"Quiz", "problem", "grade_response", "probe_done", " quiz", ""})
    EXPECT_FALSE(is_question_tool(name)) << name;
}

TEST(TranscriptScans, PendingLearnerQuestion) {
  // The scan looks at the last assistant message alone and takes its first question call without a
  // result. With q1 and q2 asked together and a result for q1, the answer is q2. An error result
  // closes a question just as a good one does, but a plain message from the learner does not. If
  // that last message is an aborted turn, the outcome is none, even though q1 of the turn before
  // is still unanswered. An empty stop reason is accepted as a finished turn, while an error
  // message voids a turn whatever its stop reason.
  const std::vector<ScanCase> cases{
      {"empty transcript", {}, std::nullopt},
      {"unanswered question", {assistant("a1", {text_block("Try this."), tool_call("q1", "quiz")})}, "q1"},
      {"the learner's message does not answer it",
       {assistant("a1", {tool_call("q1", "recall")}), user("u1", "hmm, let me think")},
       "q1"},
      {"a result answers it", {assistant("a1", {tool_call("q1", "quiz")}), tool_result("r1", "q1", "quiz")}, {}},
      {"an error result answers it too",
       {assistant("a1", {tool_call("q1", "quiz")}), tool_result("r1", "q1", "quiz", nullptr, true)},
       {}},
      {"the first of two unanswered questions",
       {assistant("a1", {tool_call("q1", "probe"), tool_call("q2", "explain")})},
       "q1"},
      {"the first unanswered one",
       {assistant("a1", {tool_call("q1", "probe"), tool_call("q2", "explain")}), tool_result("r1", "q1", "probe")},
       "q2"},
      {"not a question tool", {assistant("a1", {tool_call("p1", "problem")})}, {}},
      {"an aborted turn hides it and earlier turns are not consulted",
       {assistant("a1", {tool_call("q1", "quiz")}), assistant("a2", {tool_call("q2", "quiz")}, "aborted")},
       {}},
      {"a turn that stopped on an error", {assistant("a1", {tool_call("q1", "quiz")}, "error")}, {}},
      {"a turn with an error message", {assistant("a1", {tool_call("q1", "quiz")}, "stop", true)}, {}},
      {"no stop reason is a valid turn", {assistant("a1", {tool_call("q1", "open_response")}, "")}, "q1"},
      {"only the last assistant message counts",
       {assistant("a1", {tool_call("q1", "quiz")}), assistant("a2", {text_block("Anything else?")})},
       {}},
  };
  for (const auto& c : cases) {
    auto found = pending_learner_question(session_with(c.messages));
    // Reduces the result to its id, so that a missing result and a wrong one both show up as a
    // readable difference.
    EXPECT_EQ(found ? std::optional(found->call_id) : std::nullopt, c.expected) << c.name;
  }

  // The table compares ids alone, so the other fields are checked here. The message id belongs to
  // the assistant message that asked, and the arguments are those of the call.
  auto found = pending_learner_question(
      session_with({assistant("a7", {tool_call("q1", "ask_user_question", Json{{"question", "Which?"}})})}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message_id, "a7");
  EXPECT_EQ(found->tool_name, "ask_user_question");
  EXPECT_EQ(found->arguments, (Json{{"question", "Which?"}}));
}

TEST(TranscriptScans, FindOpenToolCall) {
  // One turn with a problem and two questions, followed by a learner message that answers none of
  // them.
  const std::vector<Json> asked{assistant("a1", {tool_call("p1", "problem"), tool_call("q1", "quiz"), tool_call("q2", "recall")}),
                                user("u1", "one moment")};
  struct Case {
    const char* name;
    std::vector<Json> messages;
    const char* call_id;
    std::optional<std::string> tool;
  };
  // Works on a copy of the shared transcript, so that a case which adds a result does not close
  // the question for the cases after it.
  auto then = [&](std::vector<Json> extra) {
    std::vector<Json> messages = asked;
    messages.insert(messages.end(), extra.begin(), extra.end());
    return messages;
  };
  // Unlike the pending-question scan, this one is told which call to look for, so q2 is found
  // although q1 stands open before it. The id must belong to a question tool in the last assistant
  // message: p1 is open but is a problem, and q1 is lost once a later turn asks q3.
  const std::vector<Case> cases{
      {"an open question", asked, "q2", "recall"},
      {"not a question tool", asked, "p1", {}},
      {"an unknown id", asked, "q9", {}},
      {"answered, even by an error", then({tool_result("r1", "q1", "quiz", nullptr, true)}), "q1", {}},
      {"another answer does not close it", then({tool_result("r1", "q1", "quiz")}), "q2", "recall"},
      {"an earlier turn's question", then({assistant("a2", {tool_call("q3", "quiz")})}), "q1", {}},
      {"in an aborted turn", {assistant("a1", {tool_call("q1", "quiz")}, "aborted")}, "q1", {}},
  };
  for (const auto& c : cases) {
    auto found = find_open_tool_call(session_with(c.messages), c.call_id);
    EXPECT_EQ(found ? std::optional(found->tool_name) : std::nullopt, c.tool) << c.name;
    // The id can be read only when a call was found; several cases expect none.
    if (found) {
      EXPECT_EQ(found->call_id, c.call_id) << c.name;
    }
  }
}

TEST(TranscriptScans, LastMessageIsDismissal) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    bool dismissal;
  };
  // Two forms count: a tool result whose details have dismissed as the boolean true, and a
  // problem-dismissed marker. The word `true` as text does not count, and neither does a dismissal
  // once another message follows it.
  const std::vector<Case> cases{
      {"empty", {}, false},
      {"a dismissed question", {tool_result("r1", "q1", "quiz", Json{{"dismissed", true}})}, true},
      {"dismissed false", {tool_result("r1", "q1", "quiz", Json{{"dismissed", false}})}, false},
      {"dismissed given as text", {tool_result("r1", "q1", "quiz", Json{{"dismissed", "true"}})}, false},
      {"an answer", {tool_result("r1", "q1", "quiz", Json{{"answer", 1}})}, false},
      {"a problem dismissal marker", {marker("m1", "problem-dismissed")}, true},
      {"a dismissal followed by a message",
       {tool_result("r1", "q1", "quiz", Json{{"dismissed", true}}), user("u1", "next")},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(last_message_is_dismissal(session_with(c.messages)), c.dismissal) << c.name;
}

TEST(TranscriptScans, CurrentPracticeProblem) {
  // Details for a problem's result. The call alone does not pose a problem; the scan also needs a
  // result that is not an error.
  const Json posed = Json{{"posed", true}};
  // The newest problem that was really posed decides. A refused p2 is passed over, so p1 stays
  // current; a posed and concluded p2 ends the search with none, even though p1 was not concluded
  // itself. The conclude calls are given no problem id, so their place after the problem is what
  // links them. To close it, a conclusion needs a valid turn and a result without error, whereas a
  // dismissal marker is enough by itself.
  const std::vector<ScanCase> cases{
      {"no problem", {assistant("a1", {text_block("Hello")})}, {}},
      {"posed and open", {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", posed)}, "p1"},
      {"a call without its result is not posed", {assistant("a1", {tool_call("p1", "problem")})}, {}},
      {"concluded",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", posed),
        assistant("a2", {tool_call("c1", "conclude")}), tool_result("r2", "c1", "conclude")},
       {}},
      {"a refused conclusion leaves it open",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", posed),
        assistant("a2", {tool_call("c1", "conclude")}), tool_result("r2", "c1", "conclude", nullptr, true)},
       "p1"},
      {"a conclusion without a result leaves it open",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", posed),
        assistant("a2", {tool_call("c1", "conclude")})},
       "p1"},
      {"a conclusion in a turn that stopped on an error does not close it",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", posed),
        assistant("a2", {tool_call("c1", "conclude")}, "error"), tool_result("r2", "c1", "conclude")},
       "p1"},
      {"a dismissal marker closes it",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", posed),
        marker("m1", "problem-dismissed")},
       {}},
      {"another marker does not",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", posed),
        marker("m1", "compaction")},
       "p1"},
      {"a refused newer problem leaves the older open one current",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", posed),
        assistant("a2", {tool_call("p2", "problem")}), tool_result("r2", "p2", "problem", nullptr, true)},
       "p1"},
      {"the latest posed problem decides: once concluded, an older open one is not current",
       {assistant("a1", {tool_call("p1", "problem")}), tool_result("r1", "p1", "problem", posed),
        assistant("a2", {tool_call("p2", "problem")}), tool_result("r2", "p2", "problem", posed),
        assistant("a3", {tool_call("c2", "conclude")}), tool_result("r3", "c2", "conclude")},
       {}},
      {"a problem in an aborted turn is passed over",
       {assistant("a1", {tool_call("p1", "problem")}, "aborted"), tool_result("r1", "p1", "problem", posed)},
       {}},
  };
  for (const auto& c : cases) {
    auto found = current_practice_problem(session_with(c.messages));
    EXPECT_EQ(found ? std::optional(found->call_id) : std::nullopt, c.expected) << c.name;
  }

  // The arguments must come from the problem call and not from its result, whose details are just
  // the posed flag.
  Json arguments{{"statement", "Solve x+1=2"}, {"mode", "recall"}};
  auto found = current_practice_problem(
      session_with({assistant("a1", {tool_call("p1", "problem", arguments)}), tool_result("r1", "p1", "problem", posed)}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->arguments, arguments);
}

TEST(TranscriptScans, ProbeCompletion) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    bool completed;
    // The index of the assistant message that concluded the probe or, if there was none, the
    // number of messages.
    std::size_t index;
  };
  // In the concluded case the learner's message is 0 and the call is 1, so the index is 1 and not
  // that of the result at 2. In the last case the refused attempt takes 0 and 1, and the success
  // at 2 is reported. Where nothing concluded, two messages give 2, so the index can serve as the
  // end of the probing part in both outcomes.
  const std::vector<Case> cases{
      {"no probe_done", {assistant("a1", {tool_call("q1", "probe")})}, false, 1},
      {"concluded", {user("u1", "hi"), assistant("a1", {tool_call("d1", "probe_done")}), tool_result("r1", "d1", "probe_done")}, true, 1},
      {"a refused conclusion does not count",
       {assistant("a1", {tool_call("d1", "probe_done")}), tool_result("r1", "d1", "probe_done", nullptr, true)},
       false,
       2},
      {"an unanswered conclusion does not count", {assistant("a1", {tool_call("d1", "probe_done")})}, false, 1},
      {"not in an aborted turn",
       {assistant("a1", {tool_call("d1", "probe_done")}, "aborted"), tool_result("r1", "d1", "probe_done")},
       false,
       2},
      {"the first success",
       {assistant("a1", {tool_call("d1", "probe_done")}), tool_result("r1", "d1", "probe_done", nullptr, true),
        assistant("a2", {tool_call("d2", "probe_done")}), tool_result("r2", "d2", "probe_done")},
       true,
       2},
  };
  for (const auto& c : cases) {
    auto record = session_with(c.messages);
    auto result = probe_completed(record);
    EXPECT_EQ(result.completed, c.completed) << c.name;
    EXPECT_EQ(result.message_index, c.index) << c.name;
    // The short form must agree with the full scan on each transcript.
    EXPECT_EQ(is_probe_done(record), c.completed) << c.name;
  }
}

TEST(TranscriptScans, CountProbeQuestions) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::uint64_t expected;
  };
  // A question counts when it is asked, answered or not, and stops counting only if its result is
  // an error. For a call with two results the first decides, so a later success does not bring
  // back a refused question. In the last case q1 and q3 count, q2 was refused, q4 shares the
  // concluding message and q5 comes after it, which leaves 2.
  const std::vector<Case> cases{
      {"empty transcript", {}, 0},
      {"unanswered and answered questions count",
       {assistant("a1", {tool_call("q1", "probe")}), tool_result("r1", "q1", "probe"),
        assistant("a2", {tool_call("q2", "recall"), tool_call("q3", "ask_user_question")})},
       3},
      {"a refused question does not count",
       {assistant("a1", {tool_call("q1", "probe")}), tool_result("r1", "q1", "probe", nullptr, true)},
       0},
      {"the first result decides",
       {assistant("a1", {tool_call("q1", "probe")}), tool_result("r1", "q1", "probe", nullptr, true),
        tool_result("r2", "q1", "probe")},
       0},
      {"failed turns and other tools do not count",
       {assistant("a1", {tool_call("q1", "probe")}, "aborted"), assistant("a2", {tool_call("q2", "quiz")}, "error"),
        assistant("a3", {tool_call("p1", "problem"), tool_call("d1", "probe_done")})},
       0},
      // Three questions before the concluding message, one refused; the concluding message's
      // own question and later ones do not count.
      {"only before the conclusion",
       {assistant("a1", {tool_call("q1", "probe"), tool_call("q2", "probe")}), tool_result("r1", "q1", "probe"),
        tool_result("r2", "q2", "probe", nullptr, true), assistant("a2", {tool_call("q3", "recall")}),
        assistant("a3", {tool_call("q4", "probe"), tool_call("d1", "probe_done")}),
        tool_result("r3", "d1", "probe_done"), assistant("a4", {tool_call("q5", "quiz")})},
       2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_probe_questions(session_with(c.messages)), c.expected) << c.name;
}

// A stretch of the transcript is counted; tool results anywhere in the record answer its calls.
TEST(TranscriptScans, CountQuestionsAskedInAStretch) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    // The stretch runs from this index up to but not including the next one.
    std::size_t from;
    std::size_t to;
    std::uint64_t expected;
  };
  // In the refusal case the stretch covers messages 0 and 1, while the error result for q1 sits at
  // 2; it is still found through the whole record, leaving q2 alone and a count of 1. In the last
  // case the stretch 1 to 2 holds a2 and nothing else. A turn cut off by its length limit is still
  // a valid turn, unlike an aborted one or one with an error message.
  const std::vector<Case> cases{
      {"a length stop counts, no stop reason counts",
       {assistant("a1", {tool_call("q1", "quiz")}, "length"), assistant("a2", {tool_call("q2", "explain")}, "")},
       0, 2, 2},
      {"an error message voids the turn", {assistant("a1", {tool_call("q1", "open_response")}, "toolUse", true)}, 0, 1, 0},
      {"only the six question tools",
       {assistant("a1", {tool_call("q1", "Quiz"), tool_call("q2", "probe_done"), tool_call("q3", "open_response")})},
       0, 1, 1},
      {"a refusal after the stretch still voids its call",
       {assistant("a1", {tool_call("q1", "probe")}), assistant("a2", {tool_call("q2", "probe")}),
        tool_result("r1", "q1", "probe", nullptr, true)},
       0, 2, 1},
      {"calls outside the stretch are not counted",
       {assistant("a1", {tool_call("q1", "probe")}), assistant("a2", {tool_call("q2", "recall")}),
        assistant("a3", {tool_call("q3", "quiz")})},
       1, 2, 1},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the span below points into its messages and must not outlive
    // them.
    const auto record = session_with(c.messages);
    // The second argument of subspan is a length, not an end position, hence the subtraction.
    const auto stretch = std::span(record.messages).subspan(c.from, c.to - c.from);
    EXPECT_EQ(count_questions_asked(stretch, record), c.expected) << c.name;
  }
}

TEST(TranscriptScans, SessionPhase) {
  const std::vector<Json> concluded{assistant("a1", {tool_call("d1", "probe_done")}), tool_result("r1", "d1", "probe_done")};
  // Puts the concluded probe in front of the extra messages on request, so the same later turn can
  // be tried with and without it.
  auto with = [&](std::vector<Json> extra, bool probe) {
    std::vector<Json> messages = probe ? concluded : std::vector<Json>{};
    messages.insert(messages.end(), extra.begin(), extra.end());
    return session_with(messages);
  };
  EXPECT_EQ(classify_session_phase(session_with({})), SessionPhase::probing);
  // A practice session has its phase from the start, before there is any message to scan.
  EXPECT_EQ(classify_session_phase(session_with({}, "practice")), SessionPhase::practice);
  EXPECT_EQ(classify_session_phase(with({}, true)), SessionPhase::probe_concluded);
  // A quiz with a node id is enough for tagged_checks, even though no probe was concluded before
  // it.
  EXPECT_EQ(classify_session_phase(with({assistant("a2", {tool_call("q1", "quiz", {{"nodeId", "n1"}})})}, false)),
            SessionPhase::tagged_checks);
  // An empty node id is treated as no tag, so the phase stays where the concluded probe left it.
  EXPECT_EQ(classify_session_phase(with({assistant("a2", {tool_call("q1", "quiz", {{"nodeId", ""}})})}, true)),
            SessionPhase::probe_concluded);
  // A tag in an aborted turn does not move the phase forward.
  EXPECT_EQ(classify_session_phase(with({assistant("a2", {tool_call("q1", "open_response", {{"nodeId", "n1"}})}, "aborted")}, true)),
            SessionPhase::probe_concluded);
  // A recall question with a node id is not a tagged check, so without a concluded probe the
  // session is still probing.
  EXPECT_EQ(classify_session_phase(with({assistant("a2", {tool_call("q1", "recall", {{"nodeId", "n1"}})})}, false)),
            SessionPhase::probing);
}

TEST(TranscriptScans, PendingExplainQuote) {
  // A complete request needs both the explain intent and a quote with its text. The two variants
  // below each spoil one of these, so a failure shows which condition was dropped.
  Json request = user("u2", "What does this mean?");
  request["intent"] = "explain";
  request["quote"] = Json{{"messageId", "a1"}, {"text", "the passage"}, {"context", "around it"}};
  Json no_intent = request;
  no_intent.erase("intent");
  Json no_quote = request;
  // The quote is still present but has lost its text, so checking merely that the key exists would
  // not be enough.
  no_quote["quote"] = Json{{"messageId", "a1"}};

  auto quote = pending_explain_quote(session_with({assistant("a1", {text_block("the passage")}), request}));
  ASSERT_TRUE(quote);
  // This is the id of the message quoted from, a1, not of the learner's request, u2.
  EXPECT_EQ(quote->message_id, "a1");
  EXPECT_EQ(quote->text, "the passage");
  EXPECT_EQ(quote->context, "around it");
  // A request is pending only while no assistant message has followed it; the same request with a
  // reply after it yields nothing.
  EXPECT_FALSE(pending_explain_quote(session_with({request, assistant("a2", {text_block("It means...")})})));
  EXPECT_FALSE(pending_explain_quote(session_with({no_intent})));
  EXPECT_FALSE(pending_explain_quote(session_with({no_quote})));
  EXPECT_FALSE(pending_explain_quote(session_with({})));
}

}  // namespace
}  // namespace corvanel::store::learning
