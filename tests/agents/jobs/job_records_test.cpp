#include "agents/jobs/job_records.h"

#include "base/json_write.h"

#include <gtest/gtest.h>

namespace corvanel::agents::jobs {
namespace {

TEST(JobRecords, ANewRecordIsRunningWithNothingElseSet) {
  store::JobRecord record = new_job_record("job_1", "research", "chat_1", "call_1", "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(base::encode_json_compact(store::serialize_job_record(record)),
            R"({"id":"job_1","kind":"research","chatId":"chat_1","toolCallId":"call_1","status":"running",)"
            R"("activity":"","createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:00:00.000Z"})");
}

TEST(JobRecords, FailingReplacesErrorAndDeliveryAndKeepsEverythingElse) {
  store::JobRecord record = new_job_record("job_1", "demo", "chat_1", "call_1", "2026-01-01T00:00:00.000Z");
  record.input = Json{{"title", "Waves"}};
  record.activity = "building";
  record.result = Json{{"html", ""}};
  record.usage = Json{{"model", "p:m"}};
  record.extra["keptKey"] = 1;
  record.delivery = store::Delivery{store::DeliveryKind::abort, store::DeliveryStatus::delivered, {{"seenAt", "x"}}};

  mark_job_failed(record, "first error", "job_failed", "2026-01-01T00:01:00.000Z");
  mark_job_failed(record, "second error", "vision_not_supported", "2026-01-01T00:02:00.000Z");

  EXPECT_EQ(base::encode_json_compact(store::serialize_job_record(record)),
            R"({"id":"job_1","kind":"demo","chatId":"chat_1","toolCallId":"call_1","input":{"title":"Waves"},)"
            R"("status":"error","activity":"building","delivery":{"kind":"result","status":"pending"},)"
            R"("result":{"html":""},"error":"second error","errorCode":"vision_not_supported",)"
            R"("usage":{"model":"p:m"},"createdAt":"2026-01-01T00:00:00.000Z",)"
            R"("updatedAt":"2026-01-01T00:02:00.000Z","keptKey":1})");
}

}  // namespace
}  // namespace corvanel::agents::jobs
