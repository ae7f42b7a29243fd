#pragma once
// How every scholarly request address is formed from its service's configured base address:
// trailing slashes dropped, the path appended, the whole read by the URL standard; query pairs
// form-encoded in the order given; DOIs as path segments, each piece percent-encoded so that
// "#", "?" and " " inside a DOI start neither a fragment nor a query.
#include "net/web_url.h"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::tools::scholar {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The base without its trailing "/"s, then `path` (empty or starting with "/"), parsed as an
// absolute address; else "bad endpoint " + base as given + ": " + the parser's reason.
std::expected<net::WebUrl, std::string> checked_endpoint(std::string_view base, std::string_view path);

// `checked_endpoint` of base and path with the pairs as its query: the finished address.
std::expected<std::string, std::string> endpoint_with_query(std::string_view base, std::string_view path,
                                                            const QueryPairs& pairs);

// base + "/works/" + prefix + the DOI's first piece, then each further "/"-piece of the DOI as
// one more segment. "bad endpoint " + base when the base cannot take path segments.
std::expected<net::WebUrl, std::string> doi_work_url(std::string_view base, std::string_view prefix,
                                                     std::string_view doi);

// The filter parts of a search joined with ",".
std::string join_filter_parts(const std::vector<std::string>& parts);

}  // namespace corvanel::tools::scholar
