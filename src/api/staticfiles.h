#pragma once
// The user-interface files: the router's fallback serves the single-page application from
// the UI folder. A path that names a file of the folder gets that file; any other path gets
// the folder's index.html, so the page's own script decides what to show. Nothing is
// cached: every request reads from the disk again, so a rebuilt interface is served at once.
//
// Scalable Vector Graphics files carry a Content-Security-Policy that forbids scripts: the
// folder may hold figures written by a model, and an SVG opened as a document could
// otherwise run script with the API's origin.
#include "net/http.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvanel::api {

// The relative file a request path names inside the UI folder, or none when the path is
// refused. The query and fragment are dropped and leading slashes removed; nothing left
// names "index.html". Refused: a backslash or '%' anywhere (encoded and Windows-style paths
// are not decoded), a ".." component and a drive-like component ("C:"). Empty and "."
// components are skipped, so "/." names the folder itself.
std::optional<std::filesystem::path> asset_relative_path(std::string_view request_path);

// The Content-Type for a file by its extension (case-sensitive); unknown extensions and
// names without one give "application/octet-stream".
std::string_view static_mime_type(const std::filesystem::path& file);

inline constexpr std::string_view kSvgContentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// Answers one request from `ui_dir` (absent: 404 "no static assets configured"). Only the
// request's path counts, whatever the method. A file that cannot be read falls back to
// index.html; a refused path, or no readable index.html, is 404 with an empty body.
boost::asio::awaitable<net::Response> serve_static_files(const std::optional<std::filesystem::path>& ui_dir,
                                                         std::string_view request_path);

}  // namespace corvanel::api
