/*
 * Checks the sentence and the JSON body produced for each reason why a model cannot be used. The
 * reasons are plain structs that convert to Refusal. One function turns them into text that says
 * what to change and where; the other puts that text in a body, together with a code and, for most
 * reasons, the details as separate keys. The sentences are checked in a table, the bodies mainly
 * as dumped text.
 */
#include "agents/refusal/refusal.h"

#include <gtest/gtest.h>

namespace corvanel::agents::refusal {
namespace {

TEST(Refusal, SentencesNameWhatToSetUpAndWhere) {
  struct Case {
    Refusal refusal;
    std::string text;
  };
  // Tiers are listed in the order given, and "slot" stays singular for two of them. The provider
  // "openai-compat" is shown as "the custom endpoint", while "anthropic-api" appears as it is.
  // Numbers are grouped in threes, so 12345678 becomes 12,345,678 and 512 has no comma. The last
  // row needs 100 tokens in a window of 512: the text formats the two numbers and does not compare
  // them.
  const Case cases[] = {
      {ModelsNotConfigured{{ModelTier::strong, ModelTier::cheap}},
       "No model is configured for the strong, cheap slot. Pick one under Settings → Models."},
      {ModelsNotConfigured{{ModelTier::vision}},
       "No model is configured for the vision slot. Pick one under Settings → Models."},
      {ProviderKeyMissing{"claude-cli", {ModelTier::strong}},
       "The Claude integration is unavailable — connect Claude under Settings → Providers."},
      // Only the exact identifier takes the Claude sentence; any other is repeated verbatim.
      {ProviderKeyMissing{"claude-cli2", {ModelTier::strong}},
       "The claude-cli2 credential is missing. Add it under Settings → Providers."},
      {ProviderKeyMissing{"openai", {ModelTier::cheap, ModelTier::vision}},
       "The openai credential is missing. Add it under Settings → Providers."},
      {VisionNotSupported{"anthropic:claude-haiku"},
       "This needs a model that can look at images, and anthropic:claude-haiku (standing in via the student "
       "fallback) cannot. Pick a vision-capable model under Settings → Models."},
      {ModelNotOffered{"openai-compat", "qwen2.5-7b"},
       "The model qwen2.5-7b is not offered by the custom endpoint. Pick one it offers under Settings → Models."},
      {ModelNotOffered{"anthropic-api", "claude-x"},
       "The model claude-x is not offered by anthropic-api. Pick one it offers under Settings → Models."},
      {ContextWindowTooSmall{8'192, 12'345'678},
       "This model's context window of 8,192 tokens is too small: the tutor needs about 12,345,678 tokens for its "
       "instructions and tools, this message and a short reply, so pick another model under Settings → Models or "
       "give the model's server a larger context."},
      {ContextWindowTooSmall{512, 100},
       "This model's context window of 512 tokens is too small: the tutor needs about 100 tokens for its "
       "instructions and tools, this message and a short reply, so pick another model under Settings → Models or "
       "give the model's server a larger context."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_text(c.refusal), c.text);
}

// The 503 bodies are read by the interface: keys in a fixed order, exactly these keys.
TEST(Refusal, ReplyBodiesKeepTheirKeyOrder) {
  // The dumped text is compared, so a moved, renamed or extra key fails the test. The error comes
  // first, then the code, then the details; tiers are written by name in the order given.
  EXPECT_EQ(refusal_message(ModelsNotConfigured{{ModelTier::strong, ModelTier::cheap}}).dump(),
            R"({"error":"No model is configured for the strong, cheap slot. Pick one under Settings → Models.",)"
            R"("code":"models_not_configured","missing":["strong","cheap"]})");
  EXPECT_EQ(refusal_message(ProviderKeyMissing{"claude-cli", {ModelTier::vision}}).dump(),
            R"({"error":"The Claude integration is unavailable — connect Claude under Settings → Providers.",)"
            R"("code":"provider_key_missing","provider":"claude-cli","slots":["vision"]})");
  // This body has no key for the model, which appears just in the sentence.
  EXPECT_EQ(refusal_message(VisionNotSupported{"openai:gpt-4o-mini"}).dump(),
            R"({"error":"This needs a model that can look at images, and openai:gpt-4o-mini (standing in via the )"
            R"(student fallback) cannot. Pick a vision-capable model under Settings → Models.",)"
            R"("code":"vision_not_supported"})");
  const Json offered = refusal_message(ModelNotOffered{"openai-compat", "m"});
  EXPECT_EQ(offered.at("code"), "model_not_offered");
  // The comparison starts at the code because the table above already covers this wording. It runs
  // to the end of the dump, so an extra key after the model would still fail.
  EXPECT_EQ(offered.dump().substr(offered.dump().find("\"code\"")),
            R"("code":"model_not_offered","provider":"openai-compat","model":"m"})");
  const Json small = refusal_message(ContextWindowTooSmall{8'192, 9'000});
  // In the body the counts are plain JSON numbers, 8192 and 9000, without the commas used in the
  // sentence.
  EXPECT_EQ(small.dump().substr(small.dump().find("\"code\"")),
            R"("code":"context_window_too_small","contextWindow":8192,"tokensNeeded":9000})");
}

// A reader of the body can loop over these keys without a special case: an empty list is written
// as [] and not as null. A missing key would fail too, since at() throws.
TEST(Refusal, EmptyListsStayArrays) {
  EXPECT_EQ(refusal_message(ModelsNotConfigured{}).at("missing"), Json::array());
  EXPECT_EQ(refusal_message(ProviderKeyMissing{"x", {}}).at("slots"), Json::array());
}

}  // namespace
}  // namespace corvanel::agents::refusal
