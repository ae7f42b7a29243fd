#pragma once
// The research sub-agent: answers one question for a lesson in progress in a conversation of
// its own (at most 12 model calls) with web, scholarly and PDF tools, and returns the brief with
// the links it relied on and the scholarly records it cites:
//
//   {"brief": "...", "sources": [{"title", "url"}, ... at most 10], "citedSources": [Source, ... at most 20]}
//
// Each job gets a fresh folder of its own in the system's temporary folder (mode 0700) for the
// PDFs it downloads; the folder goes with everything in it when the job ends, however it ends.
//
//   JobOutcome outcome = co_await run_research(job, engine, Json{{"question", "..."}, {"context", "..."}});
#include "agents/jobs/job_services.h"
#include "agents/subagents/subagent_job.h"
#include "base/async/clock.h"
#include "base/json.h"
#include "engine/engine.h"
#include "tools/citation/source.h"
#include "tools/registry.h"
#include "tools/scholar/scholar_tools.h"
#include "tools/web/fetch.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::subagents {

inline constexpr std::uint64_t kResearchStepLimit = 12;

// What the product fixes and tests replace: where the job folder is made and how the web tools
// reach addresses (tests: a local server on loopback, their own name resolver and CA file).
struct ResearchEnvironment {
  std::filesystem::path temp_root;  // empty: the system's temporary folder
  net::ClientOptions web_client{};
  corvanel::tools::web::WebFetchOptions web_fetch{};
  bool pdf_allow_loopback = false;
  const base::Clock* clock = &base::real_clock();  // the tools' time-outs
};

// The research tools as the model sees them, in this order: web_search; scholar_search and
// scholar_paper when `scholar` is on and a scholarly client exists; web_fetch; web_fetch_pdf,
// pdf_info, pdf_extract, pdf_search over `workspace`. The scholarly tools take the learner's
// citation style from the settings at every call and record their papers in `sources`.
struct ResearchToolParts {
  corvanel::tools::web::SubagentWebClient web;
  std::filesystem::path workspace;
  bool scholar = true;                       // agent.tools.scholar
  std::optional<std::string> discipline;     // of the owning chat's subject
  corvanel::tools::scholar::SourceRegisterHandle sources;
};
corvanel::tools::ToolRegistry research_tools(const jobs::AgentServices& services, ResearchToolParts parts,
                                             const ResearchEnvironment& environment);

// The researcher's system prompt, headed "# Research agent".
std::string_view research_system_prompt();

// "Question: {question}", followed by "\n\nContext: {context}" when the context is not empty.
std::string research_first_message(std::string_view question, std::string_view context);

// The result of a finished brief: its links (or, when it has none, the fetched addresses) and
// the recorded sources it cites by DOI or title.
Json research_result(std::string_view brief, const std::vector<std::string>& fetched_urls,
                     const std::vector<corvanel::tools::citation::Source>& recorded);

// A fresh, uniquely named folder ".tmpXXXXXX" inside `root`, mode 0700; the error is the
// system's text.
std::expected<std::filesystem::path, std::string> make_job_folder(const std::filesystem::path& root);

// No default for `environment`: g++ 12 destroys a coroutine's defaulted class argument twice.
boost::asio::awaitable<jobs::JobOutcome> run_research(SubagentJob job, engine::EnginePtr engine, Json input,
                                                      ResearchEnvironment environment);

}  // namespace corvanel::agents::subagents
