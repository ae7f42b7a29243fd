/*
 * Builds a job's starting record from its arguments alone: the caller supplies both the id and the
 * time.
 */
#include "agents/jobs/job_records.h"

#include <utility>

namespace corvanel::agents::jobs {

store::JobRecord new_job_record(std::string_view id, std::string_view kind, std::string_view chat_id,
                                std::string_view tool_call_id, std::string_view now) {
  // The views are copied into owned strings, so the record can outlive the caller's buffers.
  store::JobRecord record;
  record.id = std::string(id);
  record.kind = std::string(kind);
  record.chat_id = std::string(chat_id);
  record.tool_call_id = std::string(tool_call_id);
  record.status = store::JobStatus::running;
  record.created_at = std::string(now);
  record.updated_at = std::string(now);
  return record;
}

}  // namespace corvanel::agents::jobs
