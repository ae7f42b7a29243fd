#include "store/job_record.h"

namespace corvanel::store {
namespace {

void put_extra(Json& out, const Json& extra) {
  for (const auto& [key, value] : extra.items()) out[key] = value;
}

Json delivery_to_json(const Delivery& delivery) {
  Json out = Json::object();
  out["kind"] = delivery.kind == DeliveryKind::result ? "result" : "abort";
  out["status"] = delivery.status == DeliveryStatus::pending ? "pending" : "delivered";
  put_extra(out, delivery.extra);
  return out;
}

}  // namespace

std::string_view job_status_name(JobStatus status) {
  switch (status) {
    case JobStatus::running: return "running";
    case JobStatus::done: return "done";
    case JobStatus::error: return "error";
  }
  return "error";
}

Json serialize_job_record(const JobRecord& job) {
  Json out = Json::object();
  out["id"] = job.id;
  out["kind"] = job.kind;
  out["chatId"] = job.chat_id;
  out["toolCallId"] = job.tool_call_id;
  if (job.input) out["input"] = *job.input;
  out["status"] = job_status_name(job.status);
  out["activity"] = job.activity;
  if (job.delivery) out["delivery"] = delivery_to_json(*job.delivery);
  if (job.result) out["result"] = *job.result;
  if (job.error) out["error"] = *job.error;
  if (job.error_code) out["errorCode"] = *job.error_code;
  if (job.usage) out["usage"] = *job.usage;
  if (job.created_at) out["createdAt"] = *job.created_at;
  if (job.updated_at) out["updatedAt"] = *job.updated_at;
  put_extra(out, job.extra);
  return out;
}

}  // namespace corvanel::store
