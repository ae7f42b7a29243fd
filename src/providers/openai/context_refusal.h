#pragma once
// The refusal of a request that outgrew an OpenAI-compatible endpoint's context, read from the
// error object of its answer, with the counts it names:
//
//   llama.cpp: "request (7297 tokens) exceeds the available context size (7168 tokens), try
//              increasing it", type "exceed_context_size_error", n_prompt_tokens, n_ctx
//   OpenAI:    code "context_length_exceeded", "This model's maximum context length is 8192
//              tokens. However, your messages resulted in 9000 tokens. ..."
//   vLLM:      "This model's maximum context length is 4096 tokens. However, you requested 5000
//              tokens (4000 in the messages, 1000 in the completion). ..." or "... your request
//              has 5000 input tokens ..."
//
//   read_context_refusal(error);  // {window 7168, prompt 7297}; nothing for other errors
#include "base/json.h"
#include "engine/engine.h"

#include <optional>

namespace corvanel::providers::openai {

// Nothing when the error is not a refusal for the context size. A refusal that names no count
// (only the code), or a window too small to hold any prompt (0 or 1 tokens, up to the shortest
// reply), has both counts absent.
std::optional<engine::ContextRefusal> read_context_refusal(const Json& error);

}  // namespace corvanel::providers::openai
