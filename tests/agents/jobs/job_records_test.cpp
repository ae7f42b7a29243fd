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

}  // namespace
}  // namespace corvanel::agents::jobs
