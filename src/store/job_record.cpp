/*
 * Converts job records to and from JSON with the base helpers, and spells a status from the same
 * name table the codec reads by.
 */
#include "store/job_record.h"

namespace corvanel::store {

std::string_view job_status_name(JobStatus status) {
  for (const auto& [value, name] : json_enum_names(status)) {
    if (value == status) return name;
  }
  // Reached only for a value outside the enum.
  return "error";
}

Json serialize_job_record(const JobRecord& job) { return base::to_json_value(job); }

std::expected<JobRecord, StoreError> parse_job_record(std::string_view bytes) {
  auto record = base::read_json<JobRecord>(bytes);
  if (!record) return std::unexpected(StoreError::corrupt({}, std::move(record.error().message)));
  return std::move(*record);
}

}  // namespace corvanel::store
