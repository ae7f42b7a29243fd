// The job and figure tool schemas are valid JSON Schema, and our argument check agrees with
// Ajv (pinned in tests/peers) on which arguments they accept.
#include "agents/jobs/figure_tools.h"
#include "agents/jobs/job_dispatch_tool.h"

#include "support/temp_dir.h"
#include "tools/validate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace corvanel::agents::jobs {
namespace {

std::filesystem::path peers_dir() {
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "peers";
}

Json ajv_verdicts(const Json& cases) {
  testing::TempDir dir;
  std::ofstream(dir / "cases.json") << cases.dump();
  const std::string command =
      "node '" + (peers_dir() / "schema_check.mjs").string() + "' '" + (dir / "cases.json").string() + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  try {
    return Json::parse(output);
  } catch (const std::exception&) {
    ADD_FAILURE() << "the schema peer said: " << output;
    return Json::array();
  }
}

TEST(SchemaOracle, OurCheckAcceptsWhatAjvAccepts) {
  if (!std::filesystem::exists(peers_dir() / "node_modules" / "ajv")) {
    GTEST_SKIP() << "tests/peers/node_modules missing (scripts/deps installs it)";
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
  for (const Json& schema : schemas) {
    for (const Json& arguments : argument_sets) cases.push_back(Json{{"schema", schema}, {"arguments", arguments}});
  }
  const Json verdicts = ajv_verdicts(cases);
  ASSERT_EQ(verdicts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(verdicts[i].is_boolean()) << "Ajv could not compile " << cases[i]["schema"].dump() << ": " << verdicts[i];
    const bool ours = corvanel::tools::validate_tool_arguments(cases[i]["schema"], cases[i]["arguments"]).empty();
    EXPECT_EQ(ours, verdicts[i].get<bool>()) << cases[i].dump();
  }
}

}  // namespace
}  // namespace corvanel::agents::jobs
