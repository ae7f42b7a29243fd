#pragma once
// The transcript messages a turn's step loop makes between the engine's stream and the stored
// transcript: the assistant message of a finished step, the tool-result message of each call,
// and the one way a message enters the running transcript (recorded and announced).
//
// A step's message is the engine's final reply of the step (its parts and its usage).
#include "agents/turn/turn_events.h"
#include "engine/engine.h"
#include "store/session/record.h"
#include "store/session/transcript.h"
#include "store/session/usage.h"
#include "tools/registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::turn {

using StepMessage = engine::EngineReply;

// text → text block, thinking → thinking block with its text, tool call → tool-call block;
// nothing for an empty text, an image (or any other) part.
std::optional<store::session::Block> stored_block_from_step(const engine::EnginePart& part);

// The step's four token counters, each present; nothing else.
store::session::CallUsage step_call_usage(const StepMessage& step);

// The stored message of one step: a new "msg" id, the step's blocks, now, the engine's
// provider and model, the stop reason name ("stop", "length", "toolUse", "aborted", "error"),
// the failure text of a failed step, the usage, and the context size the engine last reported
// during the step (absent when none was).
store::session::AssistantMessage new_assistant_message(const StepMessage& step, const engine::Engine& engine,
                                                       std::optional<std::uint64_t> context_size,
                                                       std::string_view stop_reason,
                                                       std::optional<std::string> error_message);

// What a refusal for the context size named, as the failed step's message keeps it: the counts,
// the model's window as the engine states it now, and the engine's address (when it has one).
store::session::ContextRefusalRecord context_refusal_record(const engine::ContextRefusal& refusal,
                                                            const engine::Engine& engine);

// The window a chat's requests are planned and fitted in: the model's stated one, or the
// smaller one that a refusal of its endpoint named while that holds (named_context_window: a
// server that holds less than the model was set to, as llama.cpp's does past a model's trained
// window), so that the chat is summarised, and each reply's room fitted, to what the server
// holds instead of meeting its refusal at every message. The up-front refusal of a message
// keeps the stated window, so that a chat is never refused for what a server once said.
std::optional<std::uint64_t> planning_window(const store::session::SessionRecord& session,
                                             const engine::Engine& engine);

// The request's reply room fitted in the planning window, as every call that sends the chat's
// model a request fits it (a turn's steps, and the chat's other calls through ChatWindow):
// EngineRequest::context_window set when that window is smaller than the stated one. The window.
std::optional<std::uint64_t> fit_to_planning_window(engine::EngineRequest& request,
                                                    const store::session::SessionRecord& session,
                                                    const engine::Engine& engine);
// The window a request that fit_to_planning_window fitted was planned in, read off the request
// instead of off the chat once more.
std::optional<std::uint64_t> fitted_planning_window(const engine::EngineRequest& request,
                                                    const engine::Engine& engine);

// Whether the engine's model takes images in this chat: it says it does, and no refusal of its
// images holds (images_refused: the same model, endpoint and stated window, no other model's
// reply since). What the `read` tool's mode and a step's request follow.
bool model_takes_images(const store::session::SessionRecord& session, const engine::Engine& engine);
// The record of the engine's refusal of images, out of view: a new "msg" id, now.
store::session::MarkerMessage image_refusal_marker_for(const engine::Engine& engine);

// The result of one call: a new "msg" id, the output's parts in order (a text part → text
// block; an image → {"type": "image", "mediaType", "dataBase64"}), now, the details when given.
store::session::ToolResultMessage tool_result_message(std::string tool_call_id, std::string tool_name,
                                                      std::vector<corvanel::tools::ContentPart> content,
                                                      std::optional<Json> details, bool is_error);

// Records the message's id (when it has one) in `appended_ids`, announces a copy on the sink
// (dropped when no channel is open), then appends the message to the transcript.
void append_transcript_message(std::vector<store::session::StoredMessage>& transcript, const TurnEventSink& sink,
                               std::vector<std::string>& appended_ids, store::session::StoredMessage message);

// A new id for a turn ("turn" is the step loop's prefix).
std::string new_turn_id(std::string_view prefix);

}  // namespace corvanel::agents::turn
