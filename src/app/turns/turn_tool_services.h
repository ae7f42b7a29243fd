#pragma once
// The application's handles that a chat turn's tools and prompt get: the knowledge-map
// reader of the listing tools, the node-reference resolver of the practice tools, the
// attachment store's folder of the file tools, and the OpenStax reader of the book tools with
// the book titles its cache knows, the dispatcher of the background jobs, and the provider of
// a review session's items.
#include "agents/jobs/dispatch_job.h"
#include "agents/turn/turn_agent.h"

namespace corvanel::app {
struct Services;
}

namespace corvanel::app::turns {

agents::turn::TurnToolServices turn_tool_services(const Services& state);

// The dispatcher of a turn's job tools over the state's job services; null when job tasks
// cannot run (a state built without an executor).
agents::jobs::JobDispatcherPtr turn_job_dispatcher(const Services& state);

}  // namespace corvanel::app::turns
