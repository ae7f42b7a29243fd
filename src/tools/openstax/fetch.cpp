#include "tools/openstax/fetch.h"

#include "base/async/clock.h"
#include "base/unicode.h"
#include "tools/openstax/book_id.h"

#include <array>
#include <chrono>

namespace corvanel::tools::openstax {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryDelay = 300ms;
constexpr auto kRequestLimit = std::chrono::seconds(20);
constexpr int kFollowedRedirects = 10;

bool is_success(int status) { return status >= 200 && status <= 299; }

// Windows-1252's characters for 0x80 to 0x9F (undefined ones as their C1 controls); the rest
// of the table is Latin-1.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

enum class BodyCharset { utf8, windows1252, utf16le, utf16be };

std::string lower_ascii_text(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The charset parameter of a Content-Type value, by its label; UTF-8 for anything unknown.
BodyCharset declared_charset(std::optional<std::string_view> content_type) {
  if (!content_type) return BodyCharset::utf8;
  const std::string lowered = lower_ascii_text(*content_type);
  auto at = lowered.find("charset=");
  if (at == std::string::npos) return BodyCharset::utf8;
  std::string_view label = std::string_view(lowered).substr(at + 8);
  label = label.substr(0, label.find(';'));
  while (!label.empty() && (label.front() == ' ' || label.front() == '"' || label.front() == '\'')) label.remove_prefix(1);
  while (!label.empty() && (label.back() == ' ' || label.back() == '"' || label.back() == '\'')) label.remove_suffix(1);
  static constexpr std::array<std::string_view, 17> kLatin{
      "windows-1252", "cp1252",  "x-cp1252",  "iso-8859-1",      "iso8859-1",  "iso_8859-1", "latin1",  "l1",
      "us-ascii",     "ascii",   "cp819",     "ibm819",          "iso-ir-100", "csisolatin1", "iso88591",
      "ansi_x3.4-1968", "iso_8859-1:1987"};
  for (const auto name : kLatin)
    if (label == name) return BodyCharset::windows1252;
  if (label == "utf-16le" || label == "utf-16") return BodyCharset::utf16le;
  if (label == "utf-16be") return BodyCharset::utf16be;
  return BodyCharset::utf8;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto unit_at = [&](std::size_t at) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  while (i + 1 < bytes.size()) {
    char32_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < bytes.size()) {
      const char32_t low = unit_at(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    base::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
  }
  if (i < bytes.size()) base::append_utf8(out, U'\uFFFD');
  return out;
}

std::string decode_windows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    base::append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : char32_t{b});
  }
  return out;
}

std::string decode_body(std::string_view bytes, BodyCharset charset) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return base::repair_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  switch (charset) {
    case BodyCharset::windows1252: return decode_windows1252(bytes);
    case BodyCharset::utf16le: return decode_utf16(bytes, true);
    case BodyCharset::utf16be: return decode_utf16(bytes, false);
    case BodyCharset::utf8: break;
  }
  return base::repair_utf8(bytes);
}

// The cached body of `address`, or the body of a successful GET (then cached); none on any
// failure. The mirror and the site's listing fail silently this way.
boost::asio::awaitable<std::optional<std::string>> fetch_quietly(const OpenStaxReader& reader, std::string address) {
  if (auto cached = reader.cache_get(address)) co_return cached;
  auto response = co_await github_api_get(reader, address, false);
  if (!response || !is_success(response->status)) co_return std::nullopt;
  auto text = co_await read_text_body(reader, *response);
  if (!text) co_return std::nullopt;
  reader.cache_put(address, *text);
  co_return std::move(*text);
}

}  // namespace

boost::asio::awaitable<std::expected<net::ClientResponse, std::string>> github_api_get(const OpenStaxReader& reader,
                                                                                      std::string address,
                                                                                      bool api_headers) {
  std::string last_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) co_await base::real_clock().sleep_for(kRetryDelay);
    net::ClientRequest request("GET", address);
    if (api_headers) {
      request.headers.add("Accept", "application/vnd.github+json");
      // Only requests for the API carry the token; the client drops it on a redirect to
      // another origin.
      if (const auto& token = reader.github_token()) request.headers.add("Authorization", "Bearer " + *token);
    }
    net::SendOptions options;
    options.total_timeout = kRequestLimit;
    options.max_body_bytes = reader.limits().body_bytes;
    options.redirects = net::RedirectPolicy{.max_hops = kFollowedRedirects};
    auto response = co_await reader.client().send(std::move(request), std::move(options));
    if (!response) {
      last_error = response.error().text();
      continue;
    }
    if (response->status >= 500 && response->status <= 599) {
      last_error = "HTTP " + std::to_string(response->status);
      continue;
    }
    co_return std::move(*response);
  }
  co_return std::unexpected(std::move(last_error));
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_text_body(const OpenStaxReader& reader,
                                                                              net::ClientResponse& response) {
  auto bytes = co_await response.body.read_all(reader.limits().body_bytes);
  if (!bytes) co_return std::unexpected(bytes.error().text());
  co_return decode_body(*bytes, declared_charset(response.headers.get("Content-Type")));
}

boost::asio::awaitable<std::optional<std::string>> fetch_mirror_text(const OpenStaxReader& reader, std::string path) {
  const auto& mirror = reader.bases().mirror_base;
  if (!mirror) co_return std::nullopt;
  co_return co_await fetch_quietly(reader, *mirror + path);
}

boost::asio::awaitable<std::optional<std::string>> fetch_site_text(const OpenStaxReader& reader, std::string path) {
  const auto& site = reader.bases().site_base;
  if (!site) co_return std::nullopt;
  co_return co_await fetch_quietly(reader, *site + path);
}

boost::asio::awaitable<std::expected<RepoFile, std::string>> fetch_repo_file(const OpenStaxReader& reader,
                                                                            std::string path) {
  if (auto mirrored = co_await fetch_mirror_text(reader, path)) co_return RepoFile{std::move(*mirrored), true};
  std::string address = reader.bases().raw_base + path;
  if (auto cached = reader.cache_get(address)) co_return RepoFile{std::move(*cached), false};
  auto response = co_await github_api_get(reader, address, false);
  if (!response) co_return std::unexpected("could not fetch " + address + ": " + response.error());
  if (!is_success(response->status))
    co_return std::unexpected("could not fetch " + address + ": HTTP " + std::to_string(response->status));
  auto text = co_await read_text_body(reader, *response);
  if (!text) co_return std::unexpected("could not read " + address + ": " + text.error());
  reader.cache_put(address, *text);
  co_return RepoFile{std::move(*text), false};
}

std::optional<std::string> mirror_path_for(std::string_view api_path) {
  if (api_path == "/orgs/openstax/repos?per_page=100&page=1") return "/api/orgs/openstax/repos.json";
  constexpr std::string_view head = "/repos/openstax/";
  constexpr std::string_view tail = "/contents/collections";
  if (!api_path.starts_with(head) || !api_path.ends_with(tail) || api_path.size() < head.size() + tail.size())
    return std::nullopt;
  const auto repo = api_path.substr(head.size(), api_path.size() - head.size() - tail.size());
  if (!is_book_repository_name(repo)) return std::nullopt;
  return "/api/repos/openstax/" + std::string(repo) + "/contents/collections.json";
}

boost::asio::awaitable<std::expected<std::string, std::string>> api_get_text(const OpenStaxReader& reader,
                                                                            std::string path) {
  if (auto mirror_path = mirror_path_for(path)) {
    if (auto mirrored = co_await fetch_mirror_text(reader, *mirror_path)) co_return std::move(*mirrored);
  }
  std::string address = reader.bases().api_base + path;
  if (auto cached = reader.cache_get(address)) co_return std::move(*cached);
  auto response = co_await github_api_get(reader, address, true);
  if (!response) co_return std::unexpected("API request to " + address + " failed: " + response.error());
  if (!is_success(response->status)) {
    std::string message = "API request to " + address + " failed: HTTP " + std::to_string(response->status);
    if (response->status == 403) message += " — the rate limit was likely hit; set GITHUB_TOKEN to raise it";
    co_return std::unexpected(std::move(message));
  }
  auto text = co_await read_text_body(reader, *response);
  if (!text) co_return std::unexpected("API response from " + address + " unreadable: " + text.error());
  reader.cache_put(address, *text);
  co_return std::move(*text);
}

void forget_api_text(const OpenStaxReader& reader, std::string_view path) {
  if (auto mirror_path = mirror_path_for(path); mirror_path && reader.bases().mirror_base)
    reader.cache_remove(*reader.bases().mirror_base + *mirror_path);
  reader.cache_remove(reader.bases().api_base + std::string(path));
}

}  // namespace corvanel::tools::openstax
