#include "support/windowed_endpoint.h"

#include <fmt/core.h>

#include <utility>

namespace corvanel::testing {
namespace {

// vLLM's answer to a request past its window. Built outside the coroutine: g++ 12 mishandles
// initializer lists there.
std::string refusal_body(std::uint64_t window, const WindowedEndpoint::Seen& seen) {
  const std::string message = fmt::format(
      "This model's maximum context length is {} tokens. However, you requested {} tokens ({} in the messages, {} "
      "in the completion). Please reduce the length of the messages or completion.",
      window, seen.prompt_tokens + seen.max_tokens, seen.prompt_tokens, seen.max_tokens);
  Json error = {{"error", {{"message", message}, {"type", "BadRequestError"}, {"param", nullptr}, {"code", 400}}}};
  return error.dump();
}

FakeHeaders json_headers() { return {{"Content-Type", "application/json"}}; }
FakeHeaders stream_headers() { return {{"Content-Type", "text/event-stream"}}; }

}  // namespace

WindowedEndpoint::WindowedEndpoint(std::uint64_t window, double bytes_per_token, Answer answer)
    : window_(window),
      bytes_per_token_(bytes_per_token),
      answer_(std::move(answer)),
      server_([this](FakeExchange& ex) { return serve(ex); }) {}

std::vector<WindowedEndpoint::Seen> WindowedEndpoint::seen() const {
  const std::scoped_lock hold(mutex_);
  return seen_;
}

std::vector<Json> WindowedEndpoint::bodies() const {
  const std::scoped_lock hold(mutex_);
  return bodies_;
}

std::string WindowedEndpoint::base_url() const {
  std::string url = server_.url("/");
  url.pop_back();
  return url;
}

boost::asio::awaitable<void> WindowedEndpoint::serve(FakeExchange& ex) {
  const std::string& text = ex.request().body;
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    co_await ex.respond(400, R"({"error":{"message":"unreadable body","code":400}})", json_headers());
    co_return;
  }
  Seen seen;
  seen.prompt_tokens = static_cast<std::uint64_t>(static_cast<double>(text.size()) / bytes_per_token_);
  if (auto max = body.find("max_tokens"); max != body.end() && max->is_number_unsigned()) {
    seen.max_tokens = max->get<std::uint64_t>();
  }
  seen.refused = seen.prompt_tokens + seen.max_tokens > window_;
  std::string stream = seen.refused ? std::string() : answer_(body);
  {
    const std::scoped_lock hold(mutex_);
    seen_.push_back(seen);
    bodies_.push_back(std::move(body));
  }
  if (seen.refused) {
    co_await ex.respond(400, refusal_body(window_, seen), json_headers());
    co_return;
  }
  co_await ex.respond(200, std::move(stream), stream_headers());
}

}  // namespace corvanel::testing
