#pragma once
// What a research job's result lists from its brief: the web links the brief cites (or, when it
// has none, the addresses the sub-agent fetched) and the scholarly sources the brief names.
// Addresses are shown and stored without any user-info part ("user:password@"), so a
// credential written into an address never reaches the learner or a stored result.
#include "tools/citation/source.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::citations {

// One link of a brief: its visible text (or the host when that is blank) and its address.
struct BriefLink {
  std::string title;
  std::string url;

  bool operator==(const BriefLink&) const = default;
};

inline constexpr std::size_t kResearchSourceLinkLimit = 10;
inline constexpr std::size_t kCitedSourceLimit = 20;

// The distinct http and https Markdown links of the brief, in order of first occurrence.
std::vector<BriefLink> extract_brief_links(std::string_view brief);
// The links of a research result: the brief's links, or when it has none the fetched addresses
// (each titled with its host, else the address), each address once; at most 10.
std::vector<BriefLink> research_source_links(std::string_view brief, const std::vector<std::string>& fetched_urls);

// The host of an http or https address: what follows the scheme up to the first "/", "?" or
// "#", without a user-info part; may be empty. None for any other text.
std::optional<std::string> url_host(std::string_view address);
// The address without the user-info part of its authority; unchanged when it has none.
std::string without_user_info(std::string_view address);

// Whether the brief (normalized with normalize_for_match) names the source by its DOI or by
// a title of at least 12 characters.
bool cites_source(std::string_view normalized_brief, const corvanel::tools::citation::Source& source);
// Copies of the sources the brief cites, in list order, at most `limit`.
std::vector<corvanel::tools::citation::Source> cited_sources(const std::vector<corvanel::tools::citation::Source>& sources,
                                                   std::string_view normalized_brief, std::size_t limit);

}  // namespace corvanel::agents::citations
