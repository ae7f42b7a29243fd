#include "agents/text/record_helpers.h"
#include "agents/subagents/research.h"

#include "agents/citations/brief_links.h"
#include "agents/citations/citation_style.h"
#include "agents/jobs/job_lifecycle.h"
#include "agents/jobs/progress_label.h"
#include "agents/prompts/text_data.h"
#include "agents/subagents/agent_loop.h"
#include "agents/subagents/subagents.h"
#include "agents/text/text_rules.h"
#include "base/async/runtime.h"
#include "tools/pdf/pdf_tools.h"
#include "tools/web/search.h"

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <stdlib.h>

namespace corvanel::agents::subagents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvanel::tools::register_tool;
using jobs::JobOutcome;

constexpr std::string_view kResearchKind = "research";

JobOutcome research_failure(const Json& input, std::string_view text) {
  return JobOutcome{jobs::failed_job_result(kResearchKind, input, text), true};
}

// The brief a loop's end gives, or the job's failure text.
std::expected<std::string, std::string> brief_of(LoopOutcome outcome) {
  if (auto* finished = std::get_if<Finished>(&outcome)) {
    if (finished->text.empty()) return std::unexpected("the researcher produced no text");
    return std::move(finished->text);
  }
  if (auto* out = std::get_if<OutOfTurns>(&outcome)) {
    if (!out->last_words || out->last_words->empty()) return std::unexpected("ran out of turns without a final brief");
    return std::move(*out->last_words);
  }
  if (std::holds_alternative<Aborted>(outcome)) return std::unexpected("aborted");
  return std::unexpected(std::move(std::get<Failed>(outcome).message));
}

// Removes the job folder with everything in it when the job ends: at the end of the step on
// the blocking pool, or here when the step's frame goes without getting there.
class JobFolder {
 public:
  explicit JobFolder(fs::path path) : path_(std::move(path)) {}
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  ~JobFolder() {
    if (!path_.empty()) remove_folder(path_);
  }
  const fs::path& path() const { return path_; }
  asio::awaitable<void> remove() {
    auto remove = [path = std::exchange(path_, {})] { remove_folder(path); };
    co_await base::run_blocking(std::move(remove));
  }

 private:
  static void remove_folder(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path_;
};

}  // namespace

std::expected<fs::path, std::string> make_job_folder(const fs::path& root) {
  fs::path base = root;
  if (base.empty()) {
    std::error_code error;
    base = fs::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
  }
  std::string pattern = (base / ".tmpXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  return fs::path(pattern);
}

std::string_view research_system_prompt() { return prompts::text::subagents_research; }

std::string research_first_message(std::string_view question, std::string_view context) {
  std::string message = "Question: " + std::string(question);
  if (!context.empty()) message += "\n\nContext: " + std::string(context);
  return message;
}

Json research_result(std::string_view brief, const std::vector<std::string>& fetched_urls,
                     const std::vector<corvanel::tools::citation::Source>& recorded) {
  Json sources = Json::array();
  for (const citations::BriefLink& link : citations::research_source_links(brief, fetched_urls)) {
    sources.push_back(Json{{"title", link.title}, {"url", link.url}});
  }
  Json cited = Json::array();
  const std::string normalized = text::normalize_for_match(brief);
  for (const auto& source : citations::cited_sources(recorded, normalized, citations::kCitedSourceLimit)) {
    cited.push_back(corvanel::tools::citation::write_source(source));
  }
  return Json{{"brief", std::string(brief)}, {"sources", std::move(sources)}, {"citedSources", std::move(cited)}};
}

corvanel::tools::ToolRegistry research_tools(const jobs::AgentServices& services, ResearchToolParts parts,
                                             const ResearchEnvironment& environment) {
  namespace web = corvanel::tools::web;
  namespace pdf = corvanel::tools::pdf;
  namespace scholar = corvanel::tools::scholar;
  corvanel::tools::ToolRegistry registry;
  register_tool(registry, web::new_web_search_tool(services.web_search));
  if (parts.scholar && services.scholar) {
    // Asked at every scholarly call, so a style changed mid-job applies from the next call on.
    scholar::CitationStyleSource style = [settings = services.settings] {
      return citations::citation_style_or_default(settings());
    };
    register_tool(registry, scholar::new_scholar_search_tool(services.scholar, std::move(parts.discipline), style,
                                                             parts.sources));
    register_tool(registry, scholar::new_scholar_paper_tool(services.scholar, style, parts.sources));
  }
  register_tool(registry, web::new_web_fetch_tool(std::move(parts.web), environment.web_fetch));
  auto context = std::make_shared<const pdf::PdfToolContext>(
      pdf::PdfToolContext{std::move(parts.workspace), services.pdf, environment.pdf_allow_loopback});
  register_tool(registry, pdf::new_web_fetch_pdf_tool(context));
  register_tool(registry, pdf::new_pdf_info_tool(context));
  register_tool(registry, pdf::new_pdf_extract_tool(context));
  register_tool(registry, pdf::new_pdf_search_tool(context));
  return registry;
}

asio::awaitable<JobOutcome> run_research(SubagentJob job, engine::EnginePtr engine, Json input,
                                         ResearchEnvironment environment) {
  const std::string question = text::string_member(input, "question");
  if (question.empty()) co_return research_failure(input, "the dispatch carried no question");
  const std::string context = text::string_member(input, "context");

  // The blocking pool's work as named callables: g++ 12 mishandles temporaries in a co_await.
  auto make_folder = [root = environment.temp_root] { return make_job_folder(root); };
  auto made = co_await base::run_blocking(std::move(make_folder));
  if (!made) co_return research_failure(input, "no job directory: " + made.error());
  JobFolder folder(std::move(*made));

  const jobs::AgentServicesPtr services = job.services;
  auto web = corvanel::tools::web::new_subagent_web_client(co_await asio::this_coro::executor, services->settings,
                                                           environment.web_client);
  if (!web) {
    co_await folder.remove();
    co_return research_failure(input, web.error());
  }
  // Settings and the chat's subject are file reads: both on the blocking pool.
  auto lookup = [services, chat_id = job.chat_id]() -> std::optional<std::string> {
    return services->discipline ? services->discipline(chat_id) : std::nullopt;
  };
  auto discipline = co_await base::run_blocking(std::move(lookup));
  auto scholar_switch = [services] { return services->settings().agent_tools.scholar; };
  const bool scholar = co_await base::run_blocking(std::move(scholar_switch));
  auto sources = std::make_shared<corvanel::tools::scholar::SourceRegister>();
  const corvanel::tools::ToolRegistry registry = research_tools(
      *services, ResearchToolParts{std::move(*web), folder.path(), scholar, std::move(discipline), sources},
      environment);

  std::vector<std::string> fetched_urls;
  LoopCallbacks callbacks;
  callbacks.on_usage = job.report.usage;
  callbacks.on_tool_call = [&job](std::string name, Json arguments) -> asio::awaitable<void> {
    if (job.report.activity) co_await job.report.activity(jobs::tool_progress_label(name, arguments));
  };
  // Only a page that was fetched is a source: an address the guard refused, or one that failed,
  // was never read.
  callbacks.on_tool_result = [&fetched_urls](const std::string& name, const Json& arguments,
                                             const corvanel::tools::ToolOutput& output) {
    if ((name != "web_fetch" && name != "web_fetch_pdf") || output.is_error || !arguments.is_object()) return;
    const auto url = arguments.find("url");
    if (url != arguments.end() && url->is_string()) fetched_urls.push_back(url->get<std::string>());
  };
  turn::ChatWindowPtr window = co_await turn::open_chat_window(job.services->chats, job.chat_id);
  // A named request, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  AgentLoopRequest request{
      .first_message = research_first_message(question, context),
      .engine = std::move(engine),
      .system_prompt = std::string(research_system_prompt()),
      .registry = &registry,
      .cancel = job.cancel,
      .callbacks = std::move(callbacks),
      .step_limit = kResearchStepLimit,
      .thinking_level = std::nullopt,
      .clock = environment.clock,
      .window = std::move(window),
  };
  LoopOutcome outcome = co_await run_agent_loop(std::move(request));
  co_await folder.remove();

  auto brief = brief_of(std::move(outcome));
  if (!brief) co_return research_failure(input, brief.error());
  std::vector<corvanel::tools::citation::Source> recorded;
  {
    std::lock_guard lock(sources->mutex);
    recorded = sources->sources;
  }
  co_return JobOutcome{research_result(*brief, fetched_urls, recorded), false};
}

asio::awaitable<JobOutcome> run_research_job(JobProgressPtr progress, engine::EnginePtr engine, Json input) {
  SubagentJob job{progress->services, progress->chat_id, progress->cancel, job_reporting(progress)};
  ResearchEnvironment product_environment;
  co_return co_await run_research(std::move(job), std::move(engine), std::move(input), std::move(product_environment));
}

}  // namespace corvanel::agents::subagents
