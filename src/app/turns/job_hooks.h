#pragma once
// What the job registry asks the application about a chat (does it exist, is a turn running,
// may a wake turn start, does its transcript hold a note, may its model run in the background)
// and the acknowledgement of a delivered job note. Every hook answers false (does nothing) once
// the state is gone. They read stored files: call them on the blocking pool.

#include "agents/jobs/job_registry.h"

#include <memory>
#include <string_view>
#include <vector>

namespace corvanel::app {
struct Services;
}

namespace corvanel::app::turns {

agents::jobs::JobRegistryHooks job_registry_hooks(std::weak_ptr<const Services> state);

// Whether a wake turn may start for the chat now: no turn runs, its record loads, no question
// waits for the learner, and the transcript does not end with the learner's dismissal.
bool chat_ready_for_wake(const Services& state, std::string_view chat_id);
// Marks the delivery of the note's job (details.jobId) delivered; failures are logged.
void ack_job_delivery(const Services& state, std::string_view chat_id, const agents::jobs::WakeCargo& note);

}  // namespace corvanel::app::turns
