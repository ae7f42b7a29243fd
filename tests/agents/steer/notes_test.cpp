/*
 * Pins the exact wording and metadata of the notes that tell the teaching model about background
 * jobs and session events. Job notes are built from a stored job record, where the kind and the
 * shape of the result choose between a success text, a failure text and a generic one. The other
 * notes are built from plain arguments such as an id, a thought or a list of propositions.
 * Contents are compared mostly as whole strings and details as compact JSON, so a change in
 * wording, spacing or key order fails a test.
 */
#include "agents/steer/notes.h"

#include "base/json_write.h"

#include <gtest/gtest.h>

namespace corvanel::agents::steer {
namespace {

// The note builders take the time as an argument, which lets the tests compare it with a fixed
// value.
constexpr const char* kTime = "2026-03-04T05:06:07.089Z";

// Only the kind and the result vary between cases. The fixed ids reappear in the expected output:
// job_1 in the note id and in the details, call_7 in the details.
store::JobRecord job(std::string kind, std::optional<Json> result) {
  store::JobRecord record;
  record.id = "job_1";
  record.kind = std::move(kind);
  record.chat_id = "chat_1";
  record.tool_call_id = "call_7";
  record.result = std::move(result);
  return record;
}

// One row of the table below. An absent result stands for a job that stored nothing, which differs
// from a result that is present but lacks the expected fields.
struct ResultCase {
  const char* name;
  std::string kind;
  std::optional<Json> result;
  bool failed;
  std::string content;
};

TEST(JobResultNote, TellsEachKindsOutcome) {
  // Each of these constants stops where the job's own text begins. A case appends its brief or
  // notes, and a job that supplied none leaves the constant alone as the whole expected content.
  const std::string research_done =
      "[background result: research] The research brief for your earlier question arrived. Weave its findings into "
      "the lesson where they belong, and surface its source citations when you use them.\n\n";
  const std::string research_failed =
      "[background result: research] The research job failed — no usable brief. Say so plainly and fall back to "
      "your own knowledge, or re-dispatch with a tighter question.\n\n";
  const std::string pdf_failed =
      "[background result: pdf] The PDF reading job failed. Say so plainly; ask the learner about the file or "
      "re-dispatch if the path or question was the problem.\n\n";
  // The matching success text has the demo's title in its middle, so it cannot be a plain prefix
  // and is spelled out in the cases instead.
  const std::string demo_failed =
      "[background result: demo] The demo build failed verification and was not delivered. Teach the concept in "
      "prose, or re-dispatch with a tighter brief (a re-call produces a new version). Builder notes: ";
  const std::string visual_done =
      "[background result: visual] The figure you briefed is finished and now shown in the lesson. Reference it as "
      "you teach — point at its labels by name. Maker notes: ";
  const std::string visual_failed =
      "[background result: visual] The figure job failed — nothing was delivered. Fall back to prose or an inline "
      "diagram, or re-dispatch with a tighter brief. Maker notes: ";

  // What counts as failure depends on the kind. A research brief fails when it is missing, is not
  // text, or starts with the failure prefix including its colon: "Research failed: no sources"
  // fails, while "Research failed" is passed on as an ordinary brief. The pdf rows draw the same
  // line between "PDF failed: encrypted" and "PDF fail". A demo needs non-empty html and a visual
  // needs an svg. Missing extras do not fail a job: a demo without a title is called "demo", and a
  // pdf without a path leaves two spaces in the sentence. An unknown kind never reads the result
  // here and gets the generic line.
  const ResultCase cases[] = {
      {"research done", "research", Json{{"brief", "Water boils at 100 °C."}}, false, research_done + "Water boils at 100 °C."},
      {"research failed", "research", Json{{"brief", "Research failed: no sources"}}, true,
       research_failed + "Research failed: no sources"},
      // The 15 bytes before the colon are not the failure prefix.
      {"research short brief", "research", Json{{"brief", "Research failed"}}, false, research_done + "Research failed"},
      {"research no brief", "research", Json{{"sources", Json::array()}}, true, research_failed},
      {"research brief not text", "research", Json{{"brief", 7}}, true, research_failed},
      {"research no result", "research", std::nullopt, true, research_failed},
      {"pdf done", "pdf", Json{{"brief", "p. 3 says so"}, {"path", "att_1/notes.pdf"}}, false,
       "[background result: pdf] The reading brief for att_1/notes.pdf arrived. Use it with its page citations.\n\np. 3 says so"},
      {"pdf short brief", "pdf", Json{{"brief", "PDF fail"}}, false,
       "[background result: pdf] The reading brief for  arrived. Use it with its page citations.\n\nPDF fail"},
      {"pdf failed", "pdf", Json{{"brief", "PDF failed: encrypted"}}, true, pdf_failed + "PDF failed: encrypted"},
      {"demo done", "demo", Json{{"html", "<p>x</p>"}, {"title", "Pendulum"}, {"notes", "all green"}}, false,
       "[background result: demo] The interactive demo \"Pendulum\" is built, tested, and now embedded in the lesson. "
       "Teach with it: reference its controls and readouts by name — an artifact never pointed at is decoration. "
       "Builder notes: all green"},
      {"demo without title", "demo", Json{{"html", "<p>x</p>"}}, false,
       "[background result: demo] The interactive demo \"demo\" is built, tested, and now embedded in the lesson. "
       "Teach with it: reference its controls and readouts by name — an artifact never pointed at is decoration. "
       "Builder notes: "},
      {"demo empty html", "demo", Json{{"html", ""}, {"notes", "probe failed"}}, true, demo_failed + "probe failed"},
      {"demo result not an object", "demo", Json::array(), true, demo_failed},
      {"visual done", "visual", Json{{"svg", "<svg/>"}, {"notes", "labels checked"}}, false, visual_done + "labels checked"},
      {"visual failed", "visual", Json{{"notes", "no render path"}}, true, visual_failed + "no render path"},
      {"unknown kind", "sketch", Json{{"anything", true}}, false, "[background result: sketch] A background job finished."},
  };
  for (const ResultCase& c : cases) {
    // A job without a result is judged as JSON null, and the same null is expected under "result"
    // in the details below.
    const Json result = c.result.value_or(Json(nullptr));
    // The failure check is tested on its own as well as through the note's wording, so the two
    // cannot drift apart unnoticed.
    EXPECT_EQ(job_result_failed(c.kind, result), c.failed) << c.name;
    WakeCargo note = job_result_note(job(c.kind, c.result), kTime);
    EXPECT_EQ(note.content, c.content) << c.name;
    EXPECT_EQ(note.id, "steer-job_1") << c.name;
    EXPECT_EQ(note.custom_type, "subagent-steer") << c.name;
    EXPECT_TRUE(note.display) << c.name;
    EXPECT_EQ(note.timestamp, kTime) << c.name;
    EXPECT_TRUE(note.extra.empty()) << c.name;
    // This has to be an ASSERT, because the next statement dereferences the optional.
    ASSERT_TRUE(note.details) << c.name;
    // The details repeat the job's result unchanged, even for a failed job, so the expected text
    // is put together from the case's own kind and result.
    EXPECT_EQ(base::encode_json_compact(*note.details),
              R"({"jobId":"job_1","kind":")" + c.kind + R"(","toolCallId":"call_7","result":)" +
                  base::encode_json_compact(result) + "}")
        << c.name;
  }
}

TEST(JobAbortedNote, SharesTheResultNotesIdAndNamesWhatIsNotComing) {
  // Each phrase holds both parts that vary with the kind: what was ended and what will not arrive.
  // It is dropped into the sentence after "The learner ended this".
  const std::pair<std::string, std::string> cases[] = {
      {"pdf", "PDF reading job; no brief is coming"},
      {"visual", "figure job; no figure is coming"},
      {"demo", "demo build; no demo is coming"},
      {"research", "research job; no brief is coming"},
  };
  for (const auto& [kind, phrase] : cases) {
    // The record has a result on purpose. Neither the content nor the details of an abort note may
    // mention it.
    WakeCargo note = job_aborted_note(job(kind, Json{{"brief", "ignored"}}), kTime);
    EXPECT_EQ(note.content, "[background job aborted] The learner ended this " + phrase +
                                ". Acknowledge that in one sentence and continue without the result; re-dispatching "
                                "later is allowed.");
    // With a shared id, an abort note and a result note for one job count as duplicates in the
    // turn inbox, where the first one queued wins. The learner's abort and a late result are
    // therefore not both delivered from one queue.
    EXPECT_EQ(note.id, job_result_note(job(kind, std::nullopt), kTime).id);
    EXPECT_EQ(note.custom_type, "subagent-abort");
    EXPECT_EQ(base::encode_json_compact(*note.details),
              R"({"jobId":"job_1","kind":")" + kind + R"(","toolCallId":"call_7"})");
  }
  // An unknown kind puts its own name into the sentence, and the ending is shorter: it says
  // "continue" without "without the result".
  EXPECT_EQ(job_aborted_note(job("sketch", std::nullopt), kTime).content,
            "[background job aborted] The learner ended this sketch job; no result is coming. Acknowledge that in one "
            "sentence and continue; re-dispatching later is allowed.");
}

TEST(SessionNotes, ProbeHandoffAndPracticeMarkers) {
  // The chat id becomes part of the note id, so repeated handoffs for one chat share an id.
  WakeCargo handoff = probe_handoff_note("chat_42", kTime);
  EXPECT_EQ(handoff.id, "probe-handoff-chat_42");
  EXPECT_EQ(handoff.custom_type, "probe-handoff");
  EXPECT_FALSE(handoff.details);
  // Only the opening and the closing sentence are pinned, which leaves the wording between them
  // free to change.
  EXPECT_TRUE(handoff.content.starts_with("[probe complete — begin planning] Plan the full teaching arc"));
  EXPECT_TRUE(handoff.content.ends_with("Then author the plan map and present it — I'll accept it or ask for changes."));

  WakeCargo next = next_problem_note("n1", kTime);
  EXPECT_EQ(next.custom_type, "practice-next");
  EXPECT_EQ(next.content,
            "[next problem] That's my explicit go-ahead: pose the next problem per your selection rules — or, if the "
            "arc is complete (retests done), wrap the session up in text instead.");
  EXPECT_FALSE(next.details);

  // The content is empty but the note is still marked for display, so code that handles notes must
  // not treat empty text as nothing to show.
  WakeCargo dismissed = problem_dismissed_note("d1", kTime);
  EXPECT_EQ(dismissed.custom_type, "problem-dismissed");
  EXPECT_EQ(dismissed.content, "");
  EXPECT_TRUE(dismissed.display);
  EXPECT_FALSE(dismissed.details);

  // The confidence appears twice, as a percentage in the text and as a bare number in the details.
  WakeCargo sure = practice_thinking_note("t1", "It halves each step", 80, kTime);
  EXPECT_EQ(sure.content, "[Your thinking] It halves each step\n\n(confidence: 80%)");
  EXPECT_EQ(base::encode_json_compact(*sure.details), R"({"text":"It halves each step","confidence":80})");
  // Without a confidence both the extra paragraph and the JSON key are left out; no zero or null
  // takes their place.
  WakeCargo unsure = practice_thinking_note("t2", "no idea", std::nullopt, kTime);
  EXPECT_EQ(unsure.content, "[Your thinking] no idea");
  EXPECT_EQ(base::encode_json_compact(*unsure.details), R"({"text":"no idea"})");
}

TEST(SessionNotes, SessionContextListsPicksAndChains) {
  const std::string opening =
      "[session context — picked from your knowledge map] This practice session exercises the following "
      "propositions (the bracketed ids are what the problem tool's `target` field takes):\n";
  // The second statement has a non-ASCII character, which must come through unescaped in the
  // content and in the JSON.
  const std::vector<ContextProposition> picks = {{"p1", "Energy", "Energy is conserved."}, {"p2", "Work", "W = F·d"}};

  // With no chains the content ends after the last proposition, without the chains heading, while
  // the details still carry an empty "chains" array.
  WakeCargo plain = session_context_note("c1", picks, {}, kTime);
  EXPECT_EQ(plain.custom_type, "graph-context");
  EXPECT_EQ(plain.content, opening + "\n[p1] Energy: Energy is conserved.\n[p2] Work: W = F·d");
  EXPECT_EQ(base::encode_json_compact(*plain.details),
            R"({"propositions":[{"id":"p1","name":"Energy","statement":"Energy is conserved."},)"
            R"({"id":"p2","name":"Work","statement":"W = F·d"}],"chains":[]})");

  // Premises are joined with " + " and followed by " → " and the conclusion. The second chain has
  // no premises, so its line starts with the space before the arrow: " → Lone".
  WakeCargo chained = session_context_note("c2", picks, {{{"Energy", "Work"}, "Power"}, {{}, "Lone"}}, kTime);
  EXPECT_EQ(chained.content, opening +
                                 "\n[p1] Energy: Energy is conserved.\n[p2] Work: W = F·d"
                                 "\n\nReasoning chains among the picks (context, not tags):\n"
                                 "\nEnergy + Work → Power\n → Lone");
  // The details keep the premises as an array, so an empty list stays distinguishable from a
  // premise with empty text.
  EXPECT_EQ(base::encode_json_compact(chained.details->at("chains")),
            R"([{"premises":["Energy","Work"],"conclusion":"Power"},{"premises":[],"conclusion":"Lone"}])");
}

}  // namespace
}  // namespace corvanel::agents::steer
