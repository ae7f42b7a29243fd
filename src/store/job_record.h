#pragma once
// A background job's record, one file per job in the data folder's "jobs" folder.
// JSON keys in written order: id, kind, chatId, toolCallId, input?, status, activity,
// delivery?, result?, error?, errorCode?, usage?, createdAt?, updatedAt?, then kept keys.
// An absent optional member leaves its key out; nothing is written as null.
#include "base/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store {

enum class JobStatus { running, done, error };
enum class DeliveryKind { result, abort };
enum class DeliveryStatus { pending, delivered };

struct Delivery {
  DeliveryKind kind = DeliveryKind::result;
  DeliveryStatus status = DeliveryStatus::pending;
  Json extra = Json::object();
};

struct JobRecord {
  std::string id;
  std::string kind;  // "research", "demo", "visual", "pdf"
  std::string chat_id;
  std::string tool_call_id;
  std::optional<Json> input;
  JobStatus status = JobStatus::running;
  std::string activity;
  std::optional<Delivery> delivery;
  std::optional<Json> result;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<Json> usage;  // {"model": "<provider>:<model>", "totals": {...}, ...}
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  Json extra = Json::object();
};

std::string_view job_status_name(JobStatus status);
Json serialize_job_record(const JobRecord& job);

}  // namespace corvanel::store
