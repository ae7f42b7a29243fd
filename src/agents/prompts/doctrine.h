#pragma once
// The nine doctrine sections at the head of the probing and teaching prompts, in order:
// what you are, voice, accuracy, the thinking field, question craft, reading confidence, the
// learner's files, formatting, notation.
#include <string>
#include <vector>

namespace corvanel::agents::prompts {

std::vector<std::string> doctrine_sections();

}  // namespace corvanel::agents::prompts
