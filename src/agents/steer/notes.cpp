/*
 * Builds the notes by pairing a fixed or kind-dependent text with JSON details that carry the same
 * facts in structured form. Every public builder ends in `note`, which fills the cargo. For job
 * results, `job_result_failed` decides success from the result's shape, and the text builder asks
 * that same function, so wording and verdict cannot disagree. No state is kept between calls.
 */
#include "agents/steer/notes.h"

#include <utility>

namespace corvanel::agents::steer {

namespace {

// The result's string member, or nothing when the result is not an object or the member is
// not a string.
std::optional<std::string> string_member(const Json& result, std::string_view key) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find(key);
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// For text that is only quoted: a missing or non-string member leaves a blank in the sentence
// instead of stopping the note.
std::string string_or_empty(const Json& result, std::string_view key) {
  return string_member(result, key).value_or(std::string());
}

// The prefix counts only at the very start of the brief. An empty brief is a string without the
// prefix, so it is not a failure here, unlike the empty text in `text_missing`.
bool brief_failed(const Json& result, std::string_view failure_prefix) {
  auto brief = string_member(result, "brief");
  return !brief || brief->starts_with(failure_prefix);
}

bool text_missing(const Json& result, std::string_view key) {
  auto text = string_member(result, key);
  return !text || text->empty();
}

// The common last step of the builders. Arguments are taken by value and moved into the cargo, so
// a caller must not use a string again after moving it in. Without `details` the cargo's details
// stay unset, which differs from an empty object.
WakeCargo note(std::string id, std::string custom_type, std::string content, std::string time,
               std::optional<Json> details = std::nullopt) {
  WakeCargo cargo;
  cargo.id = std::move(id);
  cargo.custom_type = std::move(custom_type);
  cargo.content = std::move(content);
  cargo.display = true;
  cargo.details = std::move(details);
  cargo.timestamp = std::move(time);
  return cargo;
}

// The failure texts still end with the brief or notes, so whatever reason the job wrote there
// reaches the model. For example, a research result whose brief is "Research failed: timeout" gets
// the failure wording followed by that brief.
std::string job_result_text(const std::string& kind, const Json& result) {
  const bool failed = job_result_failed(kind, result);
  if (kind == "research") {
    const std::string brief = string_or_empty(result, "brief");
    if (failed) {
      return "[background result: research] The research job failed — no usable brief. Say so plainly and fall "
             "back to your own knowledge, or re-dispatch with a tighter question.\n\n" +
             brief;
    }
    return "[background result: research] The research brief for your earlier question arrived. Weave its "
           "findings into the lesson where they belong, and surface its source citations when you use them.\n\n" +
           brief;
  }
  if (kind == "pdf") {
    const std::string brief = string_or_empty(result, "brief");
    if (failed) {
      return "[background result: pdf] The PDF reading job failed. Say so plainly; ask the learner about the file "
             "or re-dispatch if the path or question was the problem.\n\n" +
             brief;
    }
    return "[background result: pdf] The reading brief for " + string_or_empty(result, "path") +
           " arrived. Use it with its page citations.\n\n" + brief;
  }
  if (kind == "demo") {
    const std::string notes = string_or_empty(result, "notes");
    if (failed) {
      return "[background result: demo] The demo build failed verification and was not delivered. Teach the "
             "concept in prose, or re-dispatch with a tighter brief (a re-call produces a new version). Builder "
             "notes: " +
             notes;
    }
    // The fallback title applies only when `title` is absent or not a string; an empty title is
    // shown as empty quotes.
    return "[background result: demo] The interactive demo \"" + string_member(result, "title").value_or("demo") +
           "\" is built, tested, and now embedded in the lesson. Teach with it: reference its controls and "
           "readouts by name — an artifact never pointed at is decoration. Builder notes: " +
           notes;
  }
  if (kind == "visual") {
    const std::string notes = string_or_empty(result, "notes");
    if (failed) {
      return "[background result: visual] The figure job failed — nothing was delivered. Fall back to prose or an "
             "inline diagram, or re-dispatch with a tighter brief. Maker notes: " +
             notes;
    }
    return "[background result: visual] The figure you briefed is finished and now shown in the lesson. Reference "
           "it as you teach — point at its labels by name. Maker notes: " +
           notes;
  }
  // Reached by kinds without a text of their own. Their result is not quoted here, but
  // `job_result_note` still puts it in the details.
  return "[background result: " + kind + "] A background job finished.";
}

std::string job_aborted_text(const std::string& kind) {
  // Stays empty for an unlisted kind, which selects the general sentence below. The view points
  // only at string literals, so it stays valid until it is copied into the text.
  std::string_view phrase;
  if (kind == "pdf") phrase = "PDF reading job; no brief is coming";
  if (kind == "visual") phrase = "figure job; no figure is coming";
  if (kind == "demo") phrase = "demo build; no demo is coming";
  if (kind == "research") phrase = "research job; no brief is coming";
  if (phrase.empty()) {
    return "[background job aborted] The learner ended this " + kind +
           " job; no result is coming. Acknowledge that in one sentence and continue; re-dispatching later is "
           "allowed.";
  }
  return "[background job aborted] The learner ended this " + std::string(phrase) +
         ". Acknowledge that in one sentence and continue without the result; re-dispatching later is allowed.";
}

}  // namespace

// A kind added here as able to fail also needs its failure wording in `job_result_text`; otherwise
// its note says only that the job finished.
bool job_result_failed(std::string_view kind, const Json& result) {
  if (kind == "research") return brief_failed(result, "Research failed:");
  if (kind == "pdf") return brief_failed(result, "PDF failed:");
  if (kind == "demo") return text_missing(result, "html");
  if (kind == "visual") return text_missing(result, "svg");
  return false;
}

WakeCargo job_result_note(const store::JobRecord& job, std::string time) {
  // A job without a result is treated as JSON null. Null is not an object, so the research, pdf,
  // demo and visual kinds then read as failed, while the details still hold a `result` key with
  // null.
  const Json result = job.result.value_or(Json(nullptr));
  Json details = Json::object();
  details["jobId"] = job.id;
  details["kind"] = job.kind;
  details["toolCallId"] = job.tool_call_id;
  details["result"] = result;
  return note("steer-" + job.id, "subagent-steer", job_result_text(job.kind, result), std::move(time),
              std::move(details));
}

// Does not look at `job.result`: the text depends on the kind alone, even if the record holds a
// result.
WakeCargo job_aborted_note(const store::JobRecord& job, std::string time) {
  Json details = Json::object();
  details["jobId"] = job.id;
  details["kind"] = job.kind;
  details["toolCallId"] = job.tool_call_id;
  return note("steer-" + job.id, "subagent-abort", job_aborted_text(job.kind), std::move(time), std::move(details));
}

// The id depends only on the chat, so a repeated handoff of one chat gets the same id. The text
// speaks in the learner's voice.
WakeCargo probe_handoff_note(std::string_view chat_id, std::string time) {
  return note("probe-handoff-" + std::string(chat_id), "probe-handoff",
              "[probe complete — begin planning] Plan the full teaching arc from my measured understanding to my "
              "goal. Re-read the teaching method first: identify the foundational truths I already hold, design "
              "the motivated derivation from exactly there, and think it through properly before acting. Then "
              "author the plan map and present it — I'll accept it or ask for changes.",
              std::move(time));
}

WakeCargo next_problem_note(std::string id, std::string time) {
  return note(std::move(id), "practice-next",
              "[next problem] That's my explicit go-ahead: pose the next problem per your selection rules — or, if "
              "the arc is complete (retests done), wrap the session up in text instead.",
              std::move(time));
}

WakeCargo practice_thinking_note(std::string id, std::string_view text, std::optional<std::uint8_t> confidence,
                                 std::string time) {
  std::string content = "[Your thinking] " + std::string(text);
  Json details = Json::object();
  // The details keep the learner's text as given, without the heading or the confidence line added
  // to the content.
  details["text"] = std::string(text);
  // Tests whether a value was given, not the value, so a confidence of 0 is still reported. With
  // 70 the content ends in "(confidence: 70%)" and the details hold the number 70.
  if (confidence) {
    content += "\n\n(confidence: " + std::to_string(*confidence) + "%)";
    details["confidence"] = static_cast<std::uint64_t>(*confidence);
  }
  return note(std::move(id), "practice-thinking", std::move(content), std::move(time), std::move(details));
}

// The type must stay equal to `kProblemDismissedType`, which `close_dismissed_problem` searches
// for; with another text the dismissal would not be found.
WakeCargo problem_dismissed_note(std::string id, std::string time) {
  return note(std::move(id), "problem-dismissed", std::string(), std::move(time));
}

WakeCargo session_context_note(std::string id, const std::vector<ContextProposition>& propositions,
                               const std::vector<ContextChain>& chains, std::string time) {
  std::string content =
      "[session context — picked from your knowledge map] This practice session exercises the following "
      "propositions (the bracketed ids are what the problem tool's `target` field takes):\n";
  Json proposition_list = Json::array();
  for (const ContextProposition& proposition : propositions) {
    content += "\n[" + proposition.id + "] " + proposition.name + ": " + proposition.statement;
    proposition_list.push_back({{"id", proposition.id}, {"name", proposition.name}, {"statement", proposition.statement}});
  }
  Json chain_list = Json::array();
  // The heading appears only when there are chains, but the details always carry a `chains` array,
  // empty if need be.
  if (!chains.empty()) content += "\n\nReasoning chains among the picks (context, not tags):\n";
  for (const ContextChain& chain : chains) {
    std::string premises;
    // The separator goes before each premise except the first: premises "A" and "B" with
    // conclusion "C" give "A + B → C".
    for (std::size_t i = 0; i < chain.premises.size(); ++i) {
      if (i > 0) premises += " + ";
      premises += chain.premises[i];
    }
    content += "\n" + premises + " → " + chain.conclusion;
    chain_list.push_back({{"premises", chain.premises}, {"conclusion", chain.conclusion}});
  }
  Json details = Json::object();
  details["propositions"] = std::move(proposition_list);
  details["chains"] = std::move(chain_list);
  return note(std::move(id), "graph-context", std::move(content), std::move(time), std::move(details));
}

}  // namespace corvanel::agents::steer
