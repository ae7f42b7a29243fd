#include "providers/secret_mask.h"

#include <gtest/gtest.h>

namespace corvanel::providers {
namespace {

using namespace engine;

TEST(SecretMask, EveryOccurrenceOfEverySecretIsReplaced) {
  struct Case {
    std::vector<std::string> secrets;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {{}, "nothing known sk-1", "nothing known sk-1"},
      {{"sk-abc123"}, "Incorrect API key provided: Bearer sk-abc123", "Incorrect API key provided: Bearer [redacted]"},
      {{"sk-abc123"}, "sk-abc123sk-abc123 and sk-abc123", "[redacted][redacted] and [redacted]"},
      // A secret inside a longer one: the longer wins where both start.
      {{"tok", "tok-refresh"}, "tok-refresh then tok", "[redacted] then [redacted]"},
      // The replacement is not read again, even when a secret occurs in it.
      {{"red"}, "red", "[redacted]"},
      // A key saved with white space around it is echoed without it.
      {{"  sk-spaced \t"}, "got sk-spaced", "got [redacted]"},
      {{""}, "empty secrets mask nothing", "empty secrets mask nothing"},
      {{"sk-abc123"}, "sk-abc12 is only a prefix", "sk-abc12 is only a prefix"},
  };
  for (const auto& c : cases) {
    SecretMask mask;
    for (const auto& secret : c.secrets) mask.add(secret);
    EXPECT_EQ(mask.apply(c.text), c.masked) << c.text;
  }
}

TEST(SecretMask, FailedEventsAreMaskedModelTextIsNot) {
  SecretMask mask;
  mask.add("sk-abc123");
  EngineEvent failed{Failed{{}, {"the endpoint rejected the API key: sk-abc123", EngineErrorKind::auth}}};
  mask.apply(failed);
  EXPECT_EQ(std::get<Failed>(failed.value).error,
            (EngineError{"the endpoint rejected the API key: [redacted]", EngineErrorKind::auth}));
  EngineEvent text{TextDelta{"sk-abc123"}};
  mask.apply(text);
  EXPECT_EQ(std::get<TextDelta>(text.value).text, "sk-abc123");
}

}  // namespace
}  // namespace corvanel::providers
