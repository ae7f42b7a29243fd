#pragma once
// The probe-mode prompt: the doctrine, "# Probing" (its bracketing rule adapted for a learner
// without a course), "# Probing general learning" for a general subject, and the question
// budget.
#include "agents/prompts/sections.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvanel::agents::prompts {

// The questions a whole probe may ask: 4 for a general subject, else 5.
std::uint32_t probe_question_budget(const std::optional<SubjectContext>& context);

std::string question_budget_section(std::uint32_t budget);

std::string build_probing_prompt(const JobFlags& jobs, const std::optional<SubjectContext>& context);

}  // namespace corvanel::agents::prompts
