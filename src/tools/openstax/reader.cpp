/*
 * Holds what the OpenStax fetches share: the bases, the token, the client, the limits and a
 * least-recently-used cache of bodies. Lookups go through a hash index into a recency list, and a
 * hit moves its entry to the front while storing evicts from the back. One mutex guards list,
 * index and byte count together, so turns can share a reader; the other fields are set during
 * construction and then only read.
 */
#include "tools/openstax/reader.h"

#include "tools/http/tool_client.h"

#include <list>
#include <mutex>
#include <unordered_map>

namespace corvanel::tools::openstax {

OpenStaxBases OpenStaxBases::defaults() {
  return {std::string(kGithubApiBase), std::string(kGithubRawBase), std::string(kOpenStaxSiteBase),
          std::string(kOpenStaxMirrorBase)};
}

// The cache: a recency list (front: most recent) and an index into it.
struct OpenStaxReader::State {
  State(OpenStaxBases bases, std::optional<std::string> token, http::ToolHttpClient client, OpenStaxReaderLimits limits)
      : bases(std::move(bases)), token(std::move(token)), client(std::move(client)), limits(limits) {}

  OpenStaxBases bases;
  std::optional<std::string> token;
  http::ToolHttpClient client;
  OpenStaxReaderLimits limits;

  struct Entry {
    std::string key;
    std::string value;
  };
  mutable std::mutex mutex;
  mutable std::list<Entry> recency;
  // The keys are views into the `key` strings of the list's entries. List nodes don't move when
  // others are added, removed or spliced, so views and iterators hold until their own entry is
  // erased.
  mutable std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  mutable std::size_t bytes = 0;

  // The caller holds the mutex. The index goes first, because its key is a view into the entry
  // that the last line destroys.
  void erase(std::list<Entry>::iterator at) const {
    bytes -= at->key.size() + at->value.size();
    index.erase(at->key);
    recency.erase(at);
  }
};

OpenStaxReader::OpenStaxReader(OpenStaxBases bases, std::optional<std::string> github_token,
                               const http::ToolHttpClient& client, OpenStaxReaderLimits limits)
    : state_(std::make_unique<State>(std::move(bases), std::nullopt, client, limits)) {
  // An empty GITHUB_TOKEN would only make every API request carry a bare "Bearer ".
  if (github_token && !github_token->empty()) state_->token = std::move(github_token);
}

OpenStaxReader::~OpenStaxReader() = default;

const OpenStaxBases& OpenStaxReader::bases() const { return state_->bases; }
const std::optional<std::string>& OpenStaxReader::github_token() const { return state_->token; }
const http::ToolHttpClient& OpenStaxReader::client() const { return state_->client; }
const OpenStaxReaderLimits& OpenStaxReader::limits() const { return state_->limits; }

std::optional<std::string> OpenStaxReader::cache_get(std::string_view key) const {
  std::lock_guard hold(state_->mutex);
  auto found = state_->index.find(key);
  if (found == state_->index.end()) return std::nullopt;
  // Splicing relinks the node without copying, so the iterator in the index stays valid and is
  // still good for the return below.
  state_->recency.splice(state_->recency.begin(), state_->recency, found->second);
  return found->second->value;
}

void OpenStaxReader::cache_put(std::string_view key, std::string_view value) const {
  const std::size_t size = key.size() + value.size();
  std::lock_guard hold(state_->mutex);
  // An old value under the same key goes before the size check, so a new value too large to keep
  // still doesn't leave a stale one behind.
  if (auto found = state_->index.find(key); found != state_->index.end()) state_->erase(found->second);
  if (size > state_->limits.cache_bytes) return;
  // With a bound of 100, 90 bytes held and 30 to store, entries leave from the back until at most
  // 70 remain.
  while (!state_->recency.empty() && state_->bytes + size > state_->limits.cache_bytes)
    state_->erase(std::prev(state_->recency.end()));
  state_->recency.push_front({std::string(key), std::string(value)});
  // The index key must view the stored copy, not the `key` argument, whose text may be gone after
  // the call.
  state_->index.emplace(state_->recency.front().key, state_->recency.begin());
  state_->bytes += size;
}

void OpenStaxReader::cache_remove(std::string_view key) const {
  std::lock_guard hold(state_->mutex);
  if (auto found = state_->index.find(key); found != state_->index.end()) state_->erase(found->second);
}

std::size_t OpenStaxReader::cache_size() const {
  std::lock_guard hold(state_->mutex);
  return state_->bytes;
}

}  // namespace corvanel::tools::openstax
