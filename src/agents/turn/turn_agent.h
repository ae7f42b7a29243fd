#pragma once
// The teaching agent of one chat turn: its system prompt and its registry of learner tools,
// made once per turn from the stored session, the settings and the turn's model, and dropped
// when the turn ends.
//
//   TurnAgent agent = build_turn_agent(session, settings, services, model, engine_takes_images);
//   request.system = agent.system_prompt;
//   request.tools = corvanel::tools::tool_definitions(agent.tools);
//
// The assembly decides the turn's mode (probe until the probe concludes, then teach; a
// practice session is always practice), which tools exist and in which order (the order of
// the tool definitions the model sees), and which sections make up the prompt. It never
// fails: a missing service or a switched-off setting only leaves tools or sections out.
#include "agents/citations/reference_list.h"
#include "agents/plan/turn_tool_context.h"
#include "agents/prompts/review_section.h"
#include "agents/prompts/subject_context.h"
#include "agents/tools/graphmap/graph_map.h"
#include "agents/tools/proposition_resolver.h"
#include "agents/tools/turn_mode.h"
#include "store/session/model_settings.h"
#include "store/session/record.h"
#include "store/settings/settings_view.h"
#include "tools/registry.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::jobs {
class JobDispatcher;
}  // namespace corvanel::agents::jobs

namespace corvanel::tools::openstax {
class OpenStaxReader;
struct DefaultBook;
}  // namespace corvanel::tools::openstax

namespace corvanel::agents::turn {

using tools::TurnMode;

// The shared handles of the application that a turn's tools and prompt need. Each may be
// absent (null or empty); an absent one removes what needs it and nothing else, and the
// prompt's sentences that name a removed tool go with it.
struct TurnToolServices {
  // The attachment store's folder. With it, and a session id that is a safe file id, the turn
  // gets the file tools `read`, `ls`, `find` and `grep` over the session's attachment folder.
  std::filesystem::path attachments_root;
  // Starts the background jobs of the job tools `research`, `demo`, `visual` and `pdf`; without
  // it none of them is registered, whatever the settings, because every call would only answer
  // that dispatch is unavailable. The turn's step loop dispatches through the same dispatcher.
  std::shared_ptr<const jobs::JobDispatcher> job_dispatcher;
  // The knowledge map, read by the listing tools `list_sessions` and `list_propositions`.
  graphmap::GraphMapPtr graph_map;
  // Handed unchanged to the practice tools `problem` and `open_response`.
  agents::tools::PropositionResolverPtr practice;
  // The application's one OpenStax reader; with it, probe and teach turns get `openstax_books`,
  // `openstax_toc` and `openstax_read`.
  std::shared_ptr<const corvanel::tools::openstax::OpenStaxReader> openstax_reader;
  // An OpenStax book id to its title, for the prompt's subject section.
  prompts::BookTitleLookup book_title_lookup;
  // A review's item ids to their records; without it the stored ids alone are listed.
  prompts::ReviewItemResolver review_item_resolver;
};

// Every tool the assembly can register, in registration order, whether or not this build or
// this turn has it: a sentence of the prompt that names one of them the turn lacks is left out.
std::span<const std::string_view> turn_tool_names();

struct TurnAgent {
  std::string system_prompt;
  corvanel::tools::ToolRegistry tools;
  std::vector<citations::CitationEntry> citations;  // the session's cited sources, in the learner's style
  plan::TurnToolContextPtr tool_context;
  bool research_available = false;
  bool demo_available = false;
  bool visual_available = false;
  bool pdf_available = false;
  TurnMode mode = TurnMode::probe;
};

// Practice when the session's kind is exactly "practice"; else teach once the probe has
// concluded, probe before.
TurnMode turn_mode(const store::session::SessionRecord& session);

// The family of the default rubric of this session's open responses: argument for a review
// session; else by the subject's discipline group (sciences: problem solving; humanities and
// social sciences: argument; other: explanation); without a subject, problem solving.
store::learning::RubricFamily session_rubric_family(const store::session::SessionRecord& session);

// The provider is "anthropic-api" or "claude-cli", or the model id, lower-cased, holds "claude".
bool is_claude_model(const store::session::ModelRef& model);

// The turn addenda: "# Conclude now" once the probe's question budget is spent, "# Delivering
// prose" when the turn delivers its prose through `send_to_user`.
std::string_view conclude_now_section();
std::string_view delivering_prose_section();

// What an omitted `book` of the OpenStax tools means in this session: the built-in book without a
// subject; the subject's own book; no book (textbooks optional) for a general subject or one of
// the humanities and social sciences; the built-in book for microbiology; else no book, and the
// agent must name one.
corvanel::tools::openstax::DefaultBook session_default_book(const store::session::SessionRecord& session);

TurnAgent build_turn_agent(const store::session::SessionRecord& session, const store::settings::SettingsView& settings,
                           const TurnToolServices& services, const std::optional<store::session::ModelRef>& model,
                           bool engine_takes_images);

// What goes to the model beside the transcript on each of the agent's requests, its system
// prompt and tool definitions, in estimated tokens (bytes / 4).
std::uint64_t fixed_prompt_tokens(const TurnAgent& agent);

}  // namespace corvanel::agents::turn
