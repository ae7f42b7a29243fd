/*
 * Runs the searches of the scholarly indexes and gathers one outcome from each. Every request goes
 * through fanout_get_and_read, which fetches, reads and then caches. PubMed needs two such rounds,
 * the first for identifiers and the second for the articles, while the other indexes need one.
 * Failures travel as values, so an index that reports an error leaves the results of the others
 * intact. The coroutines hold the client and query by reference, so both must outlive the awaited
 * call.
 */
#include "tools/scholar/fanout.h"

#include "tools/scholar/backends/crossref.h"
#include "tools/scholar/backends/openalex.h"
#include "tools/scholar/backends/pubmed.h"
#include "tools/scholar/backends/semantic_scholar.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvanel::tools::scholar {
namespace {

using ScholarReader = ScholarOutcome (*)(std::string_view body);
using ScholarBuilder = std::expected<std::string, std::string> (*)(std::string_view base, const ScholarQuery& query);

// The body of `url` read by `read`; remembered in the cache only when it read.
template <class Read>
boost::asio::awaitable<std::invoke_result_t<Read, std::string_view>> fanout_get_and_read(const ScholarClient& client,
                                                                                        ScholarBackend backend,
                                                                                        std::string url, Read read) {
  // The address is copied into this call because it is needed again below as the cache key.
  auto body = co_await scholar_get_with_retry(client, backend, url);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto result = read(*body);
  // Reading comes first because the body is moved away here. A body the reader rejects is not
  // stored, so the next identical search fetches it again.
  if (result) remember_scholar_answer(client, std::move(url), std::move(*body));
  co_return result;
}

boost::asio::awaitable<ScholarOutcome> fanout_source(const ScholarClient& client, ScholarBackend backend,
                                                     const ScholarQuery& query, ScholarBuilder build,
                                                     ScholarReader read) {
  // A builder error ends this source before any request is sent or pacing slot taken.
  auto url = build(client.bases().of(backend), query);
  if (!url) co_return std::unexpected(std::move(url.error()));
  co_return co_await fanout_get_and_read(client, backend, std::move(*url), read);
}

boost::asio::awaitable<ScholarOutcome> fanout_pubmed(const ScholarClient& client, const ScholarQuery& query) {
  const std::string& base = client.bases().pubmed;
  auto search = pubmed_esearch_url(base, query);
  if (!search) co_return std::unexpected(std::move(search.error()));
  auto ids = co_await fanout_get_and_read(client, ScholarBackend::pubmed, std::move(*search), read_pubmed_ids);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  // No matches is a success with an empty list, and the second request is skipped.
  if (ids->empty()) co_return std::vector<ScholarPaper>{};
  auto fetch = pubmed_efetch_url(base, *ids);
  if (!fetch) co_return std::unexpected(std::move(fetch.error()));
  const auto read_articles = [](std::string_view body) -> ScholarOutcome { return read_pubmed_articles(body); };
  co_return co_await fanout_get_and_read(client, ScholarBackend::pubmed, std::move(*fetch), read_articles);
}

boost::asio::awaitable<std::optional<ScholarOutcome>> fanout_maybe_pubmed(const ScholarClient& client,
                                                                          const ScholarQuery& query, bool ask) {
  // The combined await below needs an awaitable in every position, so skipping PubMed is a
  // coroutine that finishes at once with nothing.
  if (!ask) co_return std::nullopt;
  co_return co_await fanout_pubmed(client, query);
}

}  // namespace

boost::asio::awaitable<ScholarFanOut> scholar_fan_out(const ScholarClient& client, const ScholarQuery& query,
                                                      bool ask_pubmed) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator starts the three together and resumes when all have finished, so the slowest
  // index sets the total time. An exception from one would cancel the rest, which is why errors
  // are returned instead.
  auto [openalex, semantic, pubmed] = co_await (
      fanout_source(client, ScholarBackend::openalex, query, openalex_search_url, read_openalex_results) &&
      fanout_source(client, ScholarBackend::semantic_scholar, query, semantic_scholar_search_url,
                    read_semantic_scholar_results) &&
      fanout_maybe_pubmed(client, query, ask_pubmed));
  co_return ScholarFanOut{std::move(openalex), std::move(semantic), std::move(pubmed)};
}

boost::asio::awaitable<ScholarOutcome> query_crossref(const ScholarClient& client, const ScholarQuery& query) {
  return fanout_source(client, ScholarBackend::crossref, query, crossref_search_url, read_crossref_items);
}

}  // namespace corvanel::tools::scholar
