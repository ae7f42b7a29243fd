// Our tool-input validator against ajv (pinned in tests/peers): ajv compiles every tool schema
// we build (draft-07 and 2020-12, strict mode), refuses the schemas we cannot read, and accepts
// and refuses the same argument objects as validate_tool_arguments on the test tables.
#include "agents/tools/probe_done_tool.h"
#include "agents/tools/question_tools.h"
#include "agents/tools/run_tool.h"
#include "agents/tools/send_to_user_tool.h"
#include "support/node_peer.h"
#include "tools/fs/file_tools.h"
#include "tools/validate.h"
#include "tools/validate_cases.h"

#include <gtest/gtest.h>

namespace corvanel::agents::tools {
namespace {

using testing::j;

// One argument object with the verdict that both validators have to reach on it.
struct ToolCase {
  std::string schema;  // a key of tool_schemas()
  const char* arguments;
  bool valid;
};

// Pairs in a fixed order rather than a map, because the test turns a tool's position in this list
// into its schema number for the peer.
std::vector<std::pair<std::string, Json>> tool_schemas() {
  // An empty state is enough: the tools are built only to be asked for their name and schema, and
  // none is called.
  auto context = std::make_shared<plan::TurnToolContext>(plan::TurnToolState{});
  std::vector<std::pair<std::string, Json>> schemas;
  for (const auto& tool : {new_probe_tool(context), new_quiz_tool(context), new_recall_tool(context), new_explain_tool(context),
                           new_ask_user_question_tool(context), new_probe_done_tool(context), new_send_to_user_tool()}) {
    schemas.emplace_back(tool->name(), tool->input_schema());
  }
  namespace fs = corvanel::tools::fs;
  // The folder need not exist, for the same reason: no file tool is run on it.
  auto folder = std::make_shared<const std::filesystem::path>("/nonexistent/attachments/chat_1");
  for (const auto& tool : {fs::new_read_tool(folder, fs::ReadImageMode::attach, false), fs::new_ls_tool(folder),
                           fs::new_find_tool(folder), fs::new_grep_tool(folder)}) {
    schemas.emplace_back(tool->name(), tool->input_schema());
  }
  return schemas;
}

// These are verdicts of the schema alone and can differ from the tool's own. A message of one
// space is valid here, though send_to_user refuses it; a strand without an assessment is invalid
// here, though probe_done would take it; and correctAnswer 3 is invalid, though the probe reads a
// bare number as text.
std::vector<ToolCase> tool_cases() {
  return {
      {"quiz", R"({"type":"check","nodeId":"n","question":"Q","options":[{"label":"A"},{"label":"B","value":"b"}],"explanation":"E","correctAnswer":"A"})", true},
      {"quiz", R"({"type":"check","nodeId":"n","question":"Q","options":[{"label":"A"},{"label":"B"}],"explanation":"E","correctAnswer":["A","B"],"multiSelect":true,"details":"D","extra":1})", true},
      {"quiz", R"({"type":"later","nodeId":"n","question":"Q","options":[{"label":"A"},{"label":"B"}],"explanation":"E","correctAnswer":"A"})", false},
      {"quiz", R"({"type":"check","question":"Q","options":[{"label":"A"},{"label":"B"}],"explanation":"E","correctAnswer":"A"})", false},
      {"probe", R"({"question":"Q","options":[{"label":"A"}],"explanation":"E","correctAnswer":"A"})", false},
      {"probe", R"({"question":"Q","options":[{"label":"A"},{"value":"b"}],"explanation":"E","correctAnswer":"A"})", false},
      {"probe", R"({"question":"Q","options":[{"label":"A"},{"label":"B"}],"explanation":"E","correctAnswer":3})", false},
      {"probe", R"({"question":"Q","options":[{"label":"A"},{"label":"B"}],"explanation":"E","correctAnswer":["A",3]})", false},
      {"probe", R"({"question":"Q","options":[{"label":"A"},{"label":"B"}],"correctAnswer":"A"})", false},
      {"probe", R"({"question":"Q","options":[{"label":"A"},{"label":"B"}],"explanation":"E","correctAnswer":"A","multiSelect":"yes"})", false},
      {"recall", R"({"question":"Q","correctAnswer":"A"})", true},
      {"recall", R"({"question":"Q","correctAnswer":["A"]})", false},
      {"explain", R"({"type":"predict","nodeId":"n","question":"Q","correctAnswer":"A"})", true},
      {"explain", R"({"type":"predict","nodeId":7,"question":"Q","correctAnswer":"A"})", false},
      {"ask_user_question", R"({"question":"Q"})", true},
      {"ask_user_question", R"({"question":"Q","options":[{"label":"A","description":"d"},{"label":"B"}],"multiSelect":false})", true},
      {"ask_user_question", R"({"question":"Q","options":[{"label":"A"}]})", false},
      {"ask_user_question", R"({"question":"Q","options":[{"label":"A","description":1},{"label":"B"}]})", false},
      {"probe_done", R"({"assessment":{"strands":[{"strand":"s","assessment":"a"}],"summary":"S"}})", true},
      {"probe_done", R"({"assessment":{"strands":[]}})", false},
      {"probe_done", R"({"assessment":{"strands":[{"strand":"s"}]}})", false},
      {"probe_done", R"({"assessment":"fine"})", false},
      {"send_to_user", R"({"message":" "})", true},
      {"send_to_user", R"({"message":""})", false},
      {"send_to_user", R"({"message":null})", false},
      {"send_to_user", R"({})", false},
  };
}

// All schemas go to the peer as one list in three blocks: the validator's generic ones, the tools'
// and the unreadable ones. Cases name their schema by its position in that list, so the order of
// the blocks is part of the arithmetic below.
TEST(SchemaPeer, AjvAgreesWithOurValidator) {
  // Our own verdicts first, so the table says what it means even without node.
  auto schemas = tool_schemas();
  auto schema_index = [&](const std::string& name) {
    for (std::size_t i = 0; i < schemas.size(); ++i) {
      if (schemas[i].first == name) return i;
    }
    // Records the failure and falls back to the first schema, so the caller still gets an index it
    // can use while the test goes on to report the rest.
    ADD_FAILURE() << name;
    return std::size_t{0};
  };

  Json input = {{"schemas", Json::array()}, {"cases", Json::array()}};
  // ours and labels run parallel to input["cases"]: whoever adds a case must push to all three, or
  // later verdicts are compared with the wrong row.
  std::vector<bool> ours;
  std::vector<std::string> labels;
  auto generic = corvanel::tools::cases::validate_schemas();
  // The file tools' rows live in the validator's table (with their messages); they must be the
  // schemas the registered tools hand to the model.
  for (const auto& [name, at] : {std::pair{"read", 3}, {"ls", 4}, {"find", 5}, {"grep", 6}}) {
    EXPECT_EQ(schemas[schema_index(name)].second, generic[at]) << name;
  }
  for (const auto& schema : generic) input["schemas"].push_back(schema);
  for (const auto& c : corvanel::tools::cases::validate_cases()) {
    // No offset is needed, because the generic schemas come first and keep their own numbers.
    input["cases"].push_back({{"schema", c.schema}, {"arguments", c.arguments}});
    // The validator returns its complaints, so an empty result means valid.
    ours.push_back(corvanel::tools::validate_tool_arguments(generic[c.schema], c.arguments).empty());
    labels.push_back(c.arguments.dump());
  }
  // Has to be read after the generic schemas are added and before the tools' are. With seven
  // generic schemas, quiz, at index 1 among the tools, would become schema 8.
  const std::size_t tools_from = input["schemas"].size();
  for (const auto& [name, schema] : schemas) input["schemas"].push_back(schema);
  for (const auto& c : tool_cases()) {
    const std::size_t index = schema_index(c.schema);
    Json arguments = j(c.arguments);
    // The peer gets the shifted number, while our own validator below uses the unshifted index
    // into the tools' list.
    input["cases"].push_back({{"schema", tools_from + index}, {"arguments", arguments}});
    const bool valid = corvanel::tools::validate_tool_arguments(schemas[index].second, arguments).empty();
    // Checks our verdict against the hand-written one, so a mistake shared by both validators does
    // not go unnoticed.
    EXPECT_EQ(valid, c.valid) << c.schema << " " << c.arguments;
    ours.push_back(valid);
    labels.push_back(c.schema + " " + c.arguments);
  }
  // The border between the two expectations: schemas before it must compile, and those from it on
  // must be refused. No case refers to the last block.
  const std::size_t unreadable_from = input["schemas"].size();
  for (const auto& schema : corvanel::tools::cases::unreadable_schemas()) input["schemas"].push_back(schema);

  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("tests/peers/node_modules missing (scripts/deps installs it)");
  std::string failure;
  auto peer = corvanel::testing::run_node_peer("schema_peer.mjs", input, &failure);
  // Stops the test here, since the result is dereferenced next; the message is what the runner
  // left in failure.
  ASSERT_TRUE(peer) << failure;
  // The same expectations hold under each draft the peer reports, so a schema may not rely on a
  // keyword that only one of them accepts.
  for (const auto& [draft, result] : (*peer)["drafts"].items()) {
    const auto& compiled = result["schemas"];
    // A mismatch ends the test, because the loop pairs results with schemas by position alone.
    ASSERT_EQ(compiled.size(), input["schemas"].size());
    for (std::size_t i = 0; i < compiled.size(); ++i) {
      // Works in both directions: a readable schema that fails to compile and an unreadable one
      // that compiles are both reported.
      EXPECT_EQ(compiled[i]["ok"].get<bool>(), i < unreadable_from)
          << draft << " schema " << input["schemas"][i].dump() << ": " << compiled[i]["error"];
    }
    const auto& cases = result["cases"];
    ASSERT_EQ(cases.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      // Compared with our validator's verdict rather than the table's, which also covers the
      // generic cases, where no expected verdict is read here.
      EXPECT_EQ(cases[i]["valid"].get<bool>(), ours[i]) << draft << " " << labels[i] << " ajv: " << cases[i]["errors"];
    }
  }
}

}  // namespace
}  // namespace corvanel::agents::tools
