#pragma once
// The two record changes the job registry makes outside a job's own run: the record of a
// newly dispatched job, and a job failed with an error text and code. Both change the record
// in memory only; saving it is the caller's. (The job store's own transitions, which refuse a
// job that is no longer running, are in store/job_store.h.)
#include "store/job_record.h"

#include <string>
#include <string_view>

namespace corvanel::agents::jobs {

// Status running, empty activity, createdAt = updatedAt = now; no input, result, error,
// usage, delivery or kept keys.
store::JobRecord new_job_record(std::string_view id, std::string_view kind, std::string_view chat_id,
                                std::string_view tool_call_id, std::string_view now);

// Status error, the error text and code (replacing earlier ones), a fresh pending result
// delivery (the failure is delivered to the chat like a result), updatedAt = now. Nothing
// else changes, whatever the record's status was.
void mark_job_failed(store::JobRecord& record, std::string error, std::string error_code, std::string_view now);

}  // namespace corvanel::agents::jobs
