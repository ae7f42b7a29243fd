#pragma once
// A chat-completions endpoint on 127.0.0.1 that holds a smaller window than its model is stated
// with, as a local server does (vLLM, llama.cpp): it counts a request's prompt with a tokenizer of
// its own (its body's bytes / `bytes_per_token`, denser than the estimate's 4) and refuses a
// request whose prompt and `max_tokens` together pass its window, in vLLM's words ("This model's
// maximum context length is 8192 tokens. However, you requested 10510 tokens (6414 in the
// messages, 4096 in the completion)."). Every other request gets the stream `answer` makes of
// its body.
//
//   WindowedEndpoint endpoint(8'192, 3.0, [](const Json&) { return chat_completions_stream({.text = {"ok"}}); });
//   auto engine = build_openai_compat_engine(ex, {endpoint.base_url()}, spec_stated_at_2_000_000);
#include "base/json.h"
#include "support/fake_http_server.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvanel::testing {

class WindowedEndpoint {
 public:
  using Answer = std::function<std::string(const Json& body)>;
  WindowedEndpoint(std::uint64_t window, double bytes_per_token, Answer answer);

  // What the endpoint saw of one request: the prompt as it counted it, the reply's room asked
  // (0 when the request named none) and whether it refused the request.
  struct Seen {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t max_tokens = 0;
    bool refused = false;
  };
  std::vector<Seen> seen() const;
  std::vector<Json> bodies() const;
  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string base_url() const;

 private:
  boost::asio::awaitable<void> serve(FakeExchange& ex);

  const std::uint64_t window_;
  const double bytes_per_token_;
  const Answer answer_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<Json> bodies_;
  FakeHttpServer server_;
};

}  // namespace corvanel::testing
