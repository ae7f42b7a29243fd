#include "api/routes/custom_endpoint.h"

#include "base/json_read.h"
#include "net/client.h"

#include <boost/asio/this_coro.hpp>

namespace corvanel::api {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::vector<std::string>, std::string>> probe_custom_models(
    std::string base_url, std::optional<std::string> key, ModelProbeLimits limits) {
  using Result = std::expected<std::vector<std::string>, std::string>;
  net::ClientOptions options;
  options.user_agent = "corvanel/0.1.0";
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  options.redirects = net::RedirectPolicy{};  // no hop followed
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, std::move(options));
  if (!client) co_return Result(std::unexpect, "HTTP client setup failed: " + client.error().text());

  net::ClientHeaders headers;
  if (key) headers.add("Authorization", "Bearer " + *key);
  net::ClientRequest request("GET", base_url + "/models", std::move(headers));
  auto response = co_await client->send(std::move(request));
  if (!response) co_return Result(std::unexpect, "the endpoint probe failed: " + response.error().text());
  const int status = response->status;
  if (status == 401 || status == 403) {
    co_return Result(std::unexpect, "the endpoint rejected the credential (HTTP " + std::to_string(status) + ")");
  }
  if (status < 200 || status > 299) {
    co_return Result(std::unexpect, "the model-listing probe failed: HTTP " + std::to_string(status));
  }
  auto body = co_await response->body.read_all(limits.max_body_bytes);
  if (!body) co_return Result(std::unexpect, "the model list did not parse: " + body.error().text());
  auto parsed = base::parse_json(*body);
  if (!parsed) co_return Result(std::unexpect, "the model list did not parse: " + parsed.error().message);
  std::vector<std::string> ids;
  if (parsed->is_object()) {
    const auto data = parsed->find("data");
    if (data != parsed->end() && data->is_array()) {
      for (const auto& element : *data) {
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
      }
    }
  }
  co_return ids;
}

}  // namespace corvanel::api
