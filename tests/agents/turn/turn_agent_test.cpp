/*
 * Checks what build_turn_agent makes of a session record, the settings, the wired services and the
 * model: the turn's mode, its ordered tool registry, the state those tools share and the system
 * prompt. Small helpers build records whose messages and kind decide the mode. Expected prompts
 * are put together from the prompt builders and then passed through as_sent, which drops the
 * sentences about tools the turn lacks. A table covers the combinations, later tests take single
 * rules, and two sweeps near the end hold prompts and schemas against the registries.
 */
#include "agents/turn/turn_agent.h"

#include "agents/citations/citation_style.h"
#include "agents/prompts/explain_passage.h"
#include "agents/prompts/kinds/practice.h"
#include "agents/prompts/kinds/probing.h"
#include "agents/prompts/kinds/teaching.h"
#include "agents/prompts/tool_mentions.h"
#include "agents/jobs/dispatch_job.h"
#include "agents/jobs/figure_tools.h"
#include "agents/tools/graphmap/map_tools.h"
#include "agents/tools/pdf_reader.h"
#include "agents/steer/prompt_rendering.h"
#include "agents/tools/practice.h"
#include "store/settings/attachment_prompt.h"
#include "support/transcripts.h"
#include "tools/http/tool_client.h"
#include "tools/openstax/default_book.h"
#include "tools/openstax/reader.h"
#include "tools/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

namespace corvanel::agents::turn {
namespace {

using corvanel::testing::assistant;
using corvanel::testing::session_with;
using corvanel::testing::tool_call;
using corvanel::testing::tool_result;
using corvanel::testing::user;
using prompts::JobFlags;
using prompts::SubjectContext;
using store::learning::RubricFamily;
using store::session::ModelRef;
using store::session::SessionRecord;
using store::settings::SettingsView;

// A knowledge map that holds nothing: the assembly only hands it on.
class EmptyMap final : public graphmap::GraphMap {
 public:
  graphmap::MapResult<std::vector<graphmap::MapSession>> birth_sessions() const override { return {}; }
  graphmap::MapResult<std::optional<std::vector<graphmap::MapProposition>>> session_propositions(
      std::string_view) const override {
    return std::nullopt;
  }
  graphmap::MapResult<std::vector<graphmap::MapProposition>> find_propositions(std::string_view) const override {
    return {};
  }
};

// An assistant message that calls probe_done and the tool result that answers it, tied by the call
// id d0. A session without this pair stays in probe mode unless its kind is practice; with it the
// same session is expected in teach.
std::vector<Json> concluded_probe() {
  return {assistant("a0", {tool_call("d0", "probe_done")}), tool_result("r0", "d0", "probe_done")};
}

// n probe questions, each answered.
std::vector<Json> posed(int n) {
  // posed(3) yields six messages, a1, r1, a2, r2, a3, r3, whose calls are q1 to q3. The question
  // budget is counted from them, so n sets how much of it is left.
  std::vector<Json> messages;
  for (int i = 1; i <= n; ++i) {
    const std::string k = std::to_string(i);
    messages.push_back(assistant("a" + k, {tool_call("q" + k, "probe")}));
    messages.push_back(tool_result("r" + k, "q" + k, "probe"));
  }
  return messages;
}

SessionRecord session(std::vector<Json> messages, std::optional<std::string> kind = std::nullopt) {
  SessionRecord record = session_with(std::move(messages), std::move(kind));
  record.id = "chat_1";
  return record;
}

SessionRecord with_subject(SessionRecord record, std::string discipline,
                           store::SubjectKind kind = store::SubjectKind::course) {
  record.subject = store::SessionSubject{.discipline = std::move(discipline), .book = std::nullopt, .kind = kind};
  return record;
}

// This record is what makes a session a review; the kind stays as the caller gave it. The two node
// ids come back as the items of the review section.
SessionRecord with_review(SessionRecord record) {
  record.review = store::review::ExamSitting{.node_ids = {"n1", "n2"}, .exam_id = std::nullopt, .started_at = "t", .results = {}};
  return record;
}

// Probe and teach lose their job tools with these settings, while practice still gets research and
// pdf. A practice test that uses them therefore expects kPracticeJobs.
SettingsView jobs_off() {
  SettingsView settings = store::settings::default_settings();
  settings.agent_tools.research = settings.agent_tools.demo = settings.agent_tools.visual =
      settings.agent_tools.pdf = false;
  return settings;
}

// With this switch on, recall is expected in place of probe and explain in place of quiz; practice
// keeps its tools.
SettingsView explain_on() {
  SettingsView settings = store::settings::default_settings();
  settings.agent_tools.explain = true;
  return settings;
}

// Starts no job: the assembly only needs to know that jobs can be dispatched.
class IdleDispatcher final : public jobs::JobDispatcher {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> dispatch(std::string, std::string, std::string,
                                                                           Json) const override {
    co_return std::unexpected(std::string("idle"));
  }
};

// Takes the services by value, so a test can wire other parts first and have the dispatcher added.
// The job switches alone bring no job tool.
TurnToolServices with_jobs(TurnToolServices services = {}) {
  services.job_dispatcher = std::make_shared<IdleDispatcher>();
  return services;
}

// The prompt as the turn sends it: without the sentences that name a tool the turn lacks.
std::string as_sent(const std::string& prompt, const std::vector<std::string>& tools) {
  // The first list tells the filter which names are tools at all, the second which of them this
  // turn has.
  return prompts::without_unregistered_tool_sentences(prompt, turn_tool_names(), tools);
}
// Takes the list from the built agent, for tests that check the tools in another way. The table
// uses the other overload with its own list, so a wrong registry cannot bend the expected prompt
// with it.
std::string as_sent(const std::string& prompt, const TurnAgent& agent) {
  return as_sent(prompt, corvanel::tools::tool_names(agent.tools));
}

// Counts as Claude by the model id, here in capitals and behind a vendor prefix, since the
// provider does not say so. Turns with this model are expected to carry send_to_user and the
// delivery section.
const ModelRef kClaude{"openai-compatible", "Vendor/CLAUDE-sonnet"};
const ModelRef kOther{"openai", "gpt-5"};

// These three sets are what each mode offers when the switches are on and a dispatcher is wired:
// probe has no demo, practice neither demo nor visual.
const JobFlags kProbeJobs{.research = true, .visual = true, .pdf = true};
const JobFlags kAllJobs{.research = true, .demo = true, .visual = true, .pdf = true};
const JobFlags kPracticeJobs{.research = true, .pdf = true};

// The review section as the turn builds it, with the transcript renderings of the steer module.
std::optional<std::pair<std::string, bool>> review_section(const SessionRecord& record,
                                                           const prompts::ReviewItemResolver& resolver) {
  // The pair is the section's text and a flag that is true when the items all come from general
  // learning; the flag then selects the general practice style.
  return prompts::review_section_for_turn(
      record, resolver, {.items_from_ids = steer::review_items_from_ids, .outcome_lines = steer::review_outcome_lines});
}

// Needs at least one section, since front() on an empty vector is undefined. The separator goes
// between sections and not after the last, so three sections get two.
std::string joined(std::vector<std::string> sections) {
  std::string text = sections.front();
  for (std::size_t i = 1; i < sections.size(); ++i) text += std::string(prompts::kSectionSeparator) + sections[i];
  return text;
}

// What the discipline biology is expected to resolve to. Outside a review, group 0 goes with the
// problem solving rubric, and groups 1 and 2 with argument.
SubjectContext science_context() {
  return {.label = "Biology", .book = std::nullopt, .general = false, .group = 0};
}

// One row of the table: session, settings, model and graph are the input, the rest is what the
// agent must show. A field that a row leaves out is still checked with its default, so a teach row
// without a budget asserts that there is no limit.
struct Case {
  const char* name = "";
  SessionRecord session{};
  SettingsView settings = store::settings::default_settings();
  std::optional<ModelRef> model{};
  // Wires an EmptyMap into the services. That alone does not bring the map tools: both graph
  // settings must be on and the mode must not be teach.
  bool graph = false;
  TurnMode mode = TurnMode::probe;
  // Compared as a whole, so order counts: the mode's own tools, then jobs, then the map tools, and
  // send_to_user at the end.
  std::vector<std::string> tools{};
  JobFlags jobs{};
  RubricFamily rubric = RubricFamily::problem_solving;
  std::optional<std::uint64_t> budget{};  // none: no limit
  std::string prompt{};                   // built with the prompt builders
};

std::vector<Case> cases() {
  const std::string probing = prompts::build_probing_prompt(kProbeJobs, std::nullopt);
  const std::string conclude(conclude_now_section());
  const std::string deliver(delivering_prose_section());
  const std::string review = review_section(with_review(session({})), {})->first;
  std::vector<Case> table;
  table.push_back({.name = "probe with the defaults",
                   .session = session({}),
                   .mode = TurnMode::probe,
                   .tools = {"probe", "ask_user_question", "probe_done", "research", "visual", "pdf"},
                   .jobs = kProbeJobs,
                   .rubric = RubricFamily::problem_solving,
                   .budget = 5,
                   .prompt = probing});
  // The kind teach does not skip the probe: with no probe_done in the messages the mode is still
  // probe. Explain puts recall where probe stood, and the delivery tool comes after the map tools.
  table.push_back({.name = "probe with explain on, the map and a Claude model",
                   .session = session({}, "teach"),
                   .settings = explain_on(),
                   .model = kClaude,
                   .graph = true,
                   .mode = TurnMode::probe,
                   .tools = {"recall", "ask_user_question", "probe_done", "research", "visual", "pdf",
                             "list_sessions", "list_propositions", "send_to_user"},
                   .jobs = kProbeJobs,
                   .rubric = RubricFamily::problem_solving,
                   .budget = 5,
                   .prompt = joined({probing, deliver})});
  {
    SettingsView settings = jobs_off();
    settings.graph_tools_enabled = false;
    table.push_back({.name = "probe with every job and the map tools off",
                     .session = session({}, "homework"),
                     .settings = settings,
                     .model = kOther,
                     .graph = true,
                     .mode = TurnMode::probe,
                     .tools = {"probe", "ask_user_question", "probe_done"},
                     .jobs = {},
                     .rubric = RubricFamily::problem_solving,
                     .budget = 5,
                     .prompt = prompts::build_probing_prompt({}, std::nullopt)});
  }
  {
    SettingsView settings = store::settings::default_settings();
    settings.graph_enabled = false;
    // Three of five questions are posed, which leaves 2, so the prompt has no conclude section
    // yet. The map is wired, but with the graph off its tools stay out.
    table.push_back({.name = "probe of a science course with three posed and the graph off",
                     .session = with_subject(session(posed(3)), "biology"),
                     .settings = settings,
                     .graph = true,
                     .mode = TurnMode::probe,
                     .tools = {"probe", "ask_user_question", "probe_done", "research", "visual", "pdf"},
                     .jobs = kProbeJobs,
                     .rubric = RubricFamily::problem_solving,
                     .budget = 2,
                     .prompt = prompts::build_probing_prompt(kProbeJobs, science_context())});
  }
  table.push_back({.name = "probe of a course whose budget is spent",
                   .session = with_subject(session(posed(5)), "biology"),
                   .mode = TurnMode::probe,
                   .tools = {"probe", "ask_user_question", "probe_done", "research", "visual", "pdf"},
                   .jobs = kProbeJobs,
                   .rubric = RubricFamily::problem_solving,
                   .budget = 0,
                   .prompt = joined({prompts::build_probing_prompt(kProbeJobs, science_context()), conclude})});
  // The budget is unsigned, so 5 - 7 has to stop at 0 instead of wrapping to a huge number. The
  // row also fixes the order of the added sections: conclude first, then delivery.
  table.push_back({.name = "probe past its budget stays at zero",
                   .session = with_subject(session(posed(7)), "biology"),
                   .model = kClaude,
                   .mode = TurnMode::probe,
                   .tools = {"probe", "ask_user_question", "probe_done", "research", "visual", "pdf", "send_to_user"},
                   .jobs = kProbeJobs,
                   .rubric = RubricFamily::problem_solving,
                   .budget = 0,
                   .prompt = joined({prompts::build_probing_prompt(kProbeJobs, science_context()), conclude, deliver})});
  {
    // A general subject gets 4 questions, not 5: four posed leave 0 and bring the conclude
    // section, where a course would still have 1. Group 3 goes with the explanation rubric.
    const SubjectContext general{.label = "Other", .book = std::nullopt, .general = true, .group = 3};
    table.push_back({.name = "probe of a general subject spends four",
                     .session = with_subject(session(posed(4)), "other", store::SubjectKind::general),
                     .mode = TurnMode::probe,
                     .tools = {"probe", "ask_user_question", "probe_done", "research", "visual", "pdf"},
                     .jobs = kProbeJobs,
                     .rubric = RubricFamily::explanation,
                     .budget = 0,
                     .prompt = joined({prompts::build_probing_prompt(kProbeJobs, general), conclude})});
  }
  // The map is wired and the graph settings are at their defaults, yet teach gets no map tools.
  // The model counts as Claude by its provider, as the id sonnet would not tell.
  table.push_back({.name = "teach never lists the map",
                   .session = session(concluded_probe()),
                   .model = ModelRef{"anthropic-api", "sonnet"},
                   .graph = true,
                   .mode = TurnMode::teach,
                   .tools = {"quiz", "ask_user_question", "plan_init", "open_response", "grade_response", "research",
                             "demo", "visual", "pdf", "send_to_user"},
                   .jobs = kAllJobs,
                   .rubric = RubricFamily::problem_solving,
                   .prompt = joined({prompts::build_teaching_prompt(kAllJobs, std::nullopt), deliver})});
  {
    const SubjectContext history{.label = "History", .book = std::nullopt, .general = false, .group = 1};
    table.push_back({.name = "teach a humanities course with explain on",
                     .session = with_subject(session(concluded_probe(), "teach"), "history"),
                     .settings = explain_on(),
                     .model = kOther,
                     .mode = TurnMode::teach,
                     .tools = {"explain", "ask_user_question", "plan_init", "open_response", "grade_response",
                               "research", "demo", "visual", "pdf"},
                     .jobs = kAllJobs,
                     .rubric = RubricFamily::argument,
                     .prompt = prompts::build_teaching_prompt(kAllJobs, history)});
  }
  // The kind practice leads straight to practice mode without a concluded probe. Research and pdf
  // stay although the settings switch them off, and the map tools are offered again.
  table.push_back({.name = "practice before any probe, jobs switched off",
                   .session = session({}, "practice"),
                   .settings = jobs_off(),
                   .graph = true,
                   .mode = TurnMode::practice,
                   .tools = {"problem", "conclude", "open_response", "grade_response", "research", "pdf",
                             "list_sessions", "list_propositions"},
                   .jobs = kPracticeJobs,
                   .rubric = RubricFamily::problem_solving,
                   .prompt = prompts::build_practice_prompt(kPracticeJobs, std::nullopt, prompts::PracticeStyle::course)});
  {
    // Group 2 leads to the argument rubric and to the argument style of the prompt. The explain
    // switch is on but changes nothing in practice.
    const SubjectContext law{.label = "Law", .book = std::nullopt, .general = false, .group = 2};
    table.push_back({.name = "practice in the social sciences argues",
                     .session = with_subject(session(concluded_probe(), "practice"), "law"),
                     .settings = explain_on(),
                     .mode = TurnMode::practice,
                     .tools = {"problem", "conclude", "open_response", "grade_response", "research", "pdf"},
                     .jobs = kPracticeJobs,
                     .rubric = RubricFamily::argument,
                     .prompt = prompts::build_practice_prompt(kPracticeJobs, law, prompts::PracticeStyle::argument)});
  }
  // A review brings the argument rubric even for a science subject, while the prompt keeps the
  // course style. The review section comes last, after the delivery section.
  table.push_back({.name = "a review session of a science subject",
                   .session = with_review(with_subject(session({}, "practice"), "physics")),
                   .model = ModelRef{"claude-cli", "opus"},
                   .mode = TurnMode::practice,
                   .tools = {"problem", "conclude", "open_response", "grade_response", "research", "pdf", "send_to_user"},
                   .jobs = kPracticeJobs,
                   .rubric = RubricFamily::argument,
                   .prompt = joined({prompts::build_practice_prompt(
                                         kPracticeJobs, SubjectContext{.label = "Physics", .book = std::nullopt, .general = false, .group = 0},
                                         prompts::PracticeStyle::course),
                                     deliver, review})});
  return table;
}

std::vector<std::string> flags_of(const TurnAgent& agent) {
  std::vector<std::string> flags;
  if (agent.research_available) flags.emplace_back("research");
  if (agent.demo_available) flags.emplace_back("demo");
  if (agent.visual_available) flags.emplace_back("visual");
  if (agent.pdf_available) flags.emplace_back("pdf");
  return flags;
}

std::vector<std::string> flags_of(const JobFlags& jobs) {
  std::vector<std::string> flags;
  // Each kind comes wrapped in one character on either side, which substr cuts off: a wrapped
  // research is 10 characters long, so substr(1, 8) leaves the bare name. The order must match the
  // other overload, because the two results are compared as vectors.
  for (auto kind : prompts::dispatchable_job_kinds(jobs)) flags.emplace_back(kind.substr(1, kind.size() - 2));
  return flags;
}

TEST(TurnAgent, AssemblesToolsContextAndPromptByModeAndSettings) {
  for (const Case& c : cases()) {
    // A dispatcher is wired for each row, so that mode and switches decide about the jobs. Neither
    // a reader nor an attachments folder is set, which is why the expected lists hold no book or
    // file tools.
    TurnToolServices services = with_jobs();
    if (c.graph) services.graph_map = std::make_shared<EmptyMap>();
    const TurnAgent agent = build_turn_agent(c.session, c.settings, services, c.model, true);

    EXPECT_EQ(agent.mode, c.mode) << c.name;
    EXPECT_EQ(corvanel::tools::tool_names(agent.tools), c.tools) << c.name;
    EXPECT_EQ(flags_of(agent), flags_of(c.jobs)) << c.name;
    ASSERT_TRUE(agent.tool_context) << c.name;
    agent.tool_context->with_state([&](const plan::TurnToolState& state) {
      EXPECT_EQ(store::learning::rubric_family_from_byte(state.rubric_family), c.rubric) << c.name;
      // Compares two optionals: a row without a budget matches a state without a limit, and a
      // spent budget of 0 is not the same as none.
      EXPECT_EQ(state.question_budget, c.budget) << c.name;
    });
    EXPECT_EQ(agent.system_prompt, as_sent(c.prompt, c.tools)) << c.name;
    EXPECT_EQ(agent.system_prompt.find("# Background jobs") != std::string::npos, c.jobs.any()) << c.name;
  }
}

TEST(TurnAgent, ToolsOfOneTurnShareItsContext) {
  SessionRecord record = session({}, "practice");
  // The tree saved in the record has to arrive in the shared context as the plan; its version 3 is
  // the mark to recognise it by.
  record.tree = Json{{"nodes", Json::array({{{"id", "n1"}, {"title", "One"}}})}, {"edges", Json::array()}, {"version", 3}};
  const TurnAgent agent = build_turn_agent(record, store::settings::default_settings(), {}, std::nullopt, false);
  ASSERT_TRUE(agent.tool_context->snapshot_plan());
  EXPECT_EQ(agent.tool_context->snapshot_plan()->version, 3u);

  // `problem` and `conclude` act on the one context the turn reads between steps.
  auto problem = corvanel::tools::find_tool(agent.tools, "problem");
  ASSERT_TRUE(problem);
  // A dynamic_cast to a reference throws std::bad_cast when another class is registered under this
  // name, so the test fails here and does not go on with the wrong tool.
  const auto& pose = dynamic_cast<const agents::tools::ProblemTool&>(**problem);
  ASSERT_FALSE(pose.answer({{"statement", "Show it."}, {"modelSolution", "Like so."}}).is_error);
  EXPECT_TRUE(agent.tool_context->with_state([](const auto& state) { return state.practice_problem_active; }));
}

// Concludes an open problem with a grade: the details carry the grade only in a review session.
bool conclude_carries_grade(const SessionRecord& record) {
  const TurnAgent agent = build_turn_agent(record, store::settings::default_settings(), {}, std::nullopt, false);
  // Opens the problem by hand in the shared state instead of calling the problem tool first. This
  // has to come before answer, so that there is a problem to conclude.
  agent.tool_context->update([](plan::TurnToolState& state) { state.practice_problem_active = true; });
  auto tool = corvanel::tools::find_tool(agent.tools, "conclude");
  const auto& conclude = dynamic_cast<const agents::tools::ConcludeTool&>(**tool);
  const auto reply = conclude.answer({{"verdict", "Right."}, {"grade", "good"}});
  EXPECT_FALSE(reply.is_error);
  return reply.details.contains("grade");
}

TEST(TurnAgent, ConcludeKnowsAReviewSession) {
  EXPECT_TRUE(conclude_carries_grade(with_review(session({}, "practice"))));
  EXPECT_FALSE(conclude_carries_grade(session({}, "practice")));
}

TEST(TurnAgent, ReviewSectionTakesTheResolver) {
  const SessionRecord record = with_review(session({}, "practice"));
  const auto settings = store::settings::default_settings();
  // Without a resolver the id doubles as the item's name, hence the text [n1] n1, and the flag is
  // false. That is why the first agent is expected to keep the course style.
  const auto from_ids = review_section(record, {});
  ASSERT_TRUE(from_ids && !from_ids->second);
  EXPECT_NE(from_ids->first.find("[n1] n1"), std::string::npos);
  const TurnAgent plain = build_turn_agent(record, settings, with_jobs(), std::nullopt, false);
  EXPECT_EQ(plain.system_prompt,
            as_sent(joined({prompts::build_practice_prompt(kPracticeJobs, std::nullopt, prompts::PracticeStyle::course),
                            from_ids->first}),
                    plain));

  // All items from general learning: the section says so and the practice prompt turns general.
  TurnToolServices services = with_jobs();
  services.review_item_resolver = [](const std::vector<std::string>& ids) {
    std::vector<prompts::ReviewPromptItem> items;
    for (const auto& id : ids) items.push_back({.id = id, .name = "Name " + id, .general_learning = true});
    return items;
  };
  // Uses the same resolver as the agent below, since the names it returns may end up in the
  // section's text and the two prompts must match exactly.
  const auto resolved = review_section(record, services.review_item_resolver);
  ASSERT_TRUE(resolved && resolved->second);
  const TurnAgent general = build_turn_agent(record, settings, services, std::nullopt, false);
  EXPECT_EQ(general.system_prompt,
            as_sent(joined({prompts::build_practice_prompt(kPracticeJobs, std::nullopt, prompts::PracticeStyle::general),
                            resolved->first}),
                    general));
}

TEST(TurnAgent, AttachmentBlockAndExplainRequestCloseThePrompt) {
  store::attachments::AttachmentRecord notes;
  notes.id = "att_1";
  notes.name = "notes.txt";
  notes.mime = "text/plain";
  notes.sent = true;
  notes.path = "att_1/notes.txt";

  Json request = user("u1", "What does this mean?");
  // The request travels in the message itself: the intent marks it, and the quote's text and
  // context come back as passage and surrounding in the expected section.
  request["intent"] = "explain";
  request["quote"] = Json{{"messageId", "a0"}, {"text", "the passage"}, {"context", "around it"}};

  const auto settings = jobs_off();
  for (TurnMode mode : {TurnMode::probe, TurnMode::teach, TurnMode::practice}) {
    // Probe needs messages without probe_done. The other two modes get a concluded probe before
    // the request, and the kind then tells practice from teach. The request is pushed last,
    // because the latest message is the one that counts.
    std::vector<Json> messages = mode == TurnMode::probe ? std::vector<Json>{} : concluded_probe();
    messages.push_back(request);
    SessionRecord record = session(messages, mode == TurnMode::practice ? std::optional<std::string>("practice")
                                                                        : std::nullopt);
    record.id = "not/a.safe-id";  // the block does not depend on the attachment tools
    record.attachments.items.push_back(notes);

    const TurnAgent agent = build_turn_agent(record, settings, with_jobs(), kClaude, false);
    ASSERT_EQ(agent.mode, mode);
    const JobFlags jobs = mode == TurnMode::practice ? kPracticeJobs : JobFlags{};
    const auto block = store::settings::attachments_prompt_section(record.attachments.items, jobs.pdf);
    ASSERT_TRUE(block);
    std::string expected;
    switch (mode) {
      // Probe takes no explain section. The request is in its messages too, but the prompt ends
      // with the attachment block.
      case TurnMode::probe:
        expected = joined({prompts::build_probing_prompt(jobs, std::nullopt), std::string(delivering_prose_section()), *block});
        break;
      case TurnMode::teach:
        // The explain section is appended to the finished text, so it stands after the attachment
        // block. Its flag is false for teach and true for practice.
        expected = prompts::append_explain_passage(
            joined({prompts::build_teaching_prompt(jobs, std::nullopt), std::string(delivering_prose_section()), *block}),
            false, {.passage = "the passage", .surrounding = "around it"});
        break;
      case TurnMode::practice:
        expected = prompts::append_explain_passage(
            joined({prompts::build_practice_prompt(jobs, std::nullopt, prompts::PracticeStyle::course),
                    std::string(delivering_prose_section()), *block}),
            true, {.passage = "the passage", .surrounding = "around it"});
        break;
    }
    EXPECT_EQ(agent.system_prompt, as_sent(expected, agent)) << static_cast<int>(mode);
    // The services set no attachments_root, and the id does not suit a file name either, so no
    // file tool is registered. Sentences of the attachment block that name one are dropped from
    // the expected prompt by as_sent.
    for (const char* name : {"read", "ls", "find", "grep"}) EXPECT_FALSE(corvanel::tools::find_tool(agent.tools, name));
  }
}

TEST(TurnAgent, DeliveryToolFollowsTheModel) {
  struct ModelCase {
    std::optional<ModelRef> model;
    bool delivers;
  };
  // A model counts as Claude by an exact provider id or by claude within its own id, in capitals
  // or not. So anthropic/Claude-3.5 passes under openrouter, while Anthropic-API with the id
  // sonnet meets neither rule.
  const std::vector<ModelCase> models{
      {std::nullopt, false},
      {ModelRef{"anthropic-api", "any"}, true},
      {ModelRef{"claude-cli", "opus"}, true},
      {ModelRef{"openrouter", "anthropic/Claude-3.5"}, true},
      {ModelRef{"openai", "gpt-5"}, false},
      {ModelRef{"Anthropic-API", "sonnet"}, false},  // provider ids are exact
  };
  for (const auto& m : models) {
    const TurnAgent agent =
        build_turn_agent(session({}), store::settings::default_settings(), {}, m.model, false);
    // The delivery tool is registered last, so looking at back() is enough. This needs a registry
    // that is not empty, which the probe's own tools provide.
    EXPECT_EQ(agent.tools.tools.back()->name() == "send_to_user", m.delivers) << (m.model ? m.model->id : "none");
    EXPECT_EQ(agent.system_prompt.find("# Delivering prose") != std::string::npos, m.delivers);
    if (m.model) {
      EXPECT_EQ(is_claude_model(*m.model), m.delivers);
    }
  }
}

TEST(TurnAgent, TurnAddendaAreSections) {
  EXPECT_TRUE(conclude_now_section().starts_with("# Conclude now\n\n"));
  EXPECT_NE(conclude_now_section().find("`probe_done`"), std::string_view::npos);
  EXPECT_TRUE(delivering_prose_section().starts_with("# Delivering prose\n\n"));
  EXPECT_NE(delivering_prose_section().find("`send_to_user`"), std::string_view::npos);
  // A newline at the end would add to the separator when another section follows, as the
  // attachment block and the review section do.
  EXPECT_FALSE(delivering_prose_section().ends_with("\n"));
}

TEST(TurnAgent, CitationStyleFromTheSettings) {
  using corvanel::tools::citation::CitationStyle;
  SettingsView settings = store::settings::default_settings();
  // The names match in lower case, and text that is not recognised becomes apa. MLA shows this: it
  // turns into apa and not mla.
  const std::vector<std::pair<std::string, CitationStyle>> styles{
      {"apa", CitationStyle::apa}, {"mla", CitationStyle::mla}, {"chicago", CitationStyle::chicago},
      {"APA", CitationStyle::apa}, {"MLA", CitationStyle::apa}, {"", CitationStyle::apa}};
  for (const auto& [text, style] : styles) {
    settings.citation_style = text;
    EXPECT_EQ(citations::citation_style_or_default(settings), style) << text;
  }
}

TEST(TurnAgent, CitationsComeFromTheSessionInTheLearnersStyle) {
  // A citation is drawn from the source in the details of an openstax_read result, so the session
  // holds the call and its answer under the same id c1.
  Json read = tool_result("r1", "c1", "openstax_read",
                          Json{{"source", {{"title", "Biology 2e"}, {"url", "https://openstax.org/books/biology-2e"}}}});
  SessionRecord record = session({assistant("a1", {tool_call("c1", "openstax_read")}), read});
  SettingsView settings = store::settings::default_settings();
  settings.citation_style = "mla";
  const TurnAgent agent = build_turn_agent(record, settings, {}, std::nullopt, false);
  // Built directly with mla, so the comparison below shows whether the style from the settings
  // reached the agent's own citations.
  const auto expected = citations::build_citation_entries(record, corvanel::tools::citation::CitationStyle::mla);
  // One entry is required before the comparison. With two empty lists the loop below would compare
  // nothing and the test would pass.
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_EQ(agent.citations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(agent.citations[i].citation, expected[i].citation);
}

TEST(TurnAgent, JobToolsNeedADispatcher) {
  // Every job switch on (the defaults): without a dispatcher no job tool exists in any mode, and
  // nothing of the prompt speaks of one.
  for (const auto& record : {session({}), session(concluded_probe()), session({}, "practice")}) {
    // The empty services leave out the dispatcher. Practice belongs in this list because it
    // ignores the job switches, and it too must end up without a job tool.
    const TurnAgent agent = build_turn_agent(record, store::settings::default_settings(), {}, kClaude, true);
    EXPECT_TRUE(flags_of(agent).empty()) << static_cast<int>(agent.mode);
    for (const char* kind : {"research", "demo", "visual", "pdf"}) {
      EXPECT_FALSE(corvanel::tools::find_tool(agent.tools, kind)) << kind;
      // Searches with the backquotes, since a bare word such as research or visual can also stand
      // in an ordinary sentence.
      EXPECT_EQ(agent.system_prompt.find(std::string("`") + kind + "`"), std::string::npos) << kind;
    }
    EXPECT_EQ(agent.system_prompt.find("# Background jobs"), std::string::npos);
  }
  // With one, the switches decide again and the jobs' sentences are back.
  const TurnAgent teach = build_turn_agent(session(concluded_probe()), store::settings::default_settings(),
                                           with_jobs(), std::nullopt, true);
  EXPECT_EQ(flags_of(teach), (std::vector<std::string>{"research", "demo", "visual", "pdf"}));
  EXPECT_NE(teach.system_prompt.find("# Background jobs"), std::string::npos);
}

// Every name the model may call a tool by, as the tool table of the assembly lists them.
const std::vector<std::string> kEveryTurnToolName{
    "probe", "quiz", "recall", "explain", "ask_user_question", "probe_done", "plan_init", "problem", "conclude",
    "open_response", "grade_response", "read", "ls", "find", "grep", "research", "demo", "visual", "pdf",
    "openstax_books", "openstax_toc", "openstax_read", "list_sessions", "list_propositions", "send_to_user"};

// The tool names the prompt writes in backquotes.
std::vector<std::string> tools_named_in(std::string_view prompt) {
  std::vector<std::string> named;
  // The scan goes from pair to pair, and at stays one past the last closing backquote. If read and
  // notes.txt stand in backquotes, those are the two spans, and only read is kept. An opening
  // backquote without a partner ends the scan with the names found so far.
  std::size_t at = 0;
  while (true) {
    const auto open = prompt.find('`', at);
    if (open == std::string_view::npos) break;
    const auto close = prompt.find('`', open + 1);
    if (close == std::string_view::npos) break;
    const std::string span(prompt.substr(open + 1, close - open - 1));
    // The span as a whole must equal a tool name, so other code words in the prompt are passed
    // over. A name that occurs twice is listed twice, which changes nothing for the check.
    if (std::ranges::find(kEveryTurnToolName, span) != kEveryTurnToolName.end()) named.push_back(span);
    at = close + 1;
  }
  return named;
}

// A reader that is never asked: the assembly only hands it to the book tools.
std::shared_ptr<const corvanel::tools::openstax::OpenStaxReader> idle_openstax_reader() {
  // The HTTP client is given an error text in place of a working client, so the reader has nothing
  // to send a request with.
  return std::make_shared<corvanel::tools::openstax::OpenStaxReader>(
      corvanel::tools::openstax::OpenStaxBases::defaults(), std::nullopt,
      corvanel::tools::http::ToolHttpClient(std::string("no client in this test")));
}

TEST(TurnAgent, BookToolsInProbeAndTeachWithTheReader) {
  TurnToolServices services;
  services.openstax_reader = idle_openstax_reader();
  const std::vector<std::string> books{"openstax_books", "openstax_toc", "openstax_read"};
  auto names = [&](const SessionRecord& record, const TurnToolServices& with) {
    return corvanel::tools::tool_names(build_turn_agent(record, jobs_off(), with, std::nullopt, true).tools);
  };
  const auto probe = names(session({}), services);
  // With no map and no Claude model wired, nothing follows the book tools, so they must be the
  // last three names. The subtraction needs a list of at least three.
  EXPECT_EQ(std::vector<std::string>(probe.end() - 3, probe.end()), books);
  const auto teach = names(session(concluded_probe()), services);
  EXPECT_EQ(std::vector<std::string>(teach.end() - 3, teach.end()), books);
  // Practice gets no book tools even with a reader, and probe gets none without one.
  for (const auto& name : names(session({}, "practice"), services)) EXPECT_EQ(name.find("openstax"), std::string::npos);
  for (const auto& name : names(session({}), TurnToolServices{})) EXPECT_EQ(name.find("openstax"), std::string::npos);

  // The schemas tell the session's rule about the book.
  const TurnAgent agent = build_turn_agent(with_subject(session({}), "physics"), jobs_off(), services, std::nullopt, true);
  auto toc = corvanel::tools::find_tool(agent.tools, "openstax_toc");
  ASSERT_TRUE(toc);
  EXPECT_EQ((*toc)->input_schema()["properties"]["book"]["description"],
            "Book id from openstax_books. Required in this session: there is no default book.");
}

TEST(TurnAgent, TheDefaultBookFollowsTheSubject) {
  using corvanel::tools::openstax::DefaultBook;
  using store::SubjectKind;
  auto subject = [](std::string discipline, SubjectKind kind, std::optional<std::string> book = std::nullopt) {
    SessionRecord record = session({});
    record.subject = store::SessionSubject{.discipline = std::move(discipline), .book = std::move(book), .kind = kind};
    return record;
  };
  EXPECT_EQ(session_default_book(session({})), DefaultBook::built_in());
  EXPECT_EQ(session_default_book(subject("physics", SubjectKind::course, "osbooks-physics")),
            DefaultBook::chosen("osbooks-physics"));
  // A chosen book wins over the kind: it is taken for a general subject just as for a course.
  EXPECT_EQ(session_default_book(subject("history", SubjectKind::general, "osbooks-us-history")),
            DefaultBook::chosen("osbooks-us-history"));
  // For physics the kind decides: without a book, general makes the argument optional and course
  // makes it required. History and economics stay optional even as courses, and microbiology takes
  // the built-in book.
  EXPECT_EQ(session_default_book(subject("physics", SubjectKind::general)), DefaultBook::none_optional());
  EXPECT_EQ(session_default_book(subject("history", SubjectKind::course)), DefaultBook::none_optional());
  EXPECT_EQ(session_default_book(subject("economics", SubjectKind::course)), DefaultBook::none_optional());
  EXPECT_EQ(session_default_book(subject("microbiology", SubjectKind::course)), DefaultBook::built_in());
  EXPECT_EQ(session_default_book(subject("physics", SubjectKind::course)), DefaultBook::none_required());
  EXPECT_EQ(session_default_book(subject("other", SubjectKind::course)), DefaultBook::none_required());
}

TEST(TurnAgent, TheAssemblyKnowsEveryToolName) {
  // Order counts as well as content. The sweep below depends on this match: tools_named_in passes
  // over a name missing from the list, and a prompt that names such a tool would go unnoticed.
  const auto names = turn_tool_names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), kEveryTurnToolName);
}

// Every kind of session the assembly builds a prompt for, with and without each optional tool:
// the prompt never names a tool the turn cannot call.
TEST(TurnAgent, EveryToolThePromptNamesIsInTheTurnsRegistry) {
  struct Variant {
    std::string name;
    SessionRecord record;
  };
  auto subject = [](SessionRecord record, std::string discipline, store::SubjectKind kind,
                    std::optional<std::string> book = std::nullopt) {
    record.subject = store::SessionSubject{.discipline = std::move(discipline), .book = std::move(book), .kind = kind};
    return record;
  };
  using store::SubjectKind;
  // The latest message asks to explain a passage: the teach and practice prompts add a section.
  Json explain_request = user("u9", "What does this mean?");
  explain_request["intent"] = "explain";
  explain_request["quote"] = Json{{"messageId", "a0"}, {"text", "the passage"}, {"context", "around it"}};
  auto asking = [&](std::vector<Json> messages) {
    messages.push_back(explain_request);
    return messages;
  };
  // Three phases times seven subjects plus three single sessions make 24 variants. The four
  // switches below, explain, jobs, model and files, build 16 agents of each, 384 in all.
  std::vector<Variant> variants;
  // The optionals are written out in full so that the three tuples have one type, as the braced
  // list needs; a bare nullopt in one of them would give it another.
  for (const auto& [phase, messages, kind] :
       {std::tuple{"probe", asking({}), std::optional<std::string>()},
        std::tuple{"teach", asking(concluded_probe()), std::optional<std::string>()},
        std::tuple{"practice", asking({}), std::optional<std::string>("practice")}}) {
    const std::string p = phase;
    // The subjects are chosen so that each outcome for the default book occurs: built-in without a
    // subject and for microbiology, required for physics, optional for history and the general
    // subject, and chosen where a book is given.
    variants.push_back({p + " without a subject", session(messages, kind)});
    variants.push_back({p + " of microbiology", subject(session(messages, kind), "microbiology", SubjectKind::course)});
    variants.push_back({p + " of physics without a book", subject(session(messages, kind), "physics", SubjectKind::course)});
    variants.push_back({p + " of history", subject(session(messages, kind), "history", SubjectKind::course)});
    variants.push_back({p + " of sociology with a book",
                        subject(session(messages, kind), "sociology", SubjectKind::course, "osbooks-introduction-sociology")});
    variants.push_back({p + " of a general subject", subject(session(messages, kind), "other", SubjectKind::general)});
    variants.push_back({p + " of general mathematics with a book",
                        subject(session(messages, kind), "mathematics", SubjectKind::general, "osbooks-calculus")});
  }
  // Five posed questions spend the budget, which brings the conclude section and its mention of
  // probe_done into the sweep.
  variants.push_back({"probe whose budget is spent", with_subject(session(posed(5)), "biology")});
  variants.push_back({"review", with_review(session(asking({}), "practice"))});
  variants.push_back({"review of history", with_review(with_subject(session(asking({}), "practice"), "history"))});

  store::attachments::AttachmentRecord notes;
  notes.id = "att_1";
  notes.name = "notes.pdf";
  notes.mime = "application/pdf";
  notes.read_as = store::attachments::ReadAs::pdf;
  notes.sent = true;
  notes.path = "att_1/notes.pdf";

  for (Variant& variant : variants) {
    // Changes the variant in place, once, before the switches are run through, so each of its 16
    // agents sees a single attachment.
    variant.record.attachments.items.push_back(notes);
    for (const bool explain : {false, true}) {
      for (const bool jobs_wired : {false, true}) {
        for (const auto& model : {std::optional<ModelRef>(), std::optional<ModelRef>(kClaude)}) {
         for (const bool files : {false, true}) {
          SettingsView settings = store::settings::default_settings();
          settings.agent_tools.explain = explain;
          TurnToolServices services = jobs_wired ? with_jobs() : TurnToolServices{};
          // The map is wired in each round, but teach still gets no map tools, so its prompt must
          // not name them.
          services.graph_map = std::make_shared<EmptyMap>();
          // One switch brings both the file tools and the book tools. With it off the attachment
          // is still in the record, and sentences that name a file tool must not reach the prompt.
          if (files) {
            services.attachments_root = "/nonexistent/attachments";
            services.openstax_reader = idle_openstax_reader();
          }
          const TurnAgent agent = build_turn_agent(variant.record, settings, services, model, true);
          const std::string where = variant.name + (explain ? ", explain on" : "") + (jobs_wired ? ", jobs" : "") +
                                    (model ? ", Claude" : "") + (files ? ", file tools" : "");
          // The check goes one way: a registered tool that the prompt does not mention passes.
          for (const std::string& name : tools_named_in(agent.system_prompt))
            EXPECT_TRUE(corvanel::tools::find_tool(agent.tools, name)) << where << ": names `" << name << "`";
         }
        }
      }
    }
  }
}

// The file tools come with the attachment store's folder and a session id fit for a file name,
// after the mode's tools; the attachment block's sentences about them then stay in the prompt.
TEST(TurnAgent, FileToolsNeedTheRootAndASafeId) {
  store::attachments::AttachmentRecord notes;
  notes.id = "att_1";
  notes.name = "notes.txt";
  notes.mime = "text/plain";
  notes.sent = true;
  notes.path = "att_1/notes.txt";
  SessionRecord record = session(concluded_probe());
  record.attachments.items.push_back(notes);
  TurnToolServices services;
  services.attachments_root = "/data/attachments";
  const TurnAgent agent = build_turn_agent(record, jobs_off(), services, std::nullopt, true);
  EXPECT_EQ(corvanel::tools::tool_names(agent.tools),
            (std::vector<std::string>{"quiz", "ask_user_question", "plan_init", "open_response", "grade_response",
                                      "read", "ls", "find", "grep"}));
  EXPECT_NE(agent.system_prompt.find("`read`"), std::string::npos);

  // The folder is still set, so the id alone takes the file tools away, and the sentences that
  // name read leave the prompt with them.
  record.id = "../chat_1";
  const TurnAgent unsafe = build_turn_agent(record, jobs_off(), services, std::nullopt, true);
  EXPECT_FALSE(corvanel::tools::find_tool(unsafe.tools, "read"));
  EXPECT_EQ(unsafe.system_prompt.find("`read`"), std::string::npos);
}

// Every tool any registry of the system offers a model (the teaching agent's in each mode and
// setting, the identity audit's, the figure maker's and the PDF reader's) has a schema the
// argument check can read: a schema it cannot read refuses every call of its tool.
TEST(TurnAgent, EveryRegisteredToolsSchemaCompiles) {
  // A list of pairs and not a map by name, because one name can come with different schemas: the
  // book description of openstax_toc depends on the session.
  std::vector<std::pair<std::string, Json>> schemas;
  auto add_registry = [&](const corvanel::tools::ToolRegistry& registry) {
    for (const auto& tool : registry.tools) schemas.emplace_back(tool->name(), tool->input_schema());
  };
  // Probe, teach, practice and review, each with explain off and on, give 8 registries.
  // Dispatcher, map, folder and reader are wired and the model is a Claude model, so that the
  // optional tools take part too.
  for (const auto& record : {session({}), session(concluded_probe()), session({}, "practice"), with_review(session({}, "practice"))}) {
    for (const bool explain : {false, true}) {
      SettingsView settings = store::settings::default_settings();
      settings.agent_tools.explain = explain;
      TurnToolServices services = with_jobs();
      services.graph_map = std::make_shared<EmptyMap>();
      services.attachments_root = "/data/attachments";
      services.openstax_reader = idle_openstax_reader();
      add_registry(build_turn_agent(record, settings, services, kClaude, true).tools);
    }
  }
  corvanel::tools::ToolRegistry audit;
  for (auto& tool : graphmap::audit_map_tools(std::make_shared<EmptyMap>())) corvanel::tools::register_tool(audit, tool);
  add_registry(audit);
  // The copy made by auto is needed: the elements of a braced list are const, and the schemas are
  // moved out of the definitions below.
  for (auto definitions : {jobs::figure_tool_definitions(), agents::tools::pdf_reader_tool_definitions()}) {
    for (auto& definition : definitions) schemas.emplace_back(definition.name, std::move(definition.input_schema));
  }

  // Collects the names that really came by. Without the check at the end, a registry that lost its
  // tools would leave the loop less to do and still pass.
  std::set<std::string> names;
  for (const auto& [name, schema] : schemas) {
    names.insert(name);
    // Empty arguments are enough even for tools that require some: what counts here is that the
    // check could read the schema, not that the arguments satisfy it.
    auto checked = corvanel::tools::check_tool_arguments(schema, Json::object());
    EXPECT_TRUE(checked) << name << ": " << (checked ? "" : checked.error());
  }
  // The sweep reached every kind of tool it means to: each mode's own, the jobs', the map's, the
  // delivery tool, and the sub-agents' plain definitions.
  for (const char* expected : {"probe", "recall", "quiz", "explain", "probe_done", "plan_init", "problem", "conclude",
                               "open_response", "grade_response", "research", "pdf", "list_sessions", "send_to_user",
                               "write_svg", "pdf_search", "read", "ls", "find", "grep"}) {
    // Probe and quiz come from the rounds with explain off, recall and explain from those with it
    // on, so the list needs both settings. The names write_svg and pdf_search stand for the
    // definitions added outside a registry.
    EXPECT_TRUE(names.contains(expected)) << expected;
  }
}

}  // namespace
}  // namespace corvanel::agents::turn
