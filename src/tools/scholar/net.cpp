/*
 * Sends scholarly GETs with caching, pacing and retries. scholar_get_with_retry looks in the cache
 * first, then for each attempt reserves a start slot, sleeps until it and calls the transport.
 * Callers store a body themselves through remember_scholar_answer once they have read it. Pacing
 * times and the cache are mutable state shared by concurrent calls on one const client, and each
 * lock is released before any wait.
 */
#include "tools/scholar/net.h"

#include "base/log.h"

#include <algorithm>
#include <limits>

namespace corvanel::tools::scholar {
namespace {

constexpr std::string_view kScholarNetLog = "corvanel_tools::scholar::net";

// The enumerator's value picks the mutex and the slot in arrays of four, so it must stay between 0
// and 3.
std::size_t scholar_index(ScholarBackend backend) { return static_cast<std::size_t>(backend); }

std::string scholar_status_text(int status) {
  if (status == 429) return "HTTP 429 (rate-limited)";
  return "HTTP " + std::to_string(status);
}

bool scholar_is_retried_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

std::chrono::milliseconds scholar_backoff(const ScholarRetryPolicy& policy, unsigned attempt) {
  // With the default 500 ms, attempts 0 and 1 wait 500 and 1000 ms. The cap keeps the factor at
  // 256 or less however many retries the policy allows.
  const unsigned shift = std::min(attempt, 8u);
  return policy.base_delay * (std::int64_t{1} << shift);
}

}  // namespace

const std::string& ScholarBases::of(ScholarBackend backend) const {
  switch (backend) {
    case ScholarBackend::openalex: return openalex;
    case ScholarBackend::semantic_scholar: return semantic_scholar;
    case ScholarBackend::pubmed: return pubmed;
    case ScholarBackend::crossref: return crossref;
  }
  return openalex;
}

std::chrono::milliseconds scholar_min_interval(ScholarBackend backend) {
  using std::chrono::milliseconds;
  switch (backend) {
    case ScholarBackend::openalex: return milliseconds(200);
    case ScholarBackend::semantic_scholar: return milliseconds(1100);
    case ScholarBackend::pubmed: return milliseconds(400);
    case ScholarBackend::crossref: return milliseconds(250);
  }
  return milliseconds(1100);
}

ScholarClient::ScholarClient(ScholarBases bases, ScholarTransport transport, const base::Clock& clock,
                             ScholarRetryPolicy policy)
    : bases_(std::move(bases)), transport_(std::move(transport)), clock_(clock), policy_(policy) {}

// Three OpenAlex calls arriving together at time 0 get slots at 0, 200 and 400 ms. Booking the
// next start under the lock keeps two callers from getting the same slot; the waiting is left to
// the caller.
base::Clock::time_point ScholarClient::reserve_start(ScholarBackend backend) const {
  const std::size_t index = scholar_index(backend);
  std::lock_guard lock(pacer_mutexes_[index]);
  const auto now = clock_.now();
  // A booked time already past is ignored, so idle periods do not build up credit for a burst.
  const auto slot = next_start_[index] && *next_start_[index] > now ? *next_start_[index] : now;
  next_start_[index] = slot + scholar_min_interval(backend);
  return slot;
}

std::optional<std::string> ScholarClient::cached(std::string_view url) const {
  std::lock_guard lock(cache_mutex_);
  // The body is copied out while the lock is held, since another call may clear the map right
  // afterwards.
  if (auto it = cache_.find(url); it != cache_.end()) return it->second;
  return std::nullopt;
}

void ScholarClient::remember(std::string url, std::string body) const {
  std::lock_guard lock(cache_mutex_);
  // Emptying the whole map bounds its size without tracking the age of entries.
  if (cache_.size() >= kScholarCacheEntries) cache_.clear();
  cache_.insert_or_assign(std::move(url), std::move(body));
}

void remember_scholar_answer(const ScholarClient& client, std::string url, std::string body) {
  client.remember(std::move(url), std::move(body));
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // One plus sign is accepted; a second one fails the digit test below.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap: 18446744073709551615 is accepted, and the
    // same number ending in 6 gives none.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

boost::asio::awaitable<std::expected<std::string, std::string>> scholar_get_with_retry(const ScholarClient& client,
                                                                                      ScholarBackend backend,
                                                                                      std::string url) {
  // A hit returns without taking a pacing slot.
  if (auto hit = client.cached(url)) co_return std::move(*hit);
  const ScholarRetryPolicy& policy = client.policy();
  std::string last_error;
  // The first try is attempt 0, so max_retries of 2 allows three requests.
  for (unsigned attempt = 0; attempt <= policy.max_retries; ++attempt) {
    // Retries reserve a slot too, so a short wait between attempts cannot break the service's
    // spacing.
    const auto slot = client.reserve_start(backend);
    if (slot > client.clock().now()) co_await client.clock().sleep_until(slot);
    auto answer = co_await client.transport()(url);
    if (!answer) {
      // Transport failures end the call at once; only an answer with a retried status leads to
      // another attempt.
      if (answer.error().timed_out) {
        co_return std::unexpected("timed out after " + std::to_string(kScholarRequestTimeout.count()) + " s");
      }
      co_return std::unexpected("request failed: " + answer.error().message);
    }
    const int status = answer->status;
    if (status >= 200 && status <= 299) {
      if (answer->body_error) co_return std::unexpected("unreadable response: " + *answer->body_error);
      co_return std::move(answer->body);
    }
    if (!scholar_is_retried_status(status)) co_return std::unexpected(scholar_status_text(status));
    last_error = scholar_status_text(status);
    // Leaves before the wait, as no request would follow it.
    if (attempt == policy.max_retries) break;
    std::chrono::milliseconds wait = scholar_backoff(policy, attempt);
    if (auto asked = answer->retry_after ? retry_after_seconds(*answer->retry_after) : std::nullopt) {
      // With the default limit of 5 s, a request for 5 is waited out and one for 6 ends the call.
      // Checking first also keeps very large values out of the conversion to a duration.
      if (*asked > static_cast<std::uint64_t>(policy.max_retry_after.count())) {
        co_return std::unexpected("HTTP " + std::to_string(status) + " (rate-limited; the service asked to wait " +
                                  std::to_string(*asked) + " s)");
      }
      // The service's figure replaces the back-off even when it is shorter.
      wait = std::chrono::seconds(*asked);
    }
    log::debug(kScholarNetLog, "scholar retry service={} status={} wait={}ms", backend_display_name(backend), status,
               wait.count());
    co_await client.clock().sleep_for(wait);
  }
  co_return std::unexpected(std::move(last_error));
}

}  // namespace corvanel::tools::scholar
