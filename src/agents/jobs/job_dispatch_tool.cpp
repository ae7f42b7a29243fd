/*
 * Defines how background jobs look to the teaching model and which of them a turn offers. A job
 * kind is the single key: its name, description and input schema are all derived from it, and a
 * tool object stores little more than the kind. For a turn, the mode and the settings are first
 * reduced to four flags, and registration then turns each set flag into a tool. Running a job is
 * not part of this code, so a tool's own call answers only with an error.
 */
#include "agents/jobs/job_dispatch_tool.h"

#include "agents/tools/input_schema.h"

#include <array>
#include <memory>
#include <utility>

namespace corvanel::agents::jobs {

namespace {

using agents::tools::SchemaProperty;

// The one table behind both name lookups, so the two directions cannot disagree. A kind added to
// the enum needs a row here, or its name comes back empty and its text is not recognised.
constexpr std::array<std::pair<JobKind, std::string_view>, 4> kKindNames{{
    {JobKind::research, "research"},
    {JobKind::demo, "demo"},
    {JobKind::visual, "visual"},
    {JobKind::pdf, "pdf"},
}};

// Without `min_length` the schema sets no lower bound, so an empty string satisfies it.
Json text_property(std::optional<int> min_length, std::string_view description) {
  Json schema = Json::object();
  schema["type"] = "string";
  if (min_length) schema["minLength"] = *min_length;
  schema["description"] = description;
  return schema;
}

// A minimum length of 1 goes with the required flag: the flag alone would still accept an empty
// string. The minimum counts characters, so a single space passes.
SchemaProperty required_text(std::string name, std::string_view description) {
  return {std::move(name), text_property(1, description), true};
}

// Each paragraph ends in a space because the common note is appended with no separator; without it
// the last sentence and the note would run together. The switch has no default, which lets a
// compiler that checks enum switches point out a kind without a paragraph.
std::string_view kind_paragraph(JobKind kind) {
  switch (kind) {
    case JobKind::research:
      return "Dispatch a background web-research agent with ONE specific question plus a sentence or two of "
             "context. Use it to verify your own understanding before it becomes the learner's: current or "
             "fast-moving facts, niche specifics, second-hand fields — anything whose wrongness would poison the "
             "lesson. Never for offloading reasoning or math. The researcher sees nothing else of the lesson, so "
             "the question must stand alone. The brief comes back with source citations; surface them whenever you "
             "use its findings. Don't fan several research calls out on one question — the researcher "
             "multi-angles itself. ";
    case JobKind::demo:
      return "Dispatch a background builder that makes a self-contained interactive demo (parameter sweeps, "
             "simulations, animations) and tests it headlessly before it reaches the lesson. Use it when the "
             "concept is dynamic and the learner should operate it. The brief is the builder's entire world: "
             "concept, controls, interactions, formulas, constants — a vague brief makes a vague demo. When the "
             "demo arrives, teach with it and refer to its controls by name. ";
    case JobKind::visual:
      return "Dispatch a background figure-maker that hand-authors one precise SVG figure, renders it, looks at "
             "the render and iterates until it is correct. Use it for exact spatial pictures — geometry, plots, "
             "layouts, labelled structures — where a wrong coordinate would assert something false; inline "
             "diagram blocks remain the tool for flows and relations. The brief must be fully self-contained: "
             "what it shows, coordinates, labels, proportions, orientation. One idea per figure. ";
    case JobKind::pdf:
      return "Dispatch a background reader over a PDF the learner attached to this session: it triages the "
             "document, extracts and visually reads the relevant pages, and returns a brief WITH PAGE CITATIONS. "
             "`path` is the PDF's path in the attachment list (e.g. `att_…/notes.pdf`); nothing outside the "
             "learner's attachments can be opened. ";
  }
  // Reached only with a value outside the enumerators; the description is then the common note
  // alone.
  return {};
}

}  // namespace

// The `extern` declaration in the header gives this constant external linkage; a namespace-scope
// const is otherwise private to its file.
const std::string_view job_dispatch_note =
    "This call resolves immediately and your turn continues — the work runs in the background and the result "
    "arrives later as a new message in this session. Announce what you dispatched and keep teaching around the "
    "gap; never wait or poll for it, and NEVER fabricate its result. If the result arrives contradicting something "
    "you said, correct yourself openly.";

std::string_view job_kind_name(JobKind kind) {
  for (const auto& [value, name] : kKindNames) {
    if (value == kind) return name;
  }
  return {};
}

// The match is exact, letter case included: "pdf" gives the kind, "PDF" gives none.
std::optional<JobKind> job_kind_from_name(std::string_view name) {
  for (const auto& [value, kind_name] : kKindNames) {
    if (kind_name == name) return value;
  }
  return std::nullopt;
}

// The schema is built anew on each call, so a caller may change its copy. The property names
// matter beyond the model: failed_job_result reads `title`, `path` and `question` back from a
// job's input, and a renamed property would make it fall back to its defaults.
Json job_dispatch_schema(JobKind kind) {
  switch (kind) {
    case JobKind::research:
      // `context` is the one optional property among the four schemas; a call that leaves it out
      // still passes.
      return agents::tools::tool_input_schema({
          required_text("question", "ONE specific, self-contained question."),
          {"context",
           text_property(std::nullopt, "A sentence or two of context — the researcher sees nothing else of the lesson."),
           false},
      });
    case JobKind::demo:
      return agents::tools::tool_input_schema({
          required_text("title", "Short title shown on the demo card."),
          required_text("brief", "The builder's entire world: concept, controls, interactions, formulas, constants."),
      });
    case JobKind::visual:
      return agents::tools::tool_input_schema({
          required_text("brief",
                        "Fully self-contained figure brief: what it shows, coordinates, labels, proportions, "
                        "orientation. One idea per figure."),
      });
    case JobKind::pdf:
      return agents::tools::tool_input_schema({
          required_text("path", "The PDF's path in the learner's attachment list (e.g. `att_…/notes.pdf`)."),
          required_text("question", "What the brief must answer."),
      });
  }
  return agents::tools::tool_input_schema({});
}

std::string job_dispatch_description(JobKind kind) {
  std::string text(kind_paragraph(kind));
  text += job_dispatch_note;
  return text;
}

// The description is assembled once here and copied out on each request, while the name and the
// schema are derived from the kind when asked for.
JobDispatchTool::JobDispatchTool(JobKind kind) : kind_(kind), description_(job_dispatch_description(kind)) {}

std::string JobDispatchTool::name() const { return std::string(job_kind_name(kind_)); }

// Neither argument is looked at, so the reply is the same for every input and no job is started.
boost::asio::awaitable<corvanel::tools::ToolReply> JobDispatchTool::call(Json, base::CancelSignal) const {
  co_return corvanel::tools::error_reply(
      "Internal wiring error: job-dispatch tools are executed by the turn orchestrator, not the registry guard.");
}

// With all four switches on, probe still drops demo and offers the other three. With all four off,
// practice still offers research and pdf, since that case does not read the switches at all. The
// designated initialisers must keep the order in which the flags are declared.
prompts::JobFlags job_availability(tools::TurnMode mode, const store::settings::SettingsView& settings) {
  const auto& switches = settings.agent_tools;
  switch (mode) {
    case tools::TurnMode::probe:
      return {.research = switches.research, .demo = false, .visual = switches.visual, .pdf = switches.pdf};
    case tools::TurnMode::teach:
      return {.research = switches.research, .demo = switches.demo, .visual = switches.visual, .pdf = switches.pdf};
    case tools::TurnMode::practice:
      return {.research = true, .demo = false, .visual = false, .pdf = true};
  }
  return {};
}

// The array fixes the registration order, whatever order the flags were set in. Each call makes
// new tool objects, so two registries filled from the same flags share none, and a kind whose flag
// is off leaves no trace in the registry.
void register_job_tools(corvanel::tools::ToolRegistry& registry, const prompts::JobFlags& available) {
  const std::pair<bool, JobKind> order[] = {
      {available.research, JobKind::research},
      {available.demo, JobKind::demo},
      {available.visual, JobKind::visual},
      {available.pdf, JobKind::pdf},
  };
  for (const auto& [on, kind] : order) {
    if (on) corvanel::tools::register_tool(registry, std::make_shared<JobDispatchTool>(kind));
  }
}

}  // namespace corvanel::agents::jobs
