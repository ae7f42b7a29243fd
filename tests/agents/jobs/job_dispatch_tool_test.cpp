/*
 * Checks the four job tools from three sides: the input schema of each kind, the tool object built
 * for it, and which kinds a turn may use. The schemas are compared as text and also run through
 * the validator, so both the wording and its effect are held. Calling a tool object directly
 * yields an error, because the turn orchestrator does the dispatching. Availability is computed
 * from the mode and settings, then passed to register_job_tools, and the resulting tool names are
 * compared.
 */
#include "agents/jobs/job_dispatch_tool.h"

#include "base/json_write.h"
#include "tools/validate.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace corvanel::agents::jobs {
namespace {

using corvanel::tools::validate_tool_arguments;

TEST(JobDispatchSchema, EachKindsPropertiesAndRequiredList) {
  // Compact text also fixes the order of properties and of the required list, which the
  // validator's messages below follow.
  EXPECT_EQ(base::encode_json_compact(job_dispatch_schema(JobKind::research)),
            R"({"type":"object","properties":{)"
            R"("question":{"type":"string","minLength":1,"description":"ONE specific, self-contained question."},)"
            R"("context":{"type":"string","description":"A sentence or two of context — the researcher sees nothing else of the lesson."}},)"
            R"("required":["question"]})");
  EXPECT_EQ(base::encode_json_compact(job_dispatch_schema(JobKind::demo)),
            R"({"type":"object","properties":{)"
            R"("title":{"type":"string","minLength":1,"description":"Short title shown on the demo card."},)"
            R"("brief":{"type":"string","minLength":1,"description":"The builder's entire world: concept, controls, interactions, formulas, constants."}},)"
            R"("required":["title","brief"]})");
  EXPECT_EQ(base::encode_json_compact(job_dispatch_schema(JobKind::visual)),
            R"({"type":"object","properties":{)"
            R"("brief":{"type":"string","minLength":1,"description":"Fully self-contained figure brief: what it shows, coordinates, labels, proportions, orientation. One idea per figure."}},)"
            R"("required":["brief"]})");
  EXPECT_EQ(base::encode_json_compact(job_dispatch_schema(JobKind::pdf)),
            R"({"type":"object","properties":{)"
            R"("path":{"type":"string","minLength":1,"description":"The PDF's path in the learner's attachment list (e.g. `att_…/notes.pdf`)."},)"
            R"("question":{"type":"string","minLength":1,"description":"What the brief must answer."}},)"
            R"("required":["path","question"]})");
}

TEST(JobDispatchSchema, ValidatesRequiredTextsAndLeavesContextOptional) {
  const Json research = job_dispatch_schema(JobKind::research);
  // The context may be absent or, on the next line, empty: it is neither in the required list nor
  // given a minimum length.
  EXPECT_TRUE(validate_tool_arguments(research, Json{{"question", "Why is the sky blue?"}}).empty());
  EXPECT_TRUE(validate_tool_arguments(research, Json{{"question", "Why?"}, {"context", ""}}).empty());
  EXPECT_EQ(validate_tool_arguments(research, Json{{"question", ""}}),
            (std::vector<std::string>{R"(/question: "" is shorter than 1 character)"}));
  // An empty object gives one message for each missing property, in the order of the required
  // list.
  EXPECT_EQ(validate_tool_arguments(job_dispatch_schema(JobKind::pdf), Json::object()),
            (std::vector<std::string>{R"("path" is a required property)", R"("question" is a required property)"}));
  // Here both properties are present but empty, so the complaint is about length and carries the
  // property's path.
  EXPECT_EQ(validate_tool_arguments(job_dispatch_schema(JobKind::demo), Json{{"title", ""}, {"brief", ""}}),
            (std::vector<std::string>{R"(/title: "" is shorter than 1 character)",
                                      R"(/brief: "" is shorter than 1 character)"}));
  EXPECT_EQ(validate_tool_arguments(job_dispatch_schema(JobKind::visual), Json{{"brief", ""}}),
            (std::vector<std::string>{R"(/brief: "" is shorter than 1 character)"}));
}

TEST(JobDispatchTool, IdentityDescriptionAndGuard) {
  // One io_context serves all four passes of the loop, which is why it is restarted before each
  // run.
  boost::asio::io_context io;
  for (JobKind kind : {JobKind::research, JobKind::demo, JobKind::visual, JobKind::pdf}) {
    JobDispatchTool tool(kind);
    EXPECT_EQ(tool.name(), job_kind_name(kind));
    // Name and kind must convert both ways, since a call arrives with the tool's name and the kind
    // is looked up from it.
    EXPECT_EQ(job_kind_from_name(tool.name()), kind);
    EXPECT_EQ(tool.kind(), corvanel::tools::ToolKind::job_dispatch);
    EXPECT_FALSE(tool.flag());
    EXPECT_EQ(tool.timeout(), std::chrono::seconds(30));
    EXPECT_EQ(tool.input_schema(), job_dispatch_schema(kind));
    const std::string description = tool.description();
    // Fatal, because the index computed next assumes that the description ends with the common
    // note.
    ASSERT_TRUE(description.ends_with(job_dispatch_note)) << tool.name();
    // The kind's paragraph ends with a space and runs straight into the common one.
    EXPECT_EQ(description[description.size() - job_dispatch_note.size() - 1], ' ') << tool.name();

    // Even valid arguments only reach the guard.
    auto call = boost::asio::co_spawn(io, tool.call(Json{{"question", "q"}, {"brief", "b"}}, base::CancelSignal()),
                                      boost::asio::use_future);
    // run() leaves the context stopped once it is out of work. Without the restart, the second
    // pass would return from run() at once and call.get() would wait forever for a coroutine that
    // nobody drives.
    io.restart();
    io.run();
    corvanel::tools::ToolOutput output = corvanel::tools::tool_result_output(call.get());
    EXPECT_TRUE(output.is_error);
    EXPECT_TRUE(output.details.is_null());
    ASSERT_EQ(output.content.size(), 1u);
    EXPECT_EQ(std::get<corvanel::tools::TextContent>(output.content[0]).text,
              "Internal wiring error: job-dispatch tools are executed by the turn orchestrator, not the registry guard.");
  }
  // Kind names are matched with their letter case, so a capital letter gives no kind.
  EXPECT_FALSE(job_kind_from_name("Research"));
  EXPECT_TRUE(JobDispatchTool(JobKind::research).description().find("Never for offloading reasoning or math.") !=
              std::string::npos);
  // The expected opening runs past the pdf paragraph into the first words of the common note, so
  // it covers the join between the two.
  EXPECT_TRUE(JobDispatchTool(JobKind::pdf).description().starts_with(
      "Dispatch a background reader over a PDF the learner attached to this session: it triages the document, "
      "extracts and visually reads the relevant pages, and returns a brief WITH PAGE CITATIONS. `path` is the PDF's "
      "path in the attachment list (e.g. `att_…/notes.pdf`); nothing outside the learner's attachments can be "
      "opened. This call resolves immediately"));
}

// One row: a mode, a single value given to the four job switches, and the tool names expected in
// registration order.
struct AvailabilityCase {
  tools::TurnMode mode;
  bool switches_on;
  std::vector<std::string> tools;
};

TEST(JobAvailability, FollowsTheModeAndTheSwitches) {
  using tools::TurnMode;
  // Probe and teach turns lose every job tool when the switches are off, and probe never has the
  // demo. Practice turns keep research and pdf in both rows, so there the switches make no
  // difference.
  const AvailabilityCase cases[] = {
      {TurnMode::probe, true, {"research", "visual", "pdf"}},
      {TurnMode::probe, false, {}},
      {TurnMode::teach, true, {"research", "demo", "visual", "pdf"}},
      {TurnMode::teach, false, {}},
      {TurnMode::practice, true, {"research", "pdf"}},
      {TurnMode::practice, false, {"research", "pdf"}},
  };
  for (const AvailabilityCase& c : cases) {
    store::settings::SettingsView settings = store::settings::default_settings();
    // The first four values are the job switches and follow the row; the last two stay fixed.
    settings.agent_tools = {c.switches_on, c.switches_on, c.switches_on, c.switches_on, true, false};
    const prompts::JobFlags available = job_availability(c.mode, settings);
    corvanel::tools::ToolRegistry registry;
    register_job_tools(registry, available);
    EXPECT_EQ(corvanel::tools::tool_names(registry), c.tools)
        << static_cast<int>(c.mode) << " switches " << c.switches_on;
    // The four flags are added as integers, so teach with switches on gives 4 for four names. This
    // catches a flag that is set but leads to no registered tool.
    EXPECT_EQ(available.research + available.demo + available.visual + available.pdf, static_cast<int>(c.tools.size()));
  }
  // One switch alone.
  store::settings::SettingsView settings = store::settings::default_settings();
  // Turning off two switches shows that each acts on its own kind: of the four teach tools, demo
  // and pdf remain, still in order.
  settings.agent_tools.research = false;
  settings.agent_tools.visual = false;
  corvanel::tools::ToolRegistry registry;
  register_job_tools(registry, job_availability(tools::TurnMode::teach, settings));
  EXPECT_EQ(corvanel::tools::tool_names(registry), (std::vector<std::string>{"demo", "pdf"}));
}

}  // namespace
}  // namespace corvanel::agents::jobs
