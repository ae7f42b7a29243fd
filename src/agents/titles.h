#pragma once
// What a session's title is generated from.
#include "store/session/record.h"

#include <optional>
#include <string>

namespace corvanel::agents {

struct TitleMaterial {
  std::string learner;  // the learner's first message
  std::string reply;    // the tutor's reply to it
};

// The learner's first message and the tutor's reply up to the next learner message (its text
// blocks and the question, prompt, message or statement texts of its tool calls, joined by
// blank lines), each cut to 2000 characters; none before there is a reply.
std::optional<TitleMaterial> session_title_material(const store::session::SessionRecord& record);

}  // namespace corvanel::agents
