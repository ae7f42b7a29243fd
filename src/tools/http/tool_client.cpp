#include "tools/http/tool_client.h"

#include <utility>

namespace corvanel::tools::http {

net::ClientOptions tool_client_options(const ToolClientSpec& spec) {
  net::ClientOptions options = spec.base;
  options.user_agent = spec.user_agent;
  options.total_timeout = spec.total_timeout;
  options.redirects = net::RedirectPolicy{.max_hops = kToolClientMaxRedirects};
  return options;
}

ToolHttpClient build_tool_client(boost::asio::any_io_executor executor, const ToolClientSpec& spec) {
  auto client = net::HttpClient::create(std::move(executor), tool_client_options(spec));
  if (!client) return ToolHttpClient("could not build the HTTP client: " + client.error().text());
  return ToolHttpClient(std::move(*client));
}

boost::asio::awaitable<std::expected<net::ClientResponse, net::ClientError>> ToolHttpClient::send(
    net::ClientRequest request, net::SendOptions options) const {
  if (!client_) co_return std::unexpected(net::ClientError{net::ClientErrorKind::invalid_request, client_.error()});
  co_return co_await client_->send(std::move(request), std::move(options));
}

}  // namespace corvanel::tools::http
