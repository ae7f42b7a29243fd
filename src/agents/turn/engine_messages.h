#pragma once
// The model transcript (build_model_transcript's JSON messages) as the provider-neutral
// messages every engine accepts. One pass; never fails; the input is left as it was, unless it
// is given away.
//
//   auto transcript = store::session::build_model_transcript(session, pdf_on, note);
//   request.messages = to_engine_messages(transcript);
//
// "user" becomes a user message with one text part; "assistant" an assistant message of its
// text, thinking and tool-call blocks; "toolResult" a tool-result part, and consecutive results
// (one step's calls) share one user message. Anything else is skipped; a missing or mistyped
// text reads as empty.
#include "base/json.h"
#include "engine/engine.h"
#include "store/session/model_transcript.h"

#include <span>
#include <vector>

namespace corvanel::agents::turn {

std::vector<engine::EngineMessage> to_engine_messages(std::span<const Json> transcript);
// The same, taking the texts out of a transcript that is not needed afterwards.
std::vector<engine::EngineMessage> to_engine_messages(std::vector<Json>&& transcript);

// The same as to_engine_messages(build_model_transcript(session, pdf_reader_on, note)), built
// straight from the record.
std::vector<engine::EngineMessage> engine_transcript(const store::session::SessionRecord& session, bool pdf_reader_on,
                                                     const store::session::AttachmentNote& note = {});

}  // namespace corvanel::agents::turn
