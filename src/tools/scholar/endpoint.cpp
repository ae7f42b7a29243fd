/*
 * Turns a configured base address into finished request addresses. The search builder and the DOI
 * builder both start from checked_endpoint, so a base that does not parse comes back as an error
 * value before any query or segment is added. Filter joining stands apart and only prepares text.
 */
#include "tools/scholar/endpoint.h"

namespace corvanel::tools::scholar {

std::expected<net::WebUrl, std::string> checked_endpoint(std::string_view base, std::string_view path) {
  std::string_view shortened = base;
  while (shortened.ends_with('/')) shortened.remove_suffix(1);
  std::string joined(shortened);
  joined += path;
  auto url = net::WebUrl::parse(joined);
  if (!url) return std::unexpected("bad endpoint " + std::string(base) + ": " + url.error());
  return std::move(*url);
}

std::expected<std::string, std::string> endpoint_with_query(std::string_view base, std::string_view path,
                                                            const QueryPairs& pairs) {
  auto url = checked_endpoint(base, path);
  if (!url) return std::unexpected(std::move(url.error()));
  url->set_query_pairs(pairs);
  return url->href();
}

std::expected<net::WebUrl, std::string> doi_work_url(std::string_view base, std::string_view prefix,
                                                     std::string_view doi) {
  auto url = checked_endpoint(base, "");
  if (!url) return std::unexpected(std::move(url.error()));
  // An address with an opaque path, such as "mailto:x", parses well but has no segment list to
  // append to.
  if (url->has_opaque_path()) return std::unexpected("bad endpoint " + std::string(base));
  url->append_path_segment("works");
  std::size_t start = 0;
  bool first = true;
  // With an empty prefix, "10.1002/a/b" appends "10.1002", "a" and "b". The round that finds no
  // further slash still appends its piece, so a DOI without a slash gives one segment.
  while (true) {
    const std::size_t slash = doi.find('/', start);
    const std::string_view piece = doi.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    url->append_path_segment(first ? std::string(prefix) + std::string(piece) : std::string(piece));
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::move(*url);
}

std::string join_filter_parts(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += ',';
    joined += part;
  }
  return joined;
}

}  // namespace corvanel::tools::scholar
