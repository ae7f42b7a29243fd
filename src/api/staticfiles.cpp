#include "api/staticfiles.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace corvanel::api {

namespace {

bool is_drive_like(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'a' && component[0] <= 'z') || (component[0] >= 'A' && component[0] <= 'Z'));
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<MimeEntry, 17> kMimeTypes = {{
    {"html", kHtml},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
}};

net::Response not_found_empty() { return net::Response(404); }

// Files up to this size are read whole and sent from memory; larger ones are streamed.
constexpr std::uint64_t kReadWholeLimit = 1 << 20;

StaticFileCache::Identity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size), info.st_mtim, info.st_ctim};
}

// A 200 answer with the file's bytes, or nothing when it is not a readable regular file.
std::optional<net::Response> read_file(const std::string& path, std::string_view content_type,
                                       StaticFileCache* cache) {
  struct stat info {};
  if (cache) {
    if (auto kept = cache->find_recent(path)) return kept;
    // One stat tells whether the kept answer still holds, without opening the file.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (auto kept = cache->find(path, identity_of(info))) return kept;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  platform::UniqueFd owned(fd);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) > kReadWholeLimit) {
    auto streamed = net::Response::file(200, path, std::string(content_type));
    return streamed ? std::optional(std::move(*streamed)) : std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  const bool whole = done == bytes.size();
  bytes.resize(done);
  auto response = net::Response::bytes(200, std::move(bytes), std::string(content_type));
  const auto identity = identity_of(info);
  if (cache && whole) cache->keep(path, identity, response);
  return response;
}

// Appends to `out` the relative file that a request path names ("a/b", see
// asset_relative_path), "index.html" when nothing is left; false when the path is refused.
// Plain text, so that serving a request builds no path objects.
bool append_relative_path(std::string& out, std::string_view request_path) {
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  request_path.remove_prefix(std::min(request_path.find_first_not_of('/'), request_path.size()));
  if (request_path.empty()) {
    out += "index.html";
    return true;
  }
  // A NUL byte ends the path where the system reads it: "..\0" would pass as a name and be
  // read as "..". Escapes are not decoded, so "%" is an ordinary name character: a client
  // route that a browser escaped ("/notes/caf%C3%A9") names no file and gets the page.
  if (request_path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;

  bool first = true;
  while (!request_path.empty()) {
    const auto slash = request_path.find('/');
    const auto component = request_path.substr(0, slash);
    request_path = slash == std::string_view::npos ? std::string_view() : request_path.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == ".." || is_drive_like(component)) return false;
    if (!first) out += '/';
    out += component;
    first = false;
  }
  return true;
}

std::int64_t nanoseconds_of(const std::timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::string_view mime_type_of_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& entry : kMimeTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<net::Response> StaticFileCache::find_recent(const std::string& path) {
  const std::int64_t now = nanoseconds_of(now_());
  std::shared_lock lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  // Negative when the clock was set back since.
  const std::chrono::nanoseconds since_checked(now - it->second.checked_ns.load(std::memory_order_relaxed));
  if (since_checked < std::chrono::nanoseconds(0) || since_checked >= kStaticRecheckInterval) return std::nullopt;
  return it->second.response;
}

std::optional<net::Response> StaticFileCache::find(const std::string& path, const Identity& now) {
  const std::int64_t checked = nanoseconds_of(now_());
  std::shared_lock lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.identity == now)) return std::nullopt;
  it->second.checked_ns.store(checked, std::memory_order_relaxed);
  return it->second.response;
}

std::timespec StaticFileCache::wall_clock() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Both times lie a whole second or more in the past, so a later change of the file shows
// as a different time.
bool StaticFileCache::settled(const Identity& file, const std::timespec& now) const {
  return now.tv_sec > file.modified.tv_sec + 1 && now.tv_sec > file.changed.tv_sec + 1;
}

void StaticFileCache::keep(const std::string& path, const Identity& read, const net::Response& response) {
  const std::timespec now = now_();
  if (!settled(read, now)) return;
  const std::size_t size = response.body_text().size();
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    bytes_ -= it->second.response.body_text().size();
    entries_.erase(it);
  }
  if (bytes_ + size > kStaticCacheBytes) {
    entries_.clear();
    bytes_ = 0;
  }
  entries_.try_emplace(path, read, response, nanoseconds_of(now));
  bytes_ += size;
}

std::optional<std::filesystem::path> asset_relative_path(std::string_view request_path) {
  std::string relative;
  if (!append_relative_path(relative, request_path)) return std::nullopt;
  return std::filesystem::path(std::move(relative));
}

std::string_view static_mime_type(const std::filesystem::path& file) {
  return mime_type_of_name(file.filename().native());
}

boost::asio::awaitable<net::Response> serve_static_files(const std::optional<std::filesystem::path>& ui_dir,
                                                         std::string_view request_path, StaticFileCache* cache) {
  if (!ui_dir) co_return net::Response::text(404, "no static assets configured");
  const std::string& folder = ui_dir->native();
  std::string file;
  file.reserve(folder.size() + 1 + request_path.size() + 10);
  file += folder;
  if (!folder.empty() && folder.back() != '/') file += '/';
  const auto relative_start = file.size();
  if (!append_relative_path(file, request_path)) co_return not_found_empty();
  if (file.size() == relative_start && !folder.empty()) file.pop_back();  // the folder itself

  // Read on the I/O thread: the folder is local and small, and a hop to the blocking pool
  // and back costs several times the read itself (bench/http_load.sh).
  const auto slash = file.rfind('/');
  const auto type = mime_type_of_name(slash == std::string::npos ? std::string_view(file)
                                                                  : std::string_view(file).substr(slash + 1));
  if (auto found = read_file(file, type, cache)) {
    if (type == "image/svg+xml") found->headers.set("Content-Security-Policy", std::string(kSvgContentSecurityPolicy));
    co_return std::move(*found);
  }
  std::string index;
  index.reserve(folder.size() + 11);
  index += folder;
  if (!folder.empty() && folder.back() != '/') index += '/';
  index += "index.html";
  if (auto fallback = read_file(index, kHtml, cache)) co_return std::move(*fallback);
  co_return not_found_empty();
}

}  // namespace corvanel::api
