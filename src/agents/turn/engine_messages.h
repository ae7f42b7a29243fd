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

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanel::agents::turn {

std::vector<engine::EngineMessage> to_engine_messages(std::span<const Json> transcript);
// The same, taking the texts out of a transcript that is not needed afterwards.
std::vector<engine::EngineMessage> to_engine_messages(std::vector<Json>&& transcript);

// Whom a transcript is sent to, and what of it that model takes.
struct TranscriptFor {
  // The thinking a reply of another provider or model made loses its seal (a signature is valid
  // only for the model that made it, and the API refuses a request carrying one of another's),
  // and so goes on no wire; a reply that names no model is another's. Nothing: every seal kept.
  std::optional<engine::EngineDescriptor> serving;
  // False: the model takes no images, and every tool result that holds one goes as what `read`
  // answers in omit mode (omitted_image_text).
  bool images = true;
  // The ids of the tool results whose images go so all the same (a step whose images cannot all
  // fit its window).
  std::vector<std::string> omitted_images;
};

// The same as to_engine_messages(build_model_transcript(session, pdf_reader_on, note)), built
// straight from the record, for `to`.
std::vector<engine::EngineMessage> engine_transcript(const store::session::SessionRecord& session, bool pdf_reader_on,
                                                     const store::session::AttachmentNote& note = {},
                                                     const TranscriptFor& to = {});

// The tool result in a request with its images as `read` answers in omit mode: the file its
// details name (else "The attached image") and its media type.
engine::ToolResultPart omitted_images_result(const store::session::ToolResultMessage& message);

}  // namespace corvanel::agents::turn
