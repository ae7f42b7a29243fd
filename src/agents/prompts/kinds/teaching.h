#pragma once
// The teach-mode prompt in its three variants: a course in the sciences and other fields, a
// course in the humanities or social sciences (argument cards), and general learning (one
// reasoning step at a time).
#include "agents/prompts/sections.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvanel::agents::prompts {

enum class TeachingVariant : std::uint8_t { course, humanities, general };

// General learning for a general subject; the humanities variant for the groups 1 and 2;
// otherwise (also without a subject) the course variant.
TeachingVariant teaching_variant(const std::optional<SubjectContext>& context);

std::string build_teaching_prompt(const JobFlags& jobs, const std::optional<SubjectContext>& context);

}  // namespace corvanel::agents::prompts
