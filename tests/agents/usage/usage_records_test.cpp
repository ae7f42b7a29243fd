// The JSON form of the usage records the agents hand on: a model call's token counts, a stage
// of an extraction run, and the run's two stage roles.
#include "base/json_record.h"
#include "store/session/record_json.h"
#include "store/session/usage.h"

#include <gtest/gtest.h>

namespace corvanel::store::session {
namespace {

TEST(UsageRecords, CallUsageWritesOnlyThePresentCountsInOrder) {
  EXPECT_EQ(call_usage_to_json_value(CallUsage{}).dump(), "{}");
  CallUsage step;
  step.reasoning_tokens = 7;
  step.input_tokens = 120;
  step.output_tokens = 0;  // present, so written
  step.cache_read_tokens = 64;
  step.cache_write_tokens = 3;
  EXPECT_EQ(call_usage_to_json_value(step).dump(),
            R"({"inputTokens":120,"outputTokens":0,"cacheReadTokens":64,"cacheWriteTokens":3,"reasoningTokens":7})");
  // An engine that reports four counters: no one-hour cache writes, no reasoning tokens.
  CallUsage four{.input_tokens = 1, .output_tokens = 2, .cache_read_tokens = 3, .cache_write_tokens = 4};
  const auto value = call_usage_to_json_value(four);
  EXPECT_FALSE(value.contains("cacheWrite1hTokens"));
  EXPECT_FALSE(value.contains("reasoningTokens"));
}

TEST(UsageRecords, KnownKeysComeFirstAndUnknownOnesKeepTheirValuesAndOrder) {
  const auto call = base::read_json<CallUsage>(
      R"({"zeta":{"a":[1,2]},"outputTokens":5,"alpha":null,"inputTokens":9,"cacheWrite1hTokens":2})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call_usage_to_json_value(*call).dump(),
            R"({"inputTokens":9,"outputTokens":5,"cacheWrite1hTokens":2,"zeta":{"a":[1,2]},"alpha":null})");

  const auto stage = base::read_json<StageUsage>(R"({"note":"x","steps":[{"inputTokens":1,"k":true}],"model":"m"})");
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage_usage_to_json_value(*stage).dump(), R"({"model":"m","steps":[{"inputTokens":1,"k":true}],"note":"x"})");
}

TEST(UsageRecords, StageAlwaysWritesStepsAndStagesOnlyTheRolesThatRan) {
  EXPECT_EQ(stage_usage_to_json_value(StageUsage{}).dump(), R"({"steps":[]})");

  Stages extractor_only;
  extractor_only.extractor = StageUsage{.model = "anthropic:claude", .steps = {CallUsage{.input_tokens = 10}}};
  EXPECT_EQ(stages_to_json_value(extractor_only).dump(),
            R"({"extractor":{"model":"anthropic:claude","steps":[{"inputTokens":10}]}})");

  const auto both = base::read_json<Stages>(R"({"extra":1,"auditor":{"steps":[]},"extractor":{"steps":[{}]}})");
  ASSERT_TRUE(both);
  EXPECT_EQ(stages_to_json_value(*both).dump(), R"({"extractor":{"steps":[{}]},"auditor":{"steps":[]},"extra":1})");
}

}  // namespace
}  // namespace corvanel::store::session
