#pragma once
// The record of a newly dispatched job, in memory only; saving it is the caller's. (The
// transitions of a job's life, which refuse a job that is no longer running, are the job
// store's: store/job_store.h.)
#include "store/job_record.h"

#include <string>
#include <string_view>

namespace corvanel::agents::jobs {

// Status running, empty activity, createdAt = updatedAt = now; no input, result, error,
// usage, delivery or kept keys.
store::JobRecord new_job_record(std::string_view id, std::string_view kind, std::string_view chat_id,
                                std::string_view tool_call_id, std::string_view now);

}  // namespace corvanel::agents::jobs
