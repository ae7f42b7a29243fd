#pragma once
// The HTTP clients of the tools that talk to fixed outside services (the scholarly indexes, the
// OpenStax reader): one User-Agent and one total time-out each, redirects followed by the
// client up to 10, but never from https to plain http (the hop fails with kind
// redirect_refused). A client that cannot be built does not become one without a time-out: the
// tool client keeps the build error and every request through it fails with that error.
//
//   auto client = tools::http::build_tool_client(executor, {.user_agent = "corvanel-openstax-tools",
//                                                           .total_timeout = std::chrono::seconds(20)});
//   auto response = co_await client.send(net::ClientRequest("GET", url));
//   if (!response) co_return fail(response.error().text());
#include "net/client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace corvanel::tools::http {

inline constexpr int kToolClientMaxRedirects = 10;

struct ToolClientSpec {
  std::string user_agent;
  std::chrono::milliseconds total_timeout{};
  // The configuration the two settings above are set on (tests point its CA file at their own
  // certificates, or give a clock).
  net::ClientOptions base{};
};

class ToolHttpClient {
 public:
  // A client that failed to build; `error` is the reason, e.g. "could not build the HTTP
  // client: could not load the CA file".
  explicit ToolHttpClient(std::string error) : client_(std::unexpected(std::move(error))) {}
  explicit ToolHttpClient(net::HttpClient client) : client_(std::move(client)) {}

  // Sends through the client; without one, fails at once (kind invalid_request) with the build
  // error as the message. The request's redirects (the options', else the client's 10) are
  // followed without a downgrade from https to http.
  boost::asio::awaitable<std::expected<net::ClientResponse, net::ClientError>> send(net::ClientRequest request,
                                                                                   net::SendOptions options = {}) const;
  // The client, or why it could not be built.
  const std::expected<net::HttpClient, std::string>& client() const { return client_; }

 private:
  std::expected<net::HttpClient, std::string> client_;
};

// The options of a tool client: the User-Agent and total time-out it names, redirects up to 10.
net::ClientOptions tool_client_options(const ToolClientSpec& spec);
// Never fails: a build failure is kept in the client (see above).
ToolHttpClient build_tool_client(boost::asio::any_io_executor executor, const ToolClientSpec& spec);

}  // namespace corvanel::tools::http
