// The job and figure tool schemas are valid JSON Schema, and our argument check agrees with
// Ajv (pinned in tests/peers) on which arguments they accept.
#include "agents/jobs/figure_tools.h"
#include "agents/jobs/job_dispatch_tool.h"

#include "support/node_peer.h"
#include "tools/validate.h"

#include <gtest/gtest.h>

namespace corvanel::agents::jobs {
namespace {

// Ajv's verdict (draft-07, strict) on every case, in order; nothing when the peer failed.
std::optional<std::vector<bool>> ajv_verdicts(const std::vector<Json>& schemas, const Json& cases) {
  std::string failure;
  auto answer = corvanel::testing::run_node_peer("schema_peer.mjs", Json{{"schemas", schemas}, {"cases", cases}}, &failure);
  if (!answer) {
    ADD_FAILURE() << "the schema peer said: " << failure;
    return std::nullopt;
  }
  const Json& draft = (*answer)["drafts"]["draft-07"];
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    EXPECT_TRUE(draft["schemas"][i]["ok"].get<bool>()) << "Ajv could not compile " << schemas[i].dump() << ": "
                                                       << draft["schemas"][i]["error"];
  }
  std::vector<bool> verdicts;
  for (const Json& verdict : draft["cases"]) verdicts.push_back(verdict["valid"].get<bool>());
  return verdicts;
}

TEST(SchemaOracle, OurCheckAcceptsWhatAjvAccepts) {
  if (!corvanel::testing::node_peers_installed()) {
    CORVANEL_SKIP_UNLESS_CI("tests/peers/node_modules missing (scripts/deps installs it)");
  }
  const std::vector<Json> argument_sets = {
      Json::object(),
      Json{{"question", "Why?"}},
      Json{{"question", ""}},
      Json{{"question", "Why?"}, {"context", ""}},
      Json{{"question", 3}},
      Json{{"question", "😀"}, {"path", "att_1/a.pdf"}},
      Json{{"title", "Waves"}, {"brief", "two sliders"}},
      Json{{"title", ""}, {"brief", "x"}},
      Json{{"brief", "a triangle"}, {"extra", true}},
      Json{{"path", "att_1/a.pdf"}, {"question", "What is shown on page 2?"}},
      Json{{"path", nullptr}, {"question", "q"}},
      Json{{"svg", "<svg/>"}},
      Json{{"find", "<g>"}, {"replace", ""}},
      Json{{"find", "<g>"}},
      Json("not an object"),
      Json::array(),
      Json{{"question", "How?"}, {"brief", {"ab", "abc"}}, {"title", 7}},
      Json{{"question", "How?"}, {"brief", {"abcd"}}, {"title", "x"}},
      Json{{"question", "How?"}, {"brief", Json::array()}, {"title", 12}},
      Json{{"question", "How?"}, {"title", 2.0}},
      Json{{"find", 2.5}},
  };
  std::vector<Json> schemas;
  for (JobKind kind : {JobKind::research, JobKind::demo, JobKind::visual, JobKind::pdf}) {
    schemas.push_back(job_dispatch_schema(kind));
  }
  for (const auto& definition : figure_tool_definitions()) schemas.push_back(definition.input_schema);
  // The other keywords the check knows, as the other tools use them.
  schemas.push_back(Json::parse(R"({"type":"object","properties":{
      "question":{"type":"string","enum":["Why?","How?"]},
      "brief":{"type":"array","minItems":1,"maxItems":2,"items":{"type":"string","maxLength":3}},
      "title":{"anyOf":[{"type":"string","minLength":2},{"type":"integer","minimum":0,"maximum":9}]}},
      "required":["question"],"additionalProperties":false})"));
  schemas.push_back(Json::parse(R"({"type":"object","properties":{"path":{"type":["string","null"]},
      "find":{"type":"integer"}},"required":[]})"));

  Json cases = Json::array();
  for (std::size_t s = 0; s < schemas.size(); ++s) {
    for (const Json& arguments : argument_sets) cases.push_back(Json{{"schema", s}, {"arguments", arguments}});
  }
  const auto verdicts = ajv_verdicts(schemas, cases);
  ASSERT_TRUE(verdicts);
  ASSERT_EQ(verdicts->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& schema = schemas[cases[i]["schema"].get<std::size_t>()];
    const bool ours = corvanel::tools::validate_tool_arguments(schema, cases[i]["arguments"]).empty();
    EXPECT_EQ(ours, (*verdicts)[i]) << schema.dump() << " with " << cases[i]["arguments"].dump();
  }
}

}  // namespace
}  // namespace corvanel::agents::jobs
