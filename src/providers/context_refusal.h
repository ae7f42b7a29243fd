#pragma once
// The refusal of a request that outgrew a model's context, read from the error object of its
// answer on any of the HTTP wires, with the counts it names:
//
//   llama.cpp: "request (7297 tokens) exceeds the available context size (7168 tokens), try
//              increasing it", type "exceed_context_size_error", n_prompt_tokens, n_ctx
//   OpenAI:    code "context_length_exceeded", "This model's maximum context length is 8192
//              tokens. However, your messages resulted in 9000 tokens. ..."
//   vLLM:      "This model's maximum context length is 4096 tokens. However, you requested 5000
//              tokens (4000 in the messages, 1000 in the completion). ..." or "... your request
//              has 5000 input tokens ..."
//   Anthropic: type "invalid_request_error", "prompt is too long: 201234 tokens > 200000
//              maximum", or "input length and `max_tokens` exceed context limit: 198000 + 4096 >
//              200000, ..."
//   Responses: code "context_length_exceeded", "Your input exceeds the context window of this
//              model. ..." (no counts)
//
//   read_context_refusal(error, 400);  // {window 7168, prompt 7297}; nothing for other errors
//
// Only a 400 or 413, or an error inside the stream (no status), can be one: a rate limit's or
// an outage's words may name a "maximum context length" too (a tier's tokens per minute), and
// taking them would shrink every later request of the chat for nothing.
#include "base/json.h"
#include "engine/engine.h"

#include <optional>

namespace corvanel::providers {

// Nothing when the error is not a refusal for the context size. A refusal that names no count
// (only the code), or a window too small to hold any prompt (0 or 1 tokens, up to the shortest
// reply), has both counts absent. `status`: the answer's HTTP status, nothing for an error
// event inside the stream (whose numeric "code", when it has one, is read as its status).
std::optional<engine::ContextRefusal> read_context_refusal(const Json& error, std::optional<int> status);

// Whether the error refuses the images the request carried, from a model that takes none:
//
//   llama.cpp (no vision projector): 500 "image input is not supported - hint: if this is
//              unexpected, you may need to provide the mmproj"
//   vLLM:      400 "facebook/opt-125m is not a multimodal model None"
//   OpenAI:    400 "Invalid content type. image_url is only supported by certain models."
//
// Only a 400-class answer (not a key's, a rate limit's or a time-out's), a 500 or an error
// inside the stream: the step is then sent once more with each image as the omit mode's note.
bool reads_image_refusal(const Json& error, std::optional<int> status);

}  // namespace corvanel::providers
