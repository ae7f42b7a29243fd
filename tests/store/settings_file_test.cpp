// settings.json as read: the normalised document and the typed view with its defaults.
#include "base/json_read.h"
#include "store/settings/settings_view.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::store::settings {
namespace {

using ::testing::HasSubstr;

// A literal that does not parse marks the test as failed, and the helper still returns a null
// Json. EXPECT is used because gtest's ASSERT macros can only stand in functions that return void.
Json parse_settings_text(std::string_view text) {
  auto value = base::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// Three situations lead to the same empty result from read_settings_document: no file, a root that
// is not an object, and text that is not JSON. settings_from_document then turns an empty optional
// into the default values.
TEST(SettingsFile, NoFileAndNonObjectFilesGiveTheDefaults) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  EXPECT_FALSE(read_settings_document(path));
  // The empty optional is passed directly, so the defaults are checked apart from the reading of a
  // file.
  const SettingsView view = settings_from_document(std::nullopt);
  EXPECT_EQ(view.citation_style, "apa");
  EXPECT_EQ(view.appearance_mode, "dark");
  EXPECT_EQ(view.prose_font_size, 16);
  EXPECT_EQ(view.heading_weight, 900);
  EXPECT_EQ(view.extraction_chunk_tokens, 4096u);
  EXPECT_EQ(view.compaction_threshold_tokens, 150'000u);
  EXPECT_TRUE(view.agent_tools.research && view.agent_tools.scholar && view.agent_tools.pdf);
  EXPECT_FALSE(view.agent_tools.explain);
  EXPECT_TRUE(view.graph_tools_enabled);
  EXPECT_FALSE(view.remote_reader_enabled);
  EXPECT_TRUE(view.student_fallback && view.graph_enabled && view.graph_rendering);
  EXPECT_FALSE(view.strong_slot || view.cheap_slot || view.vision_slot);

  // Both texts are valid JSON, but an array or a string cannot hold sections, so each reads like a
  // missing file.
  for (const char* text : {"[1,2]", "\"text\""}) {
    testing::write_file(path, text);
    EXPECT_FALSE(read_settings_document(path)) << text;
  }
  // The capture has to exist before the read that logs, otherwise the message would be gone by the
  // time it is looked for.
  testing::LogCapture logs;
  testing::write_file(path, "{not json");
  EXPECT_FALSE(read_settings_document(path));
  EXPECT_THAT(logs.text(), HasSubstr("corrupt JSON ignored (first-boot semantics)"));
}

struct NormalizeCase {
  const char* input;
  const char* normalized;
};

// Normalisation works per key. A value of the wrong type loses its key, a number outside its range
// moves to the nearest bound, and an unknown key such as "zzz" is kept, while a top-level "chat"
// is dropped.
TEST(SettingsFile, NormalisationKeepsTypesRangesAndUnknownKeys) {
  // Traced examples: proseFontSize is held to 12 to 24, so 30 becomes 24 and -3 becomes 12, but
  // 14.5 is no integer and disappears, leaving an empty appearance object. extractionChunkTokens
  // has a floor of 500 and keeps 1000000; a negative count is dropped, not raised to the floor. A
  // null background is a legal value and stays, unlike a malformed colour.
  const NormalizeCase cases[] = {
      {R"({"version":3})", R"({"version":3})"},
      {R"({"version":"1"})", R"({})"},
      {R"({"version":-1})", R"({})"},
      {R"({"version":1.0})", R"({})"},
      {R"({"zzz":1,"chat":{},"graph":{}})", R"({"graph":{},"zzz":1})"},
      {R"({"models":"x","agent":[]})", R"({})"},
      {R"({"appearance":{"proseFontSize":30}})", R"({"appearance":{"proseFontSize":24}})"},
      {R"({"appearance":{"proseFontSize":5}})", R"({"appearance":{"proseFontSize":12}})"},
      {R"({"appearance":{"proseFontSize":-3}})", R"({"appearance":{"proseFontSize":12}})"},
      {R"({"appearance":{"proseFontSize":14.5}})", R"({"appearance":{}})"},
      {R"({"appearance":{"mdRendering":{"headingWeight":50,"x":1}}})",
       R"({"appearance":{"mdRendering":{"headingWeight":100,"x":1}}})"},
      {R"({"appearance":{"mdRendering":{"headingWeight":1000}}})",
       R"({"appearance":{"mdRendering":{"headingWeight":900}}})"},
      {R"({"graph":{"extractionChunkTokens":100}})", R"({"graph":{"extractionChunkTokens":500}})"},
      {R"({"graph":{"extractionChunkTokens":1000000}})", R"({"graph":{"extractionChunkTokens":1000000}})"},
      {R"({"graph":{"extractionChunkTokens":-1}})", R"({"graph":{}})"},
      {R"({"compaction":{"thresholdTokens":1000}})", R"({"compaction":{"thresholdTokens":32000}})"},
      {R"({"appearance":{"mode":"DARK"}})", R"({"appearance":{}})"},
      {R"({"appearance":{"mode":"light"}})", R"({"appearance":{"mode":"light"}})"},
      {R"({"appearance":{"background":"#abc"}})", R"({"appearance":{"background":"#abc"}})"},
      {R"({"appearance":{"background":null}})", R"({"appearance":{"background":null}})"},
      {R"({"appearance":{"background":"#abcd"}})", R"({"appearance":{}})"},
      {R"({"appearance":{"background":"abcdef"}})", R"({"appearance":{}})"},
      {R"({"appearance":{"background":7}})", R"({"appearance":{}})"},
      {R"({"agent":{"citationStyle":"APA"}})", R"({"agent":{}})"},
      {R"({"agent":{"citationStyle":"mla"}})", R"({"agent":{"citationStyle":"mla"}})"},
      {R"({"agent":{"tools":{"research":false,"other":true,"demo":"yes"}}})",
       R"({"agent":{"tools":{"research":false,"other":true}}})"},
      {R"({"agent":{"search":{},"prompts":[],"x":1}})", R"({"agent":{"x":1}})"},
      {R"({"models":{"strong":{"extra":1,"thinkingLevel":3,"model":{"provider":"p","id":"i","z":0}}}})",
       R"({"models":{"strong":{"model":{"provider":"p","id":"i"},"extra":1}}})"},
      {R"({"models":{"cheap":{"model":"m","thinkingLevel":"low"},"vision":"x"}})",
       R"({"models":{"cheap":{"thinkingLevel":"low"}}})"},
      {R"({"agent":{"models":{"custom":"x","researcher":"y"}}})", R"({"agent":{"models":{"custom":"x"}}})"},
      {R"({"customProvider":{"authMode":"ApiKey","models":{},"overrides":[]}})", R"({"customProvider":{}})"},
      {R"({"customProvider":{"x":1,"credentialBindingId":"bind_1","overrides":{},"baseUrl":"u"}})",
       R"({"customProvider":{"baseUrl":"u","overrides":{},"credentialBindingId":"bind_1","x":1}})"},
      {R"({"compaction":{},"models":{},"version":1})", R"({"version":1,"models":{},"compaction":{}})"},
  };
  for (const auto& c : cases) {
    // Comparing dumps checks key order as well as values. Known keys come first in a fixed order
    // and unknown ones follow, so a compaction, models, version input comes out as version,
    // models, compaction.
    EXPECT_EQ(normalize_settings_document(parse_settings_text(c.input)).dump(), parse_settings_text(c.normalized).dump()) << c.input;
  }
}

// The view is built here from a document that was not normalised, so it has to guard itself: 99 is
// read as 24, a heading weight of 10 as 100, and a chunk size of 100 as 500. The text "x" for demo
// is ignored and the tool reads as true. "Chicago" does not match the lower-case name and falls
// back to apa, yet any text is accepted as the appearance mode.
TEST(SettingsFile, ViewReadsTypedValuesAndIgnoresWrongTypes) {
  const Json document = parse_settings_text(R"({
    "models": {"strong": {"model": {"provider": "p", "id": "i"}}, "studentFallback": false},
    "agent": {"tools": {"research": false, "demo": "x", "explain": true}, "citationStyle": "Chicago",
              "remoteReader": {"enabled": true}, "models": {"auditor": {}}},
    "appearance": {"mode": "anything", "background": null, "fontFamily": "Serif", "proseFontSize": 99,
                   "mdRendering": {"headingWeight": 10, "boldColor": "#fff"}},
    "graph": {"extractionChunkTokens": 100, "rendering": false},
    "compaction": {"thresholdTokens": 200000},
    "customProvider": {"baseUrl": "http://127.0.0.1:1"}
  })");
  const SettingsView view = settings_from_document(document);
  // ASSERT stops the test here, because the next line dereferences the slot.
  ASSERT_TRUE(view.strong_slot);
  EXPECT_EQ((*view.strong_slot)["model"]["id"], "i");
  EXPECT_FALSE(view.student_fallback);
  EXPECT_FALSE(view.agent_tools.research);
  EXPECT_TRUE(view.agent_tools.demo);
  EXPECT_TRUE(view.agent_tools.explain);
  EXPECT_EQ(view.citation_style, "apa");
  EXPECT_TRUE(view.remote_reader_enabled);
  // An empty object is enough for a role to count as present.
  EXPECT_TRUE(view.agent_models.contains("auditor"));
  EXPECT_EQ(view.appearance_mode, "anything");
  // A null background and an absent italicColor both come out as an empty optional.
  EXPECT_FALSE(view.background);
  EXPECT_EQ(view.font_family, "Serif");
  EXPECT_EQ(view.prose_font_size, 24);
  EXPECT_EQ(view.heading_weight, 100);
  EXPECT_EQ(view.bold_color, "#fff");
  EXPECT_FALSE(view.italic_color);
  EXPECT_EQ(view.extraction_chunk_tokens, 500u);
  EXPECT_FALSE(view.graph_rendering);
  EXPECT_EQ(view.compaction_threshold_tokens, 200'000u);
  EXPECT_EQ(view.custom_provider["baseUrl"], "http://127.0.0.1:1");
}

// The length has to be four or seven characters with the hash included, and letters of either case
// count. "#12345" has five digits and fails on length, while "#ggg" has the right length but no
// hex digits.
TEST(SettingsFile, ColoursAreAHashAndThreeOrSixHexDigits) {
  for (const char* good : {"#abc", "#ABCDEF", "#0a9F3c"}) EXPECT_TRUE(is_color_text(good)) << good;
  for (const char* bad : {"", "#", "#abcd", "abcdef", "#ggg", "#12345"}) EXPECT_FALSE(is_color_text(bad)) << bad;
}

}  // namespace
}  // namespace corvanel::store::settings
