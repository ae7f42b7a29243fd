#include "api/staticfiles.h"

#include "base/async/runtime.h"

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

}  // namespace

std::optional<std::filesystem::path> asset_relative_path(std::string_view request_path) {
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  request_path.remove_prefix(std::min(request_path.find_first_not_of('/'), request_path.size()));
  if (request_path.empty()) return std::filesystem::path("index.html");
  if (request_path.find_first_of("\\%") != std::string_view::npos) return std::nullopt;

  std::filesystem::path relative;
  while (!request_path.empty()) {
    const auto slash = request_path.find('/');
    const auto component = request_path.substr(0, slash);
    request_path = slash == std::string_view::npos ? std::string_view() : request_path.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == ".." || is_drive_like(component)) return std::nullopt;
    relative /= std::string(component);
  }
  return relative;
}

std::string_view static_mime_type(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  for (const auto& entry : kMimeTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

boost::asio::awaitable<net::Response> serve_static_files(const std::optional<std::filesystem::path>& ui_dir,
                                                         std::string_view request_path) {
  if (!ui_dir) co_return net::Response::text(404, "no static assets configured");
  auto relative = asset_relative_path(request_path);
  if (!relative) co_return not_found_empty();

  const std::filesystem::path file = *ui_dir / *relative;
  const std::filesystem::path index = *ui_dir / "index.html";
  // Named rather than a temporary inside the co_await (g++ 12 would destroy it twice).
  auto open_file = [file, index]() -> net::Response {
    const auto type = static_mime_type(file);
    if (auto found = net::Response::file(200, file, std::string(type))) {
      if (type == "image/svg+xml") found->headers.set("Content-Security-Policy", std::string(kSvgContentSecurityPolicy));
      return std::move(*found);
    }
    if (auto fallback = net::Response::file(200, index, std::string(kHtml))) return std::move(*fallback);
    return not_found_empty();
  };
  co_return co_await base::run_blocking(std::move(open_file));
}

}  // namespace corvanel::api
