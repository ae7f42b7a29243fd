#pragma once
// Crossref: the works search, the single work by DOI, and their answers read into papers
// tagged Crossref, with the structured contributor names, place and ISBN a citation needs.
// Sends nothing.
#include "base/json_read.h"
#include "tools/scholar/paper.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::scholar {

inline constexpr std::string_view kCrossrefSelect =
    "DOI,title,author,issued,published,container-title,abstract,is-referenced-by-count,references-count,type,"
    "publisher,publisher-location,volume,issue,page,ISBN,editor";

// base + "/works" with query, rows, select and, when a year is set, filter
// ("from-pub-date:Y", "until-pub-date:Y").
std::expected<std::string, std::string> crossref_search_url(std::string_view base, const ScholarQuery& query);
// base + "/works/<DOI pieces>"; `doi` is normalised.
std::expected<std::string, std::string> crossref_work_url(std::string_view base, std::string_view doi);

// The papers of "message"."items"; "response had no items list" without one.
std::expected<std::vector<ScholarPaper>, std::string> read_crossref_items(std::string_view body);
// The work of a single-work answer; "the record had no title" without one.
std::expected<ScholarPaper, std::string> read_crossref_message(std::string_view body);
// One work object; none without a title.
std::optional<ScholarPaper> read_crossref_work(const base::JsonNode& work);

// A contributor as a citation name: family and given for a person, a whole name otherwise.
std::optional<citation::Name> csl_name(const base::JsonNode& contributor);
// A contributor as shown: "given family", the family name alone, or the whole name.
std::optional<std::string> csl_display_name(const base::JsonNode& contributor);
// An abstract's markup (JATS paragraphs and titles) as plain text, without a leading "Abstract ".
std::string clean_crossref_abstract(std::string_view text);

}  // namespace corvanel::tools::scholar
