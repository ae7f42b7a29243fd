/*
 * Copies the shared texts into a new vector on each call, so a prompt builder can append its own
 * sections without affecting another prompt.
 */
#include "agents/prompts/doctrine.h"

#include "agents/prompts/text_data.h"

namespace corvanel::agents::prompts {

std::vector<std::string> doctrine_sections() {
  return {std::string(text::what_you_are),     std::string(text::voice),
          std::string(text::accuracy),         std::string(text::thinking_field),
          std::string(text::question_craft),   std::string(text::reading_confidence),
          std::string(text::learners_files),   std::string(text::formatting),
          std::string(text::notation)};
}

}  // namespace corvanel::agents::prompts
