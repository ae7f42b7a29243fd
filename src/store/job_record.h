#pragma once
// A background job's record, one file per job in the data folder's "jobs" folder.
// JSON keys in written order: id, kind, chatId, toolCallId, input?, status, activity,
// delivery?, result?, error?, errorCode?, usage?, createdAt?, updatedAt?, then kept keys.
// An absent optional member leaves its key out; nothing is written as null (null reads as
// absent). `status` also reads in the one-key object form {"running": null}.
#include "base/json.h"
#include "base/json_record.h"
#include "store/store_error.h"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvanel::store {

enum class JobStatus { running, done, error };
enum class DeliveryKind { result, abort };
enum class DeliveryStatus { pending, delivered };

constexpr std::array<std::pair<JobStatus, std::string_view>, 3> json_enum_names(JobStatus) {
  return {{{JobStatus::running, "running"}, {JobStatus::done, "done"}, {JobStatus::error, "error"}}};
}
constexpr std::array<std::pair<DeliveryKind, std::string_view>, 2> json_enum_names(DeliveryKind) {
  return {{{DeliveryKind::result, "result"}, {DeliveryKind::abort, "abort"}}};
}
constexpr std::array<std::pair<DeliveryStatus, std::string_view>, 2> json_enum_names(DeliveryStatus) {
  return {{{DeliveryStatus::pending, "pending"}, {DeliveryStatus::delivered, "delivered"}}};
}

struct Delivery {
  DeliveryKind kind = DeliveryKind::result;
  DeliveryStatus status = DeliveryStatus::pending;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("kind", kind);
    v("status", status);
    v.extra(extra);
  }
};

struct JobRecord {
  static constexpr std::string_view json_name = "struct JobRecord";  // named in a refusal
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
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id);
    v("kind", kind);
    v("chatId", chat_id);
    v("toolCallId", tool_call_id);
    v("input", input);
    v("status", status);
    v("activity", activity, Presence::always, Reading::defaulted);
    v("delivery", delivery);
    v("result", result);
    v("error", error);
    v("errorCode", error_code);
    v("usage", usage);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
    v.extra(extra);
  }
};

std::string_view job_status_name(JobStatus status);
// The value tree of the record, with the file's keys, order and omissions.
Json serialize_job_record(const JobRecord& job);
// The whole bytes of a job file; the failure is a Corrupt error (no path) whose reason is the
// reader's message with its place.
[[nodiscard]] std::expected<JobRecord, StoreError> parse_job_record(std::string_view bytes);

}  // namespace corvanel::store

namespace corvanel::base {

// The plain spelling, or the one-key object form {"<spelling>": null}; written as the spelling.
template <>
struct JsonCodec<store::JobStatus> {
  template <class W>
  static void write(W& w, store::JobStatus value) { w.string(store::job_status_name(value)); }
  static bool read(JsonNode node, store::JobStatus& out, JsonReadContext& cx) {
    std::string_view text;
    if (node.kind() == JsonNode::Kind::string) {
      text = node.get_string();
    } else if (node.kind() == JsonNode::Kind::object) {
      std::size_t members = 0;
      for (JsonNode::Member member : node.members()) {
        if (++members > 1 || !member.value.is_null()) return cx.fail("expected a job status");
        text = member.key;
      }
      if (members == 0) return cx.fail("expected a job status");
    } else {
      return cx.expected("a job status", node);
    }
    for (const auto& [value, name] : json_enum_names(out)) {
      if (name == text) {
        out = value;
        return true;
      }
    }
    return cx.fail("unknown variant " + encode_json_compact(Json(std::string(text))) +
                   ", expected one of `running`, `done`, `error`");
  }
};

}  // namespace corvanel::base
