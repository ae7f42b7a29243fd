#pragma once
// The user-interface files: the router's fallback serves the single-page application from
// the UI folder. A path that names a file of the folder gets that file; any other path gets
// the folder's index.html, so the page's own script decides what to show. Without a cache
// every request reads the disk again. With a StaticFileCache the answers of small files that
// have not changed are kept, and a kept answer is checked against the disk at most once a
// millisecond, so a rebuilt interface is served from the first request a millisecond later.
//
// Scalable Vector Graphics files carry a Content-Security-Policy that forbids scripts: the
// folder may hold figures written by a model, and an SVG opened as a document could
// otherwise run script with the API's origin.
#include "net/http.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvanel::api {

// The relative file a request path names inside the UI folder, or none when the path is
// refused. The query and fragment are dropped and leading slashes removed; nothing left
// names "index.html". Nothing is decoded: "%2e%2e" is a name, not "..". Refused: a backslash
// or NUL anywhere, a ".." component and a drive-like component ("C:"). Empty and "."
// components are skipped, so "/." names the folder itself.
std::optional<std::filesystem::path> asset_relative_path(std::string_view request_path);

// The Content-Type for a file by its extension (case-sensitive); unknown extensions and
// names without one give "application/octet-stream".
std::string_view static_mime_type(const std::filesystem::path& file);

inline constexpr std::string_view kSvgContentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// Answers of small files by path, each kept while the file's device, inode, size, change
// time and modification time stay the same. A file changed within the last second is read
// again on every request, as a rewrite within the times' granularity could go unseen. At
// most kStaticCacheBytes of bodies are kept; past that the cache starts again empty.
//
// Checking a file costs a system call and a path walk, a third of what a whole answer costs
// the server; an answer checked within the last kStaticRecheckInterval is given without one.
// Every server thread reads the one cache: reads share its lock, so that they never queue
// behind each other (one thread descheduled while holding an exclusive lock stalled them
// all); only keeping an answer takes it alone.
class StaticFileCache {
 public:
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::timespec modified{}, changed{};
    friend bool operator==(const Identity& a, const Identity& b) {
      return a.device == b.device && a.inode == b.inode && a.size == b.size &&
             a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
             a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
  };

  // `now` tells the wall-clock time (tests move it).
  explicit StaticFileCache(std::function<std::timespec()> now = wall_clock) : now_(std::move(now)) {}

  // A copy of the answer kept for `path` when it was checked against the disk within the
  // last kStaticRecheckInterval.
  std::optional<net::Response> find_recent(const std::string& path);
  // A copy of the answer kept for `path` when it was made from the file `now` is; the
  // answer then counts as checked.
  std::optional<net::Response> find(const std::string& path, const Identity& now);
  // Keeps `response` (a byte body) for `path`, read from the file `read`, unless the file
  // changed within the last second.
  void keep(const std::string& path, const Identity& read, const net::Response& response);

 private:
  static std::timespec wall_clock();
  bool settled(const Identity& file, const std::timespec& now) const;

  std::function<std::timespec()> now_;
  struct Entry {
    Entry(const Identity& identity, const net::Response& response, std::int64_t checked)
        : identity(identity), response(response), checked_ns(checked) {}
    const Identity identity;
    const net::Response response;
    // When the file was last found to be `identity` (wall-clock nanoseconds); moved on under
    // the shared lock.
    std::atomic<std::int64_t> checked_ns;
  };
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

inline constexpr std::size_t kStaticCacheBytes = 8 << 20;
inline constexpr std::chrono::nanoseconds kStaticRecheckInterval = std::chrono::milliseconds(1);

// Answers one request from `ui_dir` (absent: 404 "no static assets configured"). Only the
// request's path counts, whatever the method. A file that cannot be read falls back to
// index.html; a refused path, or no readable index.html, is 404 with an empty body.
// With a cache, small files' answers are kept and reused there.
boost::asio::awaitable<net::Response> serve_static_files(const std::optional<std::filesystem::path>& ui_dir,
                                                         std::string_view request_path,
                                                         StaticFileCache* cache = nullptr);

}  // namespace corvanel::api
