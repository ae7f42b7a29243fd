/*
 * Runs JSON texts through the reader of session model settings and, where a text is accepted,
 * through the serializer, then compares the dump byte for byte. One table holds accepted and
 * refused inputs, so a row pins both what the reader tolerates and the single form that is written
 * back.
 */
#include "store/session/record_json.h"

#include <gtest/gtest.h>

namespace corvanel::store::session {
namespace {

std::expected<SessionModelSettings, StoreError> read(std::string_view text) {
  return session_model_settings_from_json_value(Json::parse(text));
}

TEST(SessionModelSettings, ReadingTable) {
  struct Case {
    std::string_view input;
    bool reads;
    std::string_view written;  // when it reads
  };
  const Case cases[] = {
      {R"({})", true, R"({})"},
      {R"({"model": null, "thinkingLevel": null})", true, R"({})"},
      // Written order is model, level, extras, whatever the order read.
      {R"({"z": [1], "thinkingLevel": "high", "model": {"provider": "p", "id": "m", "extra": 1}, "a": null})", true,
       R"({"model":{"provider":"p","id":"m"},"thinkingLevel":"high","z":[1],"a":null})"},
      {R"({"model": ["p", "m"]})", true, R"({"model":{"provider":"p","id":"m"}})"},
      {R"({"model": {"provider": "", "id": ""}, "thinkingLevel": "High"})", true,
       R"({"model":{"provider":"","id":""},"thinkingLevel":"High"})"},
      {R"({"model": "p:m"})", false, ""},
      {R"({"model": ["p", "m", "x"]})", false, ""},
      {R"({"model": {"provider": "p"}})", false, ""},
      {R"({"thinkingLevel": 2})", false, ""},
      {R"({"thinkingLevel": true})", false, ""},
  };
  for (const auto& c : cases) {
    auto settings = read(c.input);
    EXPECT_EQ(settings.has_value(), c.reads) << c.input;
    // Both flags are needed: a wrong verdict is already reported above, and an empty result or a
    // row with no written text must not reach the comparison.
    if (settings && c.reads) {
      EXPECT_EQ(serialize_session_model_settings(*settings).dump(), c.written) << c.input;
    }
  }
  // No settings at all become JSON null, while settings with nothing set become an empty object.
  EXPECT_TRUE(serialize_session_model_settings(std::nullopt).is_null());
}

}  // namespace
}  // namespace corvanel::store::session
