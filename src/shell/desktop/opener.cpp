#include "shell/desktop/opener.h"

#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/env.h"
#include "net/client.h"
#include "net/web_url.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace corvanel::shell::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::string_view, 61> kBlockedOpenExtensions{
    "exe",     "com",      "bat",     "cmd",         "msi",       "msp",        "mst",      "ps1",    "psm1",
    "psd1",    "vbs",      "vbe",     "js",          "jse",       "wsf",        "wsh",      "wsc",    "scr",
    "pif",     "lnk",      "url",     "hta",         "cpl",       "jar",        "reg",      "inf",    "scf",
    "msc",     "appx",     "appxbundle", "msix",     "msixbundle", "application", "appref-ms", "gadget",
    "settingcontent-ms", "library-ms", "dll", "sys", "app",       "command",    "tool",     "pkg",    "mpkg",
    "workflow", "action",  "terminal", "sh",         "bash",      "zsh",        "csh",      "ksh",    "fish",
    "run",     "bin",      "desktop", "appimage",    "deb",       "rpm",        "out",      "elf"};

// UTF-8 decoding of one scalar at `i` (invalid bytes count as one character each).
std::size_t utf8_length_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + n > text.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// The code point of the scalar at `i` of length `n`, or 0xFFFD for a stray byte.
char32_t scalar_at(std::string_view text, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (n == 1) return b(0) < 0x80 ? b(0) : 0xFFFD;
  if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool replaced_in_file_names(char32_t c) {
  return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || c <= 0x1F ||
         (c >= 0x7F && c <= 0x9F);
}

// A folder of ours: made 0700 when missing; refused when it is a link or not a folder.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::strerror(errno));
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected("not a folder: " + folder.filename().string());
  if (info.st_uid != ::geteuid()) return std::unexpected("a folder of another user");
  return {};
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string open_file_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);

  std::string cleaned;
  for (std::size_t i = 0; i < last.size();) {
    const auto n = utf8_length_at(last, i);
    const char32_t c = scalar_at(last, i, n);
    if (replaced_in_file_names(c))
      cleaned += '_';
    else
      cleaned.append(last.substr(i, n));
    i += n;
  }
  const auto first = cleaned.find_first_not_of('.');
  cleaned = first == std::string::npos ? std::string() : cleaned.substr(first);
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();

  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < cleaned.size(); i += utf8_length_at(cleaned, i)) starts.push_back(i);
  if (starts.size() > 120) {
    const auto dot = cleaned.rfind('.');
    std::optional<std::string> extension;
    if (dot != std::string::npos) extension = cleaned.substr(dot + 1);
    std::string kept = cleaned.substr(0, starts[100]);
    if (extension && extension->size() <= 16) kept += "." + *extension;
    cleaned = std::move(kept);
  }
  return cleaned.empty() ? std::string("attachment") : cleaned;
}

bool is_blocked_for_opening(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string extension(file_name.substr(dot + 1));
  for (auto& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::ranges::find(kBlockedOpenExtensions, extension) != kBlockedOpenExtensions.end();
}

bool is_openable_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<std::filesystem::path> private_open_root() {
  if (auto runtime = base::env_text("XDG_RUNTIME_DIR"); runtime && std::filesystem::path(*runtime).is_absolute())
    return std::filesystem::path(*runtime);
  if (auto cache = base::env_text("XDG_CACHE_HOME"); cache && std::filesystem::path(*cache).is_absolute())
    return std::filesystem::path(*cache);
  if (auto home = base::env_text("HOME"); home && std::filesystem::path(*home).is_absolute())
    return std::filesystem::path(*home) / ".cache";
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> prepare_open_folder(const std::filesystem::path& root,
                                                                      std::string_view chat_id,
                                                                      std::string_view attachment_id) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);  // the user's own cache folder may be missing
  auto folder = root;
  for (std::string_view part : {std::string_view("corvanel-open"), chat_id, attachment_id}) {
    folder /= std::string(part);
    if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
  }
  return folder;
}

std::string_view open_failure_text(OpenFailure failure) {
  switch (failure) {
    case OpenFailure::client: return "Couldn't open the file.";
    case OpenFailure::read: return "Couldn't read the attachment.";
    case OpenFailure::prepare: return "Couldn't prepare the file for opening.";
  }
  return "Couldn't open the file.";
}

asio::awaitable<std::expected<void, OpenFailure>> fetch_attachment_to_file(AttachmentFetch fetch,
                                                                           std::filesystem::path file) {
  auto ex = co_await asio::this_coro::executor;
  net::ClientOptions options;
  options.connect_timeout = fetch.connect_timeout;
  options.max_idle_per_host = 0;
  auto client = net::HttpClient::create(ex, options);
  if (!client) co_return std::unexpected(OpenFailure::client);

  auto url = net::WebUrl::parse(fetch.base_url + "/api/chats/" + fetch.chat_id + "/attachments/" + fetch.attachment_id);
  if (!url) co_return std::unexpected(OpenFailure::client);
  if (fetch.member_path && !fetch.member_path->empty()) {
    const std::pair<std::string, std::string> query[] = {{"path", *fetch.member_path}};
    url->set_query_pairs(query);
  }
  net::ClientRequest request("GET", url->href());
  request.headers.add("Authorization", "Bearer " + fetch.token);
  net::SendOptions send_options;  // redirects stay unfollowed: the client's default
  auto response = co_await client->send(std::move(request), std::move(send_options));
  if (!response || response->status < 200 || response->status > 299) co_return std::unexpected(OpenFailure::read);

  // Opened only once the answer is good, so that a refusal leaves an older copy in place.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) co_return std::unexpected(OpenFailure::prepare);
  FileCloser closer{fd};
  ::fchmod(fd, 0600);
  for (;;) {
    auto piece = co_await base::with_timeout(response->body.read_some(), fetch.idle_timeout);
    if (!piece || !*piece) co_return std::unexpected(OpenFailure::read);
    const std::optional<std::string>& chunk = **piece;
    if (!chunk) break;  // the end of the body
    std::string_view rest(*chunk);
    while (!rest.empty()) {
      // Small writes to a local file: done here rather than through the blocking pool.
      const auto written = ::write(fd, rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        co_return std::unexpected(OpenFailure::prepare);
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  if (::fsync(fd) != 0) co_return std::unexpected(OpenFailure::prepare);
  co_return std::expected<void, OpenFailure>{};
}

}  // namespace corvanel::shell::desktop
