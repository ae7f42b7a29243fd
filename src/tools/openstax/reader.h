#pragma once
// The OpenStax reader: the one shared access of the OpenStax tools to GitHub's API and raw-file
// host, the OpenStax site and the product's mirror of the book repositories, with its in-memory
// cache of answer bodies. Made once at start (the core holds it, CoreConfig::openstax_reader may
// hand one over) and shared by every turn's OpenStax tools, so a book read once in a process is
// served from memory afterwards.
//
//   auto reader = tools::http::new_openstax_reader(executor);   // tools/http/openstax_reader.h
//   auto file = co_await fetch_repo_file(*reader, "/openstax/osbooks-biology/main/META-INF/books.xml");
//
// The fetches are in tools/openstax/fetch.h. The cache keeps at most `cache_bytes` of keys and
// bodies (least recently used out; a hit still needs no network), and a body larger than
// `body_bytes` is refused while it is read: a module or listing has no business being larger,
// and an answer without a bound would hold the process's memory.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::http {
class ToolHttpClient;
}  // namespace corvanel::tools::http

namespace corvanel::tools::openstax {

inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
inline constexpr std::string_view kGithubRawBase = "https://raw.githubusercontent.com";
inline constexpr std::string_view kOpenStaxSiteBase = "https://openstax.org";
inline constexpr std::string_view kOpenStaxMirrorBase = "https://releases.corvanel.app/openstax";
inline constexpr std::string_view kOpenStaxUserAgent = "corvanel-openstax-tools";

// Bases without a trailing slash; request paths begin with "/" and are appended as they are.
struct OpenStaxBases {
  std::string api_base;
  std::string raw_base;
  std::optional<std::string> site_base;    // none: the site's book listing is never asked
  std::optional<std::string> mirror_base;  // none: the mirror is never asked

  static OpenStaxBases defaults();
};

struct OpenStaxReaderLimits {
  std::size_t cache_bytes = 64u << 20;
  std::size_t body_bytes = 16u << 20;
};

class OpenStaxReader {
 public:
  // `github_token` goes only to requests for `api_base`; an empty token counts as absent (a
  // bare "Bearer " would only make GitHub refuse the request).
  OpenStaxReader(OpenStaxBases bases, std::optional<std::string> github_token, const http::ToolHttpClient& client,
                 OpenStaxReaderLimits limits = {});
  virtual ~OpenStaxReader();
  OpenStaxReader(const OpenStaxReader&) = delete;
  OpenStaxReader& operator=(const OpenStaxReader&) = delete;

  const OpenStaxBases& bases() const;
  const std::optional<std::string>& github_token() const;
  const http::ToolHttpClient& client() const;
  const OpenStaxReaderLimits& limits() const;

  // A copy of the cached body of `key` (a full request address), which becomes the most
  // recently used; none when absent.
  std::optional<std::string> cache_get(std::string_view key) const;
  // Stores copies; a value that alone passes the cache's bound is not kept. Older entries
  // leave until the cache fits.
  void cache_put(std::string_view key, std::string_view value) const;
  void cache_remove(std::string_view key) const;
  // Bytes held (keys and values).
  std::size_t cache_size() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

using OpenStaxReaderPtr = std::shared_ptr<OpenStaxReader>;

}  // namespace corvanel::tools::openstax
