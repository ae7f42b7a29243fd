/*
 * Scans a brief for Markdown links and for mentions of known sources. extract_brief_links passes
 * http and https addresses to add_link, which drops user info, rejects repeats and picks a title;
 * research_source_links sends the fetched addresses down the same path when the brief yields no
 * link. Source matching is separate: cited_sources puts one source at a time to cites_source, and
 * both expect a brief the caller has already normalized.
 */
#include "agents/citations/brief_links.h"

#include "agents/text/text_rules.h"
#include "base/unicode.h"

#include <algorithm>

namespace corvanel::agents::citations {
namespace {

constexpr std::size_t kMinTitleChars = 12;

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of "scheme://authority..." starts; npos without such a prefix.
std::size_t authority_start(std::string_view address) {
  const std::size_t separator = address.find("://");
  // A separator at 0 means an empty scheme, so this test has to come before the read of scheme[0].
  if (separator == 0 || separator == std::string_view::npos) return std::string_view::npos;
  const std::string_view scheme = address.substr(0, separator);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return std::string_view::npos;
  if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return std::string_view::npos;
  return separator + 3;
}

// The authority as written: up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

std::string_view drop_user_info(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

bool has_web_scheme(std::string_view address) {
  return (address.size() >= 7 && address.starts_with("http://")) ||
         (address.size() >= 8 && address.starts_with("https://"));
}

void add_link(std::vector<BriefLink>& links, std::string_view title, std::string_view address) {
  std::string url = without_user_info(address);
  // Compared after the user info is gone, so two addresses that differ only there become one link,
  // under the first one's title.
  if (std::any_of(links.begin(), links.end(), [&](const BriefLink& link) { return link.url == url; })) return;
  std::string shown(base::trim(title));
  if (shown.empty()) shown = url_host(url).value_or(url);
  links.push_back({std::move(shown), std::move(url)});
}

}  // namespace

std::optional<std::string> url_host(std::string_view address) {
  std::string_view rest;
  if (address.size() > 7 && address.starts_with("https://")) {
    rest = address.substr(8);
  } else if (address.starts_with("http://")) {
    rest = address.substr(7);
  } else {
    return std::nullopt;
  }
  return std::string(drop_user_info(authority_of(rest)));
}

std::string without_user_info(std::string_view address) {
  const std::size_t start = authority_start(address);
  if (start == std::string_view::npos) return std::string(address);
  const std::string_view authority = authority_of(address.substr(start));
  const std::string_view host = drop_user_info(authority);
  if (host.size() == authority.size()) return std::string(address);
  return std::string(address.substr(0, start)) + std::string(host) +
         std::string(address.substr(start + authority.size()));
}

std::vector<BriefLink> extract_brief_links(std::string_view brief) {
  std::vector<BriefLink> links;
  std::size_t position = 0;
  while (true) {
    const std::size_t opener = brief.find("](", position);
    if (opener == std::string_view::npos) break;
    const std::size_t bracket = brief.substr(position, opener - position).rfind('[');
    if (bracket == std::string_view::npos) {
      position = opener + 2;
      continue;
    }
    const std::size_t text_start = position + bracket + 1;
    const std::size_t closer = brief.find(')', opener + 2);
    // With no ")" after this opener, no later link can close either, so the scan ends.
    if (closer == std::string_view::npos) break;
    const std::string_view address = base::trim(brief.substr(opener + 2, closer - opener - 2));
    if (has_web_scheme(address)) add_link(links, brief.substr(text_start, opener - text_start), address);
    position = closer + 1;
  }
  return links;
}

std::vector<BriefLink> research_source_links(std::string_view brief, const std::vector<std::string>& fetched_urls) {
  std::vector<BriefLink> links = extract_brief_links(brief);
  if (links.empty()) {
    for (const std::string& url : fetched_urls) add_link(links, "", url);
  }
  // Cut after repeats are gone, so the limit counts distinct addresses and keeps the earliest.
  if (links.size() > kResearchSourceLinkLimit) links.resize(kResearchSourceLinkLimit);
  return links;
}

// Whether a text names anything: an empty or punctuation-only needle occurs in every brief.
bool has_letter_or_digit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = base::next_scalar(text, i);
    if ((c >= '0' && c <= '9') || base::is_alphabetic(c) || base::is_numeric(c)) return true;
  }
  return false;
}

bool cites_source(std::string_view normalized_brief, const corvanel::tools::citation::Source& source) {
  if (source.doi) {
    const std::string doi = base::to_lower(base::trim(*source.doi));
    if (has_letter_or_digit(doi) && normalized_brief.find(doi) != std::string_view::npos) return true;
  }
  std::string title = text::normalize_for_match(source.title);
  // Counted before the trailing full stops go. A title of dots alone could strip down to nothing,
  // and find reports an empty needle at 0; has_letter_or_digit below rejects it.
  if (base::count_scalars(title) < kMinTitleChars) return false;
  while (title.ends_with('.')) title.pop_back();
  return has_letter_or_digit(title) && normalized_brief.find(title) != std::string_view::npos;
}

std::vector<corvanel::tools::citation::Source> cited_sources(const std::vector<corvanel::tools::citation::Source>& sources,
                                                   std::string_view normalized_brief, std::size_t limit) {
  std::vector<corvanel::tools::citation::Source> out;
  for (const corvanel::tools::citation::Source& source : sources) {
    // Tested before the match, so a limit of zero gives an empty list and a full list ends the
    // scan.
    if (out.size() >= limit) break;
    if (cites_source(normalized_brief, source)) out.push_back(source);
  }
  return out;
}

}  // namespace corvanel::agents::citations
