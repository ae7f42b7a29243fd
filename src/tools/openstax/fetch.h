#pragma once
// The fetches of the OpenStax reader (reader.h). Every request goes through `github_api_get`:
// at most two attempts 300 ms apart, the second only after a transport failure or a 5xx.
// Files of a book repository and the API answers the mirror copies are asked of the mirror
// first, silently falling back to the real host. Successful bodies are cached under their full
// address; failures leave no trace. The error texts are the tools' own, passed to the model.
//
//   auto books = co_await fetch_repo_file(reader, "/openstax/" + id.repo + "/main/META-INF/books.xml");
//   if (!books) co_return error_reply(books.error());   // "could not fetch https://...: HTTP 404"
#include "tools/openstax/reader.h"

#include "net/client.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::openstax {

struct RepoFile {
  std::string text;
  bool from_mirror = false;
};

// One GET with one retry. `api_headers`: the request is for the source-hosting API (Accept
// header, and the token when the reader has one). The error is the client's description of the
// last failure, or "HTTP " and a 5xx status.
boost::asio::awaitable<std::expected<net::ClientResponse, std::string>> github_api_get(const OpenStaxReader& reader,
                                                                                      std::string address,
                                                                                      bool api_headers);
// The whole body as text (tools::http::fetch_text_body), refused past the reader's body limit.
boost::asio::awaitable<std::expected<std::string, std::string>> read_text_body(const OpenStaxReader& reader,
                                                                              net::ClientResponse& response);

// The mirror's copy of `path`; none without a mirror or on any failure.
boost::asio::awaitable<std::optional<std::string>> fetch_mirror_text(const OpenStaxReader& reader, std::string path);
// A file of a book repository (path "/openstax/REPO/main/..."), the mirror asked first.
boost::asio::awaitable<std::expected<RepoFile, std::string>> fetch_repo_file(const OpenStaxReader& reader,
                                                                            std::string path);
// The mirror's path for the two API answers it copies: the organisation listing's first page
// and a book repository's collections folder.
std::optional<std::string> mirror_path_for(std::string_view api_path);
// A GET on the source-hosting API, the mirror asked first for the paths it copies.
boost::asio::awaitable<std::expected<std::string, std::string>> api_get_text(const OpenStaxReader& reader,
                                                                            std::string path);
// A page of the OpenStax site (`site_base` + path), cached; none without a site base or on
// any failure.
boost::asio::awaitable<std::optional<std::string>> fetch_site_text(const OpenStaxReader& reader, std::string path);
// Drops the cached answers of an API path (mirror copy and API address) whose body its reader
// rejected, so that the next call asks again instead of failing the same way until restart.
void forget_api_text(const OpenStaxReader& reader, std::string_view path);

}  // namespace corvanel::tools::openstax
