#pragma once
// The one way scholarly requests are sent: a repeated address served from the client's
// response cache, a minimum spacing between request starts per service, a GET through the
// client's transport, up to two retries of a 429 or 5xx answer (a short Retry-After honoured,
// else exponential back-off), and every other outcome turned into the body text or one error
// text. Waits are timers on the client's clock, so tests run in virtual time.
//
//   auto body = co_await scholar_get_with_retry(client, ScholarBackend::openalex, url);
//   if (body && read(*body)) remember_scholar_answer(client, url, *body);  // only what was read
//
// The cache keeps only answers their reader accepted: a 2xx answer that did not read would
// otherwise keep failing the same search for the life of the client.
#include "base/async/clock.h"
#include "tools/scholar/paper.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::scholar {

// A scholarly answer whose body is bigger is refused rather than read.
inline constexpr std::size_t kScholarMaxBodyBytes = std::size_t{16} << 20;
// The total time-out of one scholarly request; also the figure of its error text.
inline constexpr std::chrono::seconds kScholarRequestTimeout{15};
inline constexpr std::size_t kScholarCacheEntries = 256;

struct ScholarRetryPolicy {
  std::chrono::milliseconds base_delay{500};
  std::chrono::seconds max_retry_after{5};
  unsigned max_retries = 2;
};

// What the transport reports of one GET. The body is read, and decoded to text by its charset,
// only for a 2xx status; `body_error` tells why that read failed.
struct ScholarHttpAnswer {
  int status = 0;
  std::optional<std::string> retry_after;  // the Retry-After header's raw value
  std::string body;
  std::optional<std::string> body_error;
};

// A GET that got no answer: timed out, or failed with the client's description.
struct ScholarTransportError {
  bool timed_out = false;
  std::string message;
};

using ScholarTransport = std::function<boost::asio::awaitable<std::expected<ScholarHttpAnswer, ScholarTransportError>>(
    std::string url)>;

// The base addresses of the four indexes, in ScholarBackend order.
struct ScholarBases {
  std::string openalex = "https://api.openalex.org";
  std::string semantic_scholar = "https://api.semanticscholar.org";
  std::string pubmed = "https://eutils.ncbi.nlm.nih.gov/entrez/eutils";
  std::string crossref = "https://api.crossref.org";

  const std::string& of(ScholarBackend backend) const;
};

// The minimum spacing between two request starts to one index.
std::chrono::milliseconds scholar_min_interval(ScholarBackend backend);

// Shared by every scholarly call of the process: read-only bases and policy, one pacer per
// index and the response cache, each behind its own mutex held only for a reservation or a
// look-up.
class ScholarClient {
 public:
  ScholarClient(ScholarBases bases, ScholarTransport transport, const base::Clock& clock = base::real_clock(),
                ScholarRetryPolicy policy = {});

  const ScholarBases& bases() const { return bases_; }
  const ScholarRetryPolicy& policy() const { return policy_; }
  const base::Clock& clock() const { return clock_; }
  const ScholarTransport& transport() const { return transport_; }

  // The start slot of the next request to `backend`: now, or the earliest time its spacing
  // allows; the slot is taken at once.
  base::Clock::time_point reserve_start(ScholarBackend backend) const;

  std::optional<std::string> cached(std::string_view url) const;
  // Stores a copy; a store that finds the cache full empties it first.
  void remember(std::string url, std::string body) const;

 private:
  ScholarBases bases_;
  ScholarTransport transport_;
  const base::Clock& clock_;
  ScholarRetryPolicy policy_;
  mutable std::array<std::mutex, 4> pacer_mutexes_;
  mutable std::array<std::optional<base::Clock::time_point>, 4> next_start_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::string, std::string, std::less<>> cache_;
};

using ScholarClientHandle = std::shared_ptr<const ScholarClient>;

// The body text of `url`, or the error text: "HTTP 429 (rate-limited)", "HTTP <code>",
// "HTTP <code> (rate-limited; the service asked to wait <s> s)", "timed out after 15 s",
// "request failed: <error>", "unreadable response: <error>". Does not store in the cache.
boost::asio::awaitable<std::expected<std::string, std::string>> scholar_get_with_retry(const ScholarClient& client,
                                                                                      ScholarBackend backend,
                                                                                      std::string url);

// Stores an answer whose reader accepted it.
void remember_scholar_answer(const ScholarClient& client, std::string url, std::string body);

// Whole seconds of a Retry-After value: optional "+", decimal digits fitting 64 bits, white
// space around ignored, visible ASCII and tabs only; none for anything else (dates too).
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

}  // namespace corvanel::tools::scholar
