#pragma once
// The practice-mode prompt in its three styles (course, argument, general). Its subject line
// never names a book.
#include "agents/prompts/sections.h"

#include <optional>
#include <string>

namespace corvanel::agents::prompts {

std::string build_practice_prompt(const JobFlags& jobs, const std::optional<SubjectContext>& context,
                                  PracticeStyle style);

}  // namespace corvanel::agents::prompts
