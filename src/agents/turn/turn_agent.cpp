/*
 * Assembles what one turn runs with, from the stored session, the settings and the services at
 * hand: its mode, tools, system prompt and citation entries. The mode is settled first, as it
 * decides the tools and the base prompt. One tool context is created per turn and shared with the
 * mode's tools, and the rubric family and question budget are written into it here. The prompt is
 * finished last, because its closing pass compares the tools it mentions with those that were
 * registered.
 */
#include "agents/turn/turn_agent.h"

#include "agents/citations/citation_style.h"
#include "agents/jobs/job_dispatch_tool.h"
#include "agents/prompts/explain_passage.h"
#include "agents/prompts/kinds/practice.h"
#include "agents/prompts/kinds/probing.h"
#include "agents/prompts/kinds/teaching.h"
#include "agents/prompts/text_data.h"
#include "agents/prompts/tool_mentions.h"
#include "agents/steer/prompt_rendering.h"
#include "agents/tools/graphmap/map_tools.h"
#include "agents/tools/open_response.h"
#include "agents/tools/plan_init_tool.h"
#include "agents/tools/practice.h"
#include "agents/tools/probe_done_tool.h"
#include "agents/tools/question_tools.h"
#include "agents/tools/send_to_user_tool.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "store/learning/transcript_state.h"
#include "store/settings/attachment_prompt.h"
#include "store/subject.h"
#include "tools/fs/file_tools.h"
#include "tools/openstax/books.h"
#include "tools/openstax/default_book.h"
#include "tools/openstax/module.h"
#include "tools/openstax/toc.h"

#include <algorithm>
#include <array>

namespace corvanel::agents::turn {

namespace {

// The names the closing prompt pass knows as tools. A new tool that prompts mention belongs here
// as well, or the pass is not told that its name is a tool's. The size is written out: with fewer
// than 25 names the array would be padded with empty ones.
constexpr std::array<std::string_view, 25> kTurnToolNames{
    "probe",          "quiz",          "recall",        "explain",      "ask_user_question",
    "probe_done",     "plan_init",     "problem",       "conclude",     "open_response",
    "grade_response", "read",          "ls",            "find",         "grep",
    "research",       "demo",          "visual",        "pdf",          "openstax_books",
    "openstax_toc",   "openstax_read", "list_sessions", "list_propositions", "send_to_user",
};

using corvanel::tools::register_tool;
using corvanel::tools::ToolRegistry;
using store::learning::RubricFamily;
using store::session::SessionRecord;

void join_section(std::string& prompt, std::string_view section) {
  prompt += prompts::kSectionSeparator;
  prompt += section;
}

void register_mode_tools(ToolRegistry& registry, TurnMode mode, const SessionRecord& session,
                         const store::settings::SettingsView& settings, const TurnToolServices& services,
                         const plan::TurnToolContextPtr& context) {
  namespace t = agents::tools;
  // The setting swaps one question tool for another, so a probe or teach turn has exactly one of
  // its pair: recall or probe, explain or quiz.
  const bool explain = settings.agent_tools.explain;
  switch (mode) {
    case TurnMode::probe:
      register_tool(registry, explain ? t::new_recall_tool(context) : t::new_probe_tool(context));
      register_tool(registry, t::new_ask_user_question_tool(context));
      register_tool(registry, t::new_probe_done_tool(context));
      return;
    case TurnMode::teach:
      register_tool(registry, explain ? t::new_explain_tool(context) : t::new_quiz_tool(context));
      register_tool(registry, t::new_ask_user_question_tool(context));
      register_tool(registry, std::make_shared<t::PlanInitTool>(context));
      // Both teach and practice offer open_response, but here it targets a plan node and gets no
      // practice service, while in practice it targets a proposition and gets one.
      register_tool(registry, t::new_open_response_tool(t::NodeTarget::plan, context, nullptr));
      register_tool(registry, std::make_shared<t::GradeResponseTool>(context));
      return;
    case TurnMode::practice:
      register_tool(registry, std::make_shared<t::ProblemTool>(context, services.practice));
      register_tool(registry, std::make_shared<t::ConcludeTool>(context, session.review.has_value()));
      register_tool(registry, t::new_open_response_tool(t::NodeTarget::proposition, context, services.practice));
      register_tool(registry, std::make_shared<t::GradeResponseTool>(context));
      return;
  }
}

// The checks run from the strongest to the weakest. An all-general review wins over the subject,
// so a group 1 subject under such a review gets the general style, and a general subject is
// settled before its group is looked at.
prompts::PracticeStyle practice_style(bool review_all_general, const std::optional<prompts::SubjectContext>& context) {
  if (review_all_general) return prompts::PracticeStyle::general;
  if (!context) return prompts::PracticeStyle::course;
  if (context->general) return prompts::PracticeStyle::general;
  if (context->group == 1 || context->group == 2) return prompts::PracticeStyle::argument;
  return prompts::PracticeStyle::course;
}

}  // namespace

TurnMode turn_mode(const SessionRecord& session) {
  // The kind is tested before the probe state, so a practice session never enters probe or teach.
  // For the others the mode is derived anew from the session on each call, which is how a chat
  // moves on to teaching once its probe is done.
  if (session.kind == "practice") return TurnMode::practice;
  return store::learning::is_probe_done(session) ? TurnMode::teach : TurnMode::probe;
}

RubricFamily session_rubric_family(const SessionRecord& session) {
  // A review is graded as argument whatever its subject. Without one, group 0 gives problem
  // solving, groups 1 and 2 give argument and the remaining groups explanation; a session with no
  // known subject falls back to problem solving.
  if (session.review) return RubricFamily::argument;
  const auto* subject = store::session::known_value(session.subject);
  if (!subject) return RubricFamily::problem_solving;
  switch (store::discipline_group(subject->discipline)) {
    case 0:
      return RubricFamily::problem_solving;
    case 1:
    case 2:
      return RubricFamily::argument;
    default:
      return RubricFamily::explanation;
  }
}

bool is_claude_model(const store::session::ModelRef& model) {
  if (model.provider == "anthropic-api" || model.provider == "claude-cli") return true;
  // Catches such models behind other providers, in any letter case: an id like "vendor/Claude-X"
  // matches.
  return base::to_lower(model.id).find("claude") != std::string::npos;
}

std::span<const std::string_view> turn_tool_names() { return kTurnToolNames; }

std::string_view conclude_now_section() { return prompts::text::turn_conclude_now; }
std::string_view delivering_prose_section() { return prompts::text::turn_delivering_prose; }

corvanel::tools::openstax::DefaultBook session_default_book(const SessionRecord& session) {
  using corvanel::tools::openstax::DefaultBook;
  const auto* subject = store::session::known_value(session.subject);
  if (!subject) return DefaultBook::built_in();
  // A book chosen for the subject wins over every rule below. The order of the rest matters too: a
  // microbiology subject of the general kind gets no default book, since the general test comes
  // before the discipline test.
  if (subject->book) return DefaultBook::chosen(*subject->book);
  const auto group = store::discipline_group(subject->discipline);
  if (subject->kind == store::SubjectKind::general || group == 1 || group == 2) return DefaultBook::none_optional();
  if (subject->discipline == "microbiology") return DefaultBook::built_in();
  return DefaultBook::none_required();
}

TurnAgent build_turn_agent(const SessionRecord& session, const store::settings::SettingsView& settings,
                           const TurnToolServices& services, const std::optional<store::session::ModelRef>& model,
                           bool engine_takes_images) {
  TurnAgent agent;
  agent.mode = turn_mode(session);

  agent.tool_context = plan::new_turn_tool_context(session);
  const RubricFamily family = session_rubric_family(session);
  // Set before any tool can run, so that the open-response defaults filled in later in the turn
  // find this family and not the unset value.
  agent.tool_context->update(
      [family](plan::TurnToolState& state) { state.rubric_family = static_cast<std::uint8_t>(family); });

  register_mode_tools(agent.tools, agent.mode, session, settings, services, agent.tool_context);

  // This one set of flags drives the read tool, the job tools, the flags on the agent and the
  // prompts, so that what the prompt offers and what is registered agree.
  const prompts::JobFlags jobs =
      services.job_dispatcher ? jobs::job_availability(agent.mode, settings) : prompts::JobFlags{};

  // The attachment file tools share one folder path; an id unfit for a file name names no folder.
  if (!services.attachments_root.empty() && base::is_safe_file_id(session.id)) {
    namespace fs = corvanel::tools::fs;
    auto folder = std::make_shared<const std::filesystem::path>(services.attachments_root / session.id);
    register_tool(agent.tools, fs::new_read_tool(folder, engine_takes_images ? fs::ReadImageMode::attach
                                                                             : fs::ReadImageMode::omit,
                                                 jobs.pdf));
    register_tool(agent.tools, fs::new_ls_tool(folder));
    register_tool(agent.tools, fs::new_find_tool(folder));
    register_tool(agent.tools, fs::new_grep_tool(folder));
  }

  jobs::register_job_tools(agent.tools, jobs);
  agent.research_available = jobs.research;
  agent.demo_available = jobs.demo;
  agent.visual_available = jobs.visual;
  agent.pdf_available = jobs.pdf;

  if (services.openstax_reader && agent.mode != TurnMode::practice) {
    namespace os = corvanel::tools::openstax;
    const auto book = session_default_book(session);
    const auto style = citations::citation_style_or_default(settings);
    register_tool(agent.tools, os::new_openstax_books_tool(services.openstax_reader));
    register_tool(agent.tools, os::new_openstax_toc_tool(book, services.openstax_reader, style));
    register_tool(agent.tools, os::new_openstax_read_tool(book, services.openstax_reader, style));
  }

  // The map tools need both graph settings and the service, and stay out of teach turns.
  if (agent.mode != TurnMode::teach && settings.graph_enabled && settings.graph_tools_enabled && services.graph_map) {
    register_tool(agent.tools, std::make_shared<graphmap::ListSessionsTool>(services.graph_map));
    register_tool(agent.tools, std::make_shared<graphmap::ListPropositionsTool>(services.graph_map));
  }

  // An unknown model counts as not matching. The same flag later adds the prompt section, so the
  // tool and its instructions appear together or not at all.
  const bool delivers_prose = model.has_value() && is_claude_model(*model);
  if (delivers_prose) register_tool(agent.tools, agents::tools::new_send_to_user_tool());

  // The system prompt: the mode prompt, then the addenda that apply, in a fixed order.
  const auto subject = prompts::subject_context(session, services.book_title_lookup);
  std::optional<std::pair<std::string, bool>> review;  // the review section and its all-general flag
  if (agent.mode == TurnMode::practice)
    review = prompts::review_section_for_turn(
        session, services.review_item_resolver,
        {.items_from_ids = steer::review_items_from_ids, .outcome_lines = steer::review_outcome_lines});

  switch (agent.mode) {
    case TurnMode::probe: {
      const std::uint64_t budget = prompts::probe_question_budget(subject);
      const std::uint64_t posed = store::learning::count_probe_questions(session);
      // The counts are unsigned, so the comparison guards the subtraction: a budget of 5 with 3
      // posed leaves 2, and with 7 posed it leaves 0 instead of wrapping to a huge number.
      const std::uint64_t remaining = posed >= budget ? 0 : budget - posed;
      // The tools were registered earlier with this same context, so the budget goes into the
      // shared state and needs no new registration.
      agent.tool_context->update([remaining](plan::TurnToolState& state) { state.question_budget = remaining; });
      agent.system_prompt = prompts::build_probing_prompt(jobs, subject);
      // With the budget spent, the turn keeps its question tools and is told to conclude by the
      // prompt alone.
      if (remaining == 0) join_section(agent.system_prompt, conclude_now_section());
      break;
    }
    case TurnMode::teach:
      agent.system_prompt = prompts::build_teaching_prompt(jobs, subject);
      break;
    case TurnMode::practice:
      // Without a review section the all-general flag reads as false, and the subject decides the
      // style.
      agent.system_prompt =
          prompts::build_practice_prompt(jobs, subject, practice_style(review && review->second, subject));
      break;
  }
  if (delivers_prose) join_section(agent.system_prompt, delivering_prose_section());
  if (review) join_section(agent.system_prompt, review->first);
  if (auto block = store::settings::attachments_prompt_section(session.attachments.items, jobs.pdf))
    join_section(agent.system_prompt, *block);
  // A quote still pending during the probe is left out of the prompt.
  if (agent.mode != TurnMode::probe) {
    if (auto quote = store::learning::pending_explain_quote(session))
      agent.system_prompt = prompts::append_explain_passage(std::move(agent.system_prompt),
                                                            agent.mode == TurnMode::practice,
                                                            {.passage = quote->text, .surrounding = quote->context});
  }

  // Has to follow every registration and every added section: a tool registered after this point
  // would already have lost its sentences, and a section joined later would go unfiltered.
  agent.system_prompt = prompts::without_unregistered_tool_sentences(agent.system_prompt, turn_tool_names(),
                                                                    corvanel::tools::tool_names(agent.tools));

  agent.citations = citations::build_citation_entries(session, citations::citation_style_or_default(settings));
  return agent;
}

// A rough estimate at four bytes a token, over the prompt and each tool's name, description and
// serialised schema. The bytes are summed before the one division, so rounding loses less than one
// token in all: 10,003 bytes give 2,500.
std::uint64_t fixed_prompt_tokens(const TurnAgent& agent) {
  std::size_t bytes = agent.system_prompt.size();
  for (const auto& tool : corvanel::tools::tool_definitions(agent.tools)) {
    bytes += tool.name.size() + tool.description.size() + tool.input_schema.dump().size();
  }
  return bytes / 4;
}

}  // namespace corvanel::agents::turn
