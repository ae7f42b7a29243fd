/*
 * Gives the scholar client its transport: one GET for each call, turned into a status, an optional
 * Retry-After and a body or body error. Only a request without a response is a transport error; an
 * HTTP error status is an ordinary answer.
 */
#include "tools/http/scholar_client.h"

#include "tools/http/text_body.h"
#include "tools/http/tool_client.h"

namespace corvanel::tools::http {
namespace {

using scholar::ScholarHttpAnswer;
using scholar::ScholarTransportError;

boost::asio::awaitable<std::expected<ScholarHttpAnswer, ScholarTransportError>> scholar_client_get(
    const ToolHttpClient& client, std::string url) {
  net::SendOptions options;
  options.max_body_bytes = scholar::kScholarMaxBodyBytes;
  auto response = co_await client.send(net::ClientRequest("GET", std::move(url)), std::move(options));
  if (!response) {
    co_return std::unexpected(
        ScholarTransportError{response.error().kind == net::ClientErrorKind::timeout, response.error().text()});
  }
  ScholarHttpAnswer answer;
  answer.status = response->status;
  if (auto retry_after = response->headers.get("Retry-After")) answer.retry_after = std::string(*retry_after);
  // The body is read for 2xx only. A failed read goes into `body_error`, so the status still
  // reaches the caller.
  if (answer.status >= 200 && answer.status <= 299) {
    auto text = co_await fetch_text_body(*response, scholar::kScholarMaxBodyBytes);
    if (text) {
      answer.body = std::move(*text);
    } else {
      answer.body_error = text.error().text();
    }
  }
  co_return answer;
}

}  // namespace

scholar::ScholarClientHandle new_scholar_client(boost::asio::any_io_executor executor, scholar::ScholarBases bases,
                                                const base::Clock& clock, net::ClientOptions base) {
  ToolClientSpec spec;
  spec.user_agent = std::string(kScholarUserAgent);
  spec.total_timeout = scholar::kScholarRequestTimeout;
  spec.base = std::move(base);
  auto client = std::make_shared<const ToolHttpClient>(build_tool_client(std::move(executor), spec));
  // The coroutine has just a reference to the client, so the pointer held by this closure keeps it
  // alive: the transport must outlive its running requests.
  scholar::ScholarTransport transport = [client](std::string url) { return scholar_client_get(*client, std::move(url)); };
  return std::make_shared<const scholar::ScholarClient>(std::move(bases), std::move(transport), clock);
}

}  // namespace corvanel::tools::http
