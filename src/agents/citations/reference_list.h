#pragma once
// Exact references in the teaching agent's replies. The sources a session has already cited
// (the works `openstax_read` read, the sources delivered research briefs cite) are collected
// once per turn; a list line under a References heading that names one of them, by DOI or by
// a title of 12 characters or more, is rewritten into that source's formatted citation.
//
//   auto entries = build_citation_entries(session, style);          // once per turn
//   if (auto text = rewrite_reference_list(reply_text, entries)) reply_text = std::move(*text);
#include "base/json.h"
#include "store/session/record.h"
#include "tools/citation/format.h"
#include "tools/citation/source.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::citations {

// One cited source prepared for matching.
struct CitationEntry {
  std::string title_key;              // normalize_reference_text of the title, trailing "." removed
  std::string citation;               // formatted in the learner's style, with its licence line
  std::optional<std::string> doi_key; // trimmed, lower-cased DOI; none when blank
};

// The sources cited in the session, in order of first citation, one per `source_key`.
std::vector<corvanel::tools::citation::Source> collect_cited_sources(const store::session::SessionRecord& session);
// Appends the source the value reads as, unless it does not read, has a blank title, or a
// source with the same key is already listed.
void add_cited_source(std::vector<corvanel::tools::citation::Source>& sources, const Json& value);
std::vector<CitationEntry> build_citation_entries(const store::session::SessionRecord& session,
                                                  corvanel::tools::citation::CitationStyle style);

// The text with its reference lines rewritten; none when no line changed.
std::optional<std::string> rewrite_reference_list(std::string_view text, const std::vector<CitationEntry>& entries);
// "References" alone, in any ASCII case, after heading marks, bold marks and a trailing colon.
bool is_references_heading(std::string_view line);
// Dashes and typographic quotes folded to ASCII, "*" and "_" deleted, white space collapsed,
// lower-cased.
std::string normalize_reference_text(std::string_view text);

}  // namespace corvanel::agents::citations
