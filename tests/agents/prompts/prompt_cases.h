/*
 * Supplies the job flags and subject contexts that the prompt tests hand to the builders; the
 * three functions differ only in the `general` flag and the discipline group.
 */
#pragma once
// Subject contexts and job sets the prompt tests share.
#include "agents/prompts/sections.h"

#include <optional>
#include <string>

namespace corvanel::agents::prompts::testing {

inline const JobFlags kNoJobs{};
inline const JobFlags kAllJobs{.research = true, .demo = true, .visual = true, .pdf = true};
inline const JobFlags kResearchOnly{.research = true};

inline SubjectContext course(std::string label, std::optional<std::string> book) {
  return SubjectContext{.label = std::move(label), .book = std::move(book), .general = false, .group = 0};
}
// Groups 1 and 2 lead to the humanities teaching variant; a test can pass 3 to get the course
// variant.
inline SubjectContext humanities(std::string label, std::optional<std::string> book, store::DisciplineGroup group = 1) {
  return SubjectContext{.label = std::move(label), .book = std::move(book), .general = false, .group = group};
}
inline SubjectContext general(std::string label, std::optional<std::string> book) {
  return SubjectContext{.label = std::move(label), .book = std::move(book), .general = true, .group = 0};
}

}  // namespace corvanel::agents::prompts::testing
