/*
 * Implements the two agent tools for scholarly literature, one searching by topic and one looking
 * up a DOI. A search reads its arguments, asks several indexes at once, turns to Crossref only
 * when their answers fall short, then ranks, filters and formats the papers. A lookup asks
 * OpenAlex first and Crossref when that record failed or has gaps. Both register the papers they
 * return in the shared source register, which is guarded by its mutex, and both report partial
 * failures as notes, replying with an error only when no index answered or the input is unusable.
 */
#include "tools/scholar/scholar_tools.h"

#include "base/unicode.h"
#include "tools/scholar/backends/crossref.h"
#include "tools/scholar/backends/openalex.h"
#include "tools/scholar/fanout.h"
#include "tools/scholar/fields.h"
#include "tools/scholar/ids.h"
#include "tools/scholar/rank.h"
#include "tools/tool_schema.h"

#include <limits>

namespace corvanel::tools::scholar {
namespace {

// The model reads this text, and it names the result keys `citation` and oaPdf; renaming either in
// paper_result_json or paper_summary_json means changing it here too.
constexpr std::string_view kScholarSearchDescription =
    "Search peer-reviewed literature (OpenAlex, Semantic Scholar, Crossref; PubMed for biomedical topics). Returns "
    "compact records: title, authors, year, venue, DOI link, open-access PDF link when one exists, a short abstract, "
    "and `citation` \u2014 the reference already formatted in the learner's citation style. Prefer it over web_search "
    "whenever a claim needs primary literature. Cite papers by their DOI link, list them by their `citation` string "
    "exactly as given, and cite ONLY papers this tool returned \u2014 never a citation recalled from memory or pieced "
    "together. scholar_paper gives one DOI's fuller abstract; web_fetch_pdf reads an oaPdf.";

constexpr std::string_view kScholarPaperDescription =
    "Look up one paper by DOI: its fuller abstract, reference and citation counts, venue, publication details, an "
    "open-access PDF link when one exists, and `citation` (the reference in the learner's citation style \u2014 use "
    "it verbatim). Use it on DOIs scholar_search returned. To read the paper itself, pass its oaPdf link to "
    "web_fetch_pdf.";

// Sent as a note beside an empty results array, not as an error: the indexes answered, they just
// had nothing that fits.
constexpr std::string_view kNoMatchNote =
    "No papers matched. Broaden the query or relax the year/open-access filters; do not cite anything for this claim "
    "from memory.";

std::string_view scholar_style_key(citation::CitationStyle style) {
  switch (style) {
    case citation::CitationStyle::apa: return "apa";
    case citation::CitationStyle::mla: return "mla";
    case citation::CitationStyle::chicago: return "chicago";
  }
  return "apa";
}

// Called on each tool call rather than once at construction, so a style changed in between takes
// effect. An empty source means APA.
citation::CitationStyle scholar_ask_style(const CitationStyleSource& style) {
  return style ? style() : citation::CitationStyle::apa;
}

// Anything but a JSON integer, such as "2020" in quotes or 2020.5, counts as no bound rather than
// as an error.
std::optional<std::int64_t> scholar_integer_year(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // A larger value would turn negative in the cast below, so it is dropped.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// --- scholar_search ---

struct ScholarSearchCall {
  // notes travel with a successful reply; failures are only used for the error reply when no index
  // answered.
  std::vector<std::string> notes;
  std::vector<std::string> failures;
  std::vector<ScholarGroup> answered;
  // Names of the indexes that answered, including those that found no papers.
  Json consulted = Json::array();

  // Sorts one index's outcome into the lists above: a failure yields a note and a failure text, a
  // success a group to rank. The papers are moved out, so the outcome must not be read afterwards.
  void take(ScholarBackend backend, ScholarOutcome&& outcome) {
    const std::string name(backend_display_name(backend));
    if (!outcome) {
      notes.push_back(name + " unavailable (" + outcome.error() + "); results come from the other sources.");
      failures.push_back(name + ": " + outcome.error());
      return;
    }
    answered.push_back({backend, std::move(*outcome)});
    consulted.push_back(name);
  }
};

// Decides whether the slower second round is needed, by ranking and filtering the first answers
// just as the final list will be. With a limit of 8, 7 passing papers ask for Crossref and 8 do
// not.
bool scholar_needs_crossref(const ScholarFanOut& fan_out, const ScholarQuery& query) {
  if (query.open_access_only) return false;
  if (!fan_out.openalex) return true;
  std::vector<ScholarGroup> copies;
  // The lists are copied because rank_papers consumes its input and the caller still needs fan_out
  // for the real ranking.
  copies.push_back({ScholarBackend::openalex, *fan_out.openalex});
  if (fan_out.semantic_scholar) copies.push_back({ScholarBackend::semantic_scholar, *fan_out.semantic_scholar});
  // Two checks: the outer one tells whether PubMed was asked, the inner one whether it answered.
  if (fan_out.pubmed && *fan_out.pubmed) copies.push_back({ScholarBackend::pubmed, **fan_out.pubmed});
  std::size_t passing = 0;
  for (const ScholarPaper& paper : rank_papers(std::move(copies))) {
    if (paper_passes_filters(paper, query)) ++passing;
  }
  return passing < query.limit;
}

std::string scholar_join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// What one call gathers stays in local variables of call(), which is const; the members are only
// the handles and settings given at construction.
class ScholarSearchTool final : public AgentTool {
 public:
  ScholarSearchTool(ScholarClientHandle client, std::optional<std::string> subject, CitationStyleSource style,
                    SourceRegisterHandle sources)
      : client_(std::move(client)), subject_(std::move(subject)), style_(std::move(style)), sources_(std::move(sources)) {}

  std::string name() const override { return "scholar_search"; }
  std::string description() const override { return std::string(kScholarSearchDescription); }
  Json input_schema() const override { return scholar_search_schema(); }
  std::chrono::milliseconds timeout() const override { return kScholarToolTimeout; }

  boost::asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override {
    const ScholarQuery query = read_scholar_search_args(arguments);
    if (query.query.empty()) co_return error_reply("scholar_search needs a non-empty query.");
    // Equal years pass and search that single year; a lone bound is left unchecked.
    if (query.year_from && query.year_to && *query.year_from > *query.year_to) {
      co_return error_reply("scholar_search: yearFrom " + std::to_string(*query.year_from) + " is after yearTo " +
                            std::to_string(*query.year_to) + ".");
    }
    // The subject must match one of the two names exactly, case included; for other subjects the
    // query text decides.
    const bool ask_pubmed =
        (subject_ && (*subject_ == "biology" || *subject_ == "microbiology")) || is_biomedical_topic(query.query);
    ScholarFanOut fan_out = co_await scholar_fan_out(*client_, query, ask_pubmed);
    std::optional<ScholarOutcome> crossref;
    // Crossref has to wait for the fan-out because the decision depends on its answers. It must
    // also come before the take() calls below, which move those answers away.
    if (scholar_needs_crossref(fan_out, query)) crossref = co_await query_crossref(*client_, query);

    ScholarSearchCall call;
    call.take(ScholarBackend::openalex, std::move(fan_out.openalex));
    call.take(ScholarBackend::semantic_scholar, std::move(fan_out.semantic_scholar));
    if (fan_out.pubmed) call.take(ScholarBackend::pubmed, std::move(*fan_out.pubmed));
    if (crossref) call.take(ScholarBackend::crossref, std::move(*crossref));
    // An index that answered with no papers still counts as answered, so this is reached only when
    // each index asked has failed.
    if (call.answered.empty()) {
      co_return error_reply("scholar_search failed: every scholarly source failed \u2014 " +
                            scholar_join(call.failures, "; ") +
                            ". Try again later, or fall back to web_search and say the literature search was "
                            "unavailable.");
    }

    std::vector<ScholarPaper> kept;
    for (ScholarPaper& paper : rank_papers(std::move(call.answered))) {
      // Filtering happens while collecting, so papers that fail the filters do not use up the
      // limit.
      if (kept.size() >= query.limit) break;
      if (paper_passes_filters(paper, query)) kept.push_back(std::move(paper));
    }
    if (kept.empty()) call.notes.emplace_back(kNoMatchNote);
    const citation::CitationStyle style = scholar_ask_style(style_);
    // Registers just the papers the agent will see, not everything the indexes returned.
    register_paper_sources(sources_, kept);

    Json results = Json::array();
    for (const ScholarPaper& paper : kept) results.push_back(paper_result_json(paper, kScholarSearchAbstractChars, style));
    Json content = Json::object();
    content["results"] = std::move(results);
    if (!call.notes.empty()) content["notes"] = call.notes;
    Json details = Json::object();
    // count is taken after filtering and limiting, while pubmed tells whether PubMed was asked,
    // not whether it answered; consulted shows the latter.
    details["count"] = kept.size();
    details["consulted"] = std::move(call.consulted);
    details["pubmed"] = ask_pubmed;
    details["citationStyle"] = scholar_style_key(style);
    co_return json_reply(std::move(content), std::move(details));
  }

 private:
  ScholarClientHandle client_;
  std::optional<std::string> subject_;
  CitationStyleSource style_;
  SourceRegisterHandle sources_;
};

// --- scholar_paper ---

std::expected<ScholarPaper, std::string> scholar_read_openalex_single(std::string_view body) {
  auto document = parse_answer_json(body);
  if (!document) return std::unexpected(std::move(document.error()));
  auto paper = read_openalex_work(document->root());
  // Reporting this as an error keeps scholar_fetch_one from remembering a body that gave no usable
  // record.
  if (!paper) return std::unexpected(std::string("the record had no title"));
  return std::move(*paper);
}

// Fetches one URL and hands the body to read, which must return an expected paper. client is held
// by reference across the awaits, so it must outlive the coroutine; url and read are taken by
// value and live in its frame.
template <class Read>
boost::asio::awaitable<std::expected<ScholarPaper, std::string>> scholar_fetch_one(
    const ScholarClient& client, ScholarBackend backend, std::expected<std::string, std::string> url, Read read) {
  // A URL that could not be built ends here, before any request, with its own message as the
  // error.
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto body = co_await scholar_get_with_retry(client, backend, *url);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto paper = read(*body);
  // Only a body that read accepted is remembered. url and body are moved here, which is fine as
  // neither is used again.
  if (paper) remember_scholar_answer(client, std::move(*url), std::move(*body));
  co_return paper;
}

// A failed OpenAlex lookup always returns true here; the final error branch of scholar_paper
// relies on that.
bool scholar_wants_crossref(const std::expected<ScholarPaper, std::string>& openalex) {
  if (!openalex) return true;
  if (!openalex->abstract_text || !openalex->references) return true;
  // A chapter's citation names the editors of its book, so a chapter without them is worth a
  // second request even when abstract and reference count are there.
  return openalex->editors.empty() && openalex->publication_type &&
         source_kind_for_type(*openalex->publication_type) == citation::SourceKind::chapter;
}

class ScholarPaperTool final : public AgentTool {
 public:
  ScholarPaperTool(ScholarClientHandle client, CitationStyleSource style, SourceRegisterHandle sources)
      : client_(std::move(client)), style_(std::move(style)), sources_(std::move(sources)) {}

  std::string name() const override { return "scholar_paper"; }
  std::string description() const override { return std::string(kScholarPaperDescription); }
  Json input_schema() const override { return scholar_paper_schema(); }
  std::chrono::milliseconds timeout() const override { return kScholarToolTimeout; }

  boost::asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override {
    const Json* given = corvanel::find_member(arguments, "doi");
    // A missing or non-string doi becomes empty text, so it ends in the same error reply as a
    // malformed one.
    const std::string input = given && given->is_string() ? given->get<std::string>() : std::string();
    const auto doi = normalize_doi(input);
    if (!doi) {
      // Dumping the input as JSON puts it in quotes and escapes control characters, so the message
      // stays on one line.
      co_return error_reply("scholar_paper: " + Json(input).dump() + " is not a DOI (expected 10.xxxx/\u2026 or a " +
                            std::string(kDoiResolverHost) + " link).");
    }
    const ScholarClient& client = *client_;
    auto openalex = co_await scholar_fetch_one(client, ScholarBackend::openalex,
                                               openalex_doi_url(client.bases().openalex, *doi),
                                               scholar_read_openalex_single);
    // Empty means Crossref was not asked; a value holds either its paper or its error.
    std::optional<std::expected<ScholarPaper, std::string>> crossref;
    if (scholar_wants_crossref(openalex)) {
      crossref = co_await scholar_fetch_one(client, ScholarBackend::crossref,
                                            crossref_work_url(client.bases().crossref, *doi), read_crossref_message);
    }

    std::vector<std::string> notes;
    ScholarPaper paper;
    if (openalex && crossref && *crossref) {
      std::vector<ScholarGroup> groups;
      groups.push_back({ScholarBackend::openalex, {std::move(*openalex)}});
      groups.push_back({ScholarBackend::crossref, {std::move(**crossref)}});
      // With a shared DOI the two records merge into one. Otherwise OpenAlex's still comes first:
      // it scores at least 0.1, Crossref's at most 0.05 + 0.05, and the stable sort keeps OpenAlex
      // ahead on a tie.
      paper = std::move(rank_papers(std::move(groups)).front());
    } else if (openalex) {
      // The note appears only when Crossref was asked and failed; a complete OpenAlex record needs
      // none.
      if (crossref) notes.push_back("Crossref unavailable (" + crossref->error() + "); the record is OpenAlex's alone.");
      paper = std::move(*openalex);
    } else if (crossref && *crossref) {
      notes.push_back("OpenAlex unavailable (" + openalex.error() + "); the record is Crossref's.");
      paper = std::move(**crossref);
    } else {
      // Getting here means OpenAlex failed, so Crossref was asked, and it failed too; both error()
      // calls therefore have an error to read.
      co_return error_reply("scholar_paper failed for " + *doi + ": OpenAlex: " + openalex.error() +
                            "; Crossref: " + crossref->error());
    }

    const citation::CitationStyle style = scholar_ask_style(style_);
    // The braces copy the paper, which is still needed below.
    register_paper_sources(sources_, {paper});
    Json content = paper_result_json(paper, kScholarPaperAbstractChars, style);
    // These details are added only for a single lookup; search results leave them out to stay
    // compact.
    if (paper.references) content["references"] = *paper.references;
    for (auto [key, field] : {std::pair{"publisher", &ScholarPaper::publisher}, std::pair{"volume", &ScholarPaper::volume},
                              std::pair{"issue", &ScholarPaper::issue}, std::pair{"pages", &ScholarPaper::pages},
                              std::pair{"isbn", &ScholarPaper::isbn}}) {
      if (paper.*field) content[key] = *(paper.*field);
    }
    if (!notes.empty()) content["notes"] = notes;
    Json details = Json::object();
    details["doi"] = *doi;
    details["citationStyle"] = scholar_style_key(style);
    co_return json_reply(std::move(content), std::move(details));
  }

 private:
  ScholarClientHandle client_;
  CitationStyleSource style_;
  SourceRegisterHandle sources_;
};

}  // namespace

// Adds papers to the register or refreshes them: a source with a known key replaces the listed one
// in place, so the list keeps its order and a repeated search adds no duplicates.
void register_paper_sources(const SourceRegisterHandle& sources, const std::vector<ScholarPaper>& papers) {
  // Without a register the tools still work and nothing is recorded.
  if (!sources) return;
  // Held for the whole loop, so papers from concurrent calls cannot slip between the search for a
  // key and the insertion.
  std::lock_guard lock(sources->mutex);
  for (const ScholarPaper& paper : papers) {
    citation::Source source = paper_to_source(paper);
    const std::string key = citation::source_key(source);
    auto same = std::find_if(sources->sources.begin(), sources->sources.end(),
                             [&](const citation::Source& listed) { return citation::source_key(listed) == key; });
    if (same != sources->sources.end()) {
      *same = std::move(source);
    } else {
      sources->sources.push_back(std::move(source));
    }
  }
}

// Reads leniently: a value of the wrong type falls back to its default instead of failing. An
// empty query is passed on for call() to reject.
ScholarQuery read_scholar_search_args(const Json& arguments) {
  ScholarQuery query;
  const Json* text = corvanel::find_member(arguments, "query");
  if (text && text->is_string()) query.query = std::string(base::trim(text->get_ref<const std::string&>()));
  const Json* limit = corvanel::find_member(arguments, "limit");
  std::uint64_t wanted = 8;
  if (limit && limit->is_number_unsigned()) wanted = limit->get<std::uint64_t>();
  // Covers integers stored as signed. A negative limit is ignored and leaves the default, so -3
  // gives 8.
  if (limit && limit->is_number_integer() && !limit->is_number_unsigned() && limit->get<std::int64_t>() >= 0) {
    wanted = static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  // 0 becomes 1 and 50 becomes 20; clamping before the cast keeps huge values from wrapping in 32
  // bits.
  query.limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, 1, 20));
  query.year_from = scholar_integer_year(corvanel::find_member(arguments, "yearFrom"));
  query.year_to = scholar_integer_year(corvanel::find_member(arguments, "yearTo"));
  const Json* open = corvanel::find_member(arguments, "openAccessOnly");
  query.open_access_only = open && open->is_boolean() && open->get<bool>();
  return query;
}

Json scholar_search_schema() {
  // The limit's range and default repeat those in read_scholar_search_args, which still clamps
  // what a model sends; change them together.
  return tool_schema_object({
      {"query", Json{{"type", "string"}, {"description", "Topic or claim to find papers on."}}, true},
      {"yearFrom", Json{{"type", "integer"}, {"description", "Earliest publication year."}}, false},
      {"yearTo", Json{{"type", "integer"}, {"description", "Latest publication year."}}, false},
      {"openAccessOnly", Json{{"type", "boolean"}, {"description", "Only papers with a free full text."}}, false},
      {"limit", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"description", "Results wanted (default 8)."}},
       false},
  });
}

Json scholar_paper_schema() {
  return tool_schema_object({
      {"doi",
       Json{{"type", "string"}, {"description", "The DOI, bare (10.\u2026) or as a " + std::string(kDoiResolverHost) + " link."}},
       true},
  });
}

ToolHandle new_scholar_search_tool(ScholarClientHandle client, std::optional<std::string> subject,
                                   CitationStyleSource style, SourceRegisterHandle sources) {
  return std::make_shared<ScholarSearchTool>(std::move(client), std::move(subject), std::move(style), std::move(sources));
}

ToolHandle new_scholar_paper_tool(ScholarClientHandle client, CitationStyleSource style, SourceRegisterHandle sources) {
  return std::make_shared<ScholarPaperTool>(std::move(client), std::move(style), std::move(sources));
}

}  // namespace corvanel::tools::scholar
