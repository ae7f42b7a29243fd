#pragma once
// The application's handles that a chat turn's tools and prompt get: the knowledge-map
// reader of the listing tools, the node-reference resolver of the practice tools, the
// attachment store's folder of the file tools, and the OpenStax reader of the book tools with
// the book titles its cache knows. The job dispatcher and the review items are not handed over
// yet (their services are not built), so their tools and sections stay out.
#include "agents/turn/turn_agent.h"

namespace corvanel::app {
struct Services;
}

namespace corvanel::app::turns {

agents::turn::TurnToolServices turn_tool_services(const Services& state);

}  // namespace corvanel::app::turns
