#pragma once
// The model description of a ChatGPT catalogue entry: a known profile by id prefix (output
// limit, context window, thinking levels), else a cautious default, refined by what the
// entry itself states; and the entry's row in the model list.
#include "engine/engine.h"
#include "engine/model_info.h"
#include "providers/chatgpt/chatgpt_manager.h"

#include <optional>
#include <string>

namespace corvanel::providers::chatgpt {

std::optional<engine::ModelSpec> known_chatgpt_profile(const std::string& id, const std::string& label);
engine::ModelSpec default_chatgpt_spec(const std::string& id, const std::string& label);

struct ChatGptModelInfo {
  engine::ModelSpec spec;
  bool capabilities_known = false;
};
ChatGptModelInfo chatgpt_model_info(const ChatGptCatalogEntry& entry);
engine::ModelInfo chatgpt_model_row(const ChatGptCatalogEntry& entry);

}  // namespace corvanel::providers::chatgpt
