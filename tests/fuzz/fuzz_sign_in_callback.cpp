// The page behind the ChatGPT sign-in's loopback address on any request head (the browser's,
// or anything else that reaches the port). None may crash; every answer is a whole plain-text
// response of 200, 400 or 404 whose length header is its body's; only a GET of the callback
// path with the right Host and exactly one matching state is taken, its outcome handed on
// once; and the same request again is then "Not found.".
#include "base/async/channel.h"
#include "fuzz/fuzz_check.h"
#include "net/http_text.h"
#include "providers/chatgpt/sign_in_callback.h"

using namespace corvanel;
namespace chatgpt = corvanel::providers::chatgpt;

namespace {

constexpr std::string_view kState = "st_harness";
constexpr std::string_view kAuthority = "127.0.0.1:1455";

int answer_status(std::string_view response) {
  FUZZ_REQUIRE(response.starts_with("HTTP/1.1 "));
  const std::size_t head_end = response.find("\r\n\r\n");
  FUZZ_REQUIRE(head_end != std::string_view::npos);
  const std::string_view body = response.substr(head_end + 4);
  FUZZ_REQUIRE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n") < head_end);
  const std::string_view code = response.substr(9, 3);
  if (code == "200") return 200;
  if (code == "400") return 400;
  FUZZ_REQUIRE(code == "404");
  FUZZ_REQUIRE(body == "Not found.");
  return 404;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request = fuzz::as_text(data, size);
  (void)chatgpt::request_head_complete(request);

  auto [sender, receiver] = base::channel<chatgpt::CallbackOutcome>(1);
  chatgpt::CallbackState state(std::string(kState), std::string(kAuthority), sender);
  const int first = answer_status(chatgpt::serve_oauth_callback(request, state));
  if (first == 200) {
    auto outcome = receiver.receive_blocking();
    FUZZ_REQUIRE(outcome.has_value());
    // The outcome's values are the query's own, decoded.
    const std::string_view line = request.substr(0, request.find('\n'));
    std::string_view query = line.substr(line.find('?') + 1);
    std::size_t state_count = 0;
    for (auto& [name, value] : net::parse_form_urlencoded(query.substr(0, query.find_first_of(" \t\r\n\f\v#")))) {
      if (name == "state") {
        FUZZ_REQUIRE(value == kState);
        ++state_count;
      }
      if (name == "code") FUZZ_REQUIRE(outcome->code == value);
      if (name == "client_id") FUZZ_REQUIRE(outcome->client_id == value);
      if (name == "error") FUZZ_REQUIRE(outcome->error == value);
    }
    FUZZ_REQUIRE(state_count == 1);
  }
  FUZZ_REQUIRE(answer_status(chatgpt::serve_oauth_callback(request, state)) == (first == 200 ? 404 : first));
  return 0;
}
