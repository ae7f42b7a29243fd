#include "tools/http/tool_client.h"

#include <memory>
#include <utility>

namespace corvanel::tools::http {
namespace {

// The request's redirects as `policy` follows them, except that once a hop (the first
// included) was https, a hop to plain http is refused: what a service sent over TLS is not
// fetched again in the clear.
net::RedirectPolicy without_downgrade(net::RedirectPolicy policy, const std::string& url) {
  const auto first = net::Url::parse(url);
  auto secure = std::make_shared<bool>(first && first->scheme() == "https");
  policy.check = [secure, check = std::move(policy.check)](const net::Url& target) -> std::expected<void, std::string> {
    if (*secure && target.scheme() != "https") {
      return std::unexpected("refused a redirect from https to plain http (" + target.origin() + ")");
    }
    if (check) {
      if (auto allowed = check(target); !allowed) return allowed;
    }
    if (target.scheme() == "https") *secure = true;
    return {};
  };
  return policy;
}

}  // namespace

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
  net::RedirectPolicy redirects;
  redirects.max_hops = kToolClientMaxRedirects;
  options.redirects = without_downgrade(options.redirects.value_or(std::move(redirects)), request.url);
  co_return co_await client_->send(std::move(request), std::move(options));
}

}  // namespace corvanel::tools::http
