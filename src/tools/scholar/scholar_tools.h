#pragma once
// The research jobs' scholarly tools: `scholar_search` (OpenAlex, Semantic Scholar, PubMed for
// biomedical topics, Crossref as a supplement; merged, ranked, each paper with its citation)
// and `scholar_paper` (one DOI from OpenAlex, completed by Crossref). Every paper they answer
// is recorded in the job's source register, one entry per work.
//
//   auto sources = std::make_shared<SourceRegister>();
//   register_tool(tools, new_scholar_search_tool(client, subject, style_source, sources));
//   register_tool(tools, new_scholar_paper_tool(client, style_source, sources));
#include "tools/citation/format.h"
#include "tools/citation/source.h"
#include "tools/registry.h"
#include "tools/scholar/net.h"
#include "tools/scholar/paper.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::tools::scholar {

inline constexpr std::chrono::seconds kScholarToolTimeout{60};
inline constexpr std::size_t kScholarSearchAbstractChars = 600;
inline constexpr std::size_t kScholarPaperAbstractChars = 4000;

// The citation sources one research job collected, in collection order, one per work
// (`source_key`); shared by the job's scholarly tools and read by its runner.
struct SourceRegister {
  std::mutex mutex;
  std::vector<citation::Source> sources;
};
using SourceRegisterHandle = std::shared_ptr<SourceRegister>;

// The learner's citation style, asked once per call.
using CitationStyleSource = std::function<citation::CitationStyle()>;

// Records the papers' citation sources: a work already listed is replaced in place, a new one
// appended. Nothing without a register.
void register_paper_sources(const SourceRegisterHandle& sources, const std::vector<ScholarPaper>& papers);

// The arguments of scholar_search: query trimmed (empty when absent), limit 8 unless a
// non-negative integer (then 0 -> 1, above 20 -> 20), integer years, openAccessOnly flag.
ScholarQuery read_scholar_search_args(const Json& arguments);

Json scholar_search_schema();
Json scholar_paper_schema();

// `subject`: the subject of the session owning the job, when known ("biology" and
// "microbiology" always ask PubMed too). Without a style source the style is APA.
ToolHandle new_scholar_search_tool(ScholarClientHandle client, std::optional<std::string> subject,
                                   CitationStyleSource style, SourceRegisterHandle sources);
ToolHandle new_scholar_paper_tool(ScholarClientHandle client, CitationStyleSource style, SourceRegisterHandle sources);

}  // namespace corvanel::tools::scholar
