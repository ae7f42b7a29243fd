#include "e2e/chat_fixture.h"

#include "support/files.h"
#include "support/scripted_provider.h"
#include "support/wire_order.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>
#include <thread>

namespace corvanel::e2e {

using namespace std::chrono_literals;

FakeModelEndpoint::FakeModelEndpoint()
    : server_([this](testing::FakeExchange& ex) -> boost::asio::awaitable<void> { co_await serve(ex); }) {}

void FakeModelEndpoint::push(ModelCaller caller, FakeAnswer answer) {
  std::lock_guard hold(mutex_);
  answers_[caller].push_back(std::move(answer));
}

ModelCaller FakeModelEndpoint::caller_of(const std::string& body) {
  // Lines of each background role's system prompt that no other prompt holds.
  if (body.find("You name learning sessions") != std::string::npos ||
      body.find("You sort learning sessions") != std::string::npos) {
    return ModelCaller::titling;
  }
  if (body.find("Uncover the source's core ideas") != std::string::npos) return ModelCaller::extractor;
  if (body.find("You decide identity and nothing else") != std::string::npos) return ModelCaller::auditor;
  if (body.find("You are compacting a long learning conversation") != std::string::npos) return ModelCaller::compaction;
  if (body.find("You hand-author ONE precise static SVG figure") != std::string::npos) return ModelCaller::figure_maker;
  if (body.find("You build ONE self-contained interactive teaching demo") != std::string::npos)
    return ModelCaller::demo_builder;
  if (body.find("You write cram sheets: the single page") != std::string::npos) return ModelCaller::cram_writer;
  return ModelCaller::turn;
}

std::vector<Json> FakeModelEndpoint::completions(ModelCaller caller) const {
  std::vector<Json> bodies;
  for (const auto& request : server_.requests()) {
    if (!request.target.ends_with("/chat/completions") || caller_of(request.body) != caller) continue;
    bodies.push_back(Json::parse(request.body));
  }
  return bodies;
}

std::vector<std::string> FakeModelEndpoint::authorizations() const {
  std::vector<std::string> seen;
  for (const auto& request : server_.requests()) {
    if (!request.target.ends_with("/chat/completions") || caller_of(request.body) != ModelCaller::turn) continue;
    seen.push_back(request.header("Authorization").value_or(""));
  }
  return seen;
}

std::vector<ModelCaller> FakeModelEndpoint::callers() const {
  std::vector<ModelCaller> callers;
  for (const auto& request : server_.requests()) {
    if (request.target.ends_with("/chat/completions")) callers.push_back(caller_of(request.body));
  }
  return callers;
}

bool FakeModelEndpoint::wait_for_completions(ModelCaller caller, std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (completions(caller).size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

FakeAnswer FakeModelEndpoint::next_answer(ModelCaller caller) {
  std::lock_guard hold(mutex_);
  auto& queue = answers_[caller];
  if (queue.empty()) return FakeAnswer{500, R"({"error":{"message":"no scripted answer"}})"};
  FakeAnswer answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

boost::asio::awaitable<void> FakeModelEndpoint::serve(testing::FakeExchange& ex) {
  // Named locals: g++ 12 mishandles temporaries inside a co_await expression.
  const testing::FakeHeaders json_type{{"Content-Type", "application/json"}};
  const testing::FakeHeaders stream_type{{"Content-Type", "text/event-stream"}};
  if (ex.request().target.ends_with("/models")) {
    Json listed = Json::array();
    {
      std::lock_guard hold(mutex_);
      for (const auto& id : offered_) listed.push_back({{"id", id}});
    }
    std::string models = Json{{"data", std::move(listed)}}.dump();
    co_await ex.respond(200, std::move(models), json_type);
    co_return;
  }
  // The order of calls and results, checked as the hosted APIs check it, and roles that
  // alternate, as local chat templates check them, before anything else.
  if (ex.request().target.ends_with("/chat/completions")) {
    const Json request = Json::parse(ex.request().body, nullptr, false);
    auto fault = testing::chat_completions_order_fault(request);
    if (!fault) fault = testing::chat_completions_alternation_fault(request);
    if (fault) {
      ++order_faults_;
      std::string refused =
          Json{{"error", {{"message", *fault}, {"type", "invalid_request_error"}, {"param", "messages"}, {"code", nullptr}}}}
              .dump();
      co_await ex.respond(400, std::move(refused), json_type);
      co_return;
    }
  }
  std::uint64_t reply_room = 0;
  if (counts_reply_room_ && ex.request().target.ends_with("/chat/completions")) {
    const Json request = Json::parse(ex.request().body, nullptr, false);
    if (request.is_object() && request.contains("max_tokens") && request["max_tokens"].is_number_unsigned()) {
      reply_room = request["max_tokens"].get<std::uint64_t>();
    }
  }
  const std::optional<std::uint64_t> held = context();
  if (const std::uint64_t prompt = prompt_tokens(ex.request().body);
      held && (counts_reply_room_ ? prompt + reply_room > *held : prompt >= *held)) {
    ++context_refusals_;
    const std::string window = std::to_string(*held);
    const std::string counted = std::to_string(prompt);
    Json error;
    switch (refusal_words_.load()) {
      case RefusalWords::llama_cpp:
        error = {{"code", 400},
                 {"message", "request (" + counted + " tokens) exceeds the available context size (" + window +
                                 " tokens), try increasing it"},
                 {"type", "exceed_context_size_error"},
                 {"n_prompt_tokens", prompt},
                 {"n_ctx", *held}};
        break;
      case RefusalWords::openai:
        error = {{"message", "This model's maximum context length is " + window +
                                 " tokens. However, your messages resulted in " + counted +
                                 " tokens. Please reduce the length of the messages."},
                 {"type", "invalid_request_error"},
                 {"param", "messages"},
                 {"code", "context_length_exceeded"}};
        break;
      case RefusalWords::vllm:
        error = {{"message", "This model's maximum context length is " + window + " tokens. However, you requested " +
                                 std::to_string(prompt + (counts_reply_room_ ? reply_room : 256)) + " tokens (" +
                                 counted + " in the messages, " +
                                 std::to_string(counts_reply_room_ ? reply_room : 256) +
                                 " in the completion). Please reduce the length of the messages or completion."},
                 {"type", "BadRequestError"},
                 {"param", nullptr},
                 {"code", 400}};
        break;
      case RefusalWords::anthropic:
        error = {{"type", "invalid_request_error"},
                 {"message", counts_reply_room_ && prompt < *held
                                 ? "input length and `max_tokens` exceed context limit: " + counted + " + " +
                                       std::to_string(reply_room) + " > " + window +
                                       ", decrease input length or `max_tokens` and try again"
                                 : "prompt is too long: " + counted + " tokens > " + window + " maximum"}};
        break;
    }
    std::string refused = Json{{"error", std::move(error)}}.dump();
    co_await ex.respond(400, std::move(refused), json_type);
    co_return;
  }
  const ModelCaller caller = caller_of(ex.request().body);
  if (caller == ModelCaller::titling) {
    std::string canned = testing::chat_completions_stream(
        {.text = {R"({"kind": "course", "discipline": "biology", "book": null})"}});
    co_await ex.respond(200, std::move(canned), stream_type);
    co_return;
  }
  FakeAnswer answer = next_answer(caller);
  if (answer.body_for) answer.body = answer.body_for(Json::parse(ex.request().body));
  if (answer.gate) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!answer.gate->load()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  if (answer.hang) {
    co_await ex.start_chunks(200, stream_type);
    co_await ex.chunk(answer.body);
    co_await ex.wait_until_peer_closes();
    co_return;
  }
  if (answer.status != 200) {
    co_await ex.respond(answer.status, answer.body, json_type);
    co_return;
  }
  co_await ex.respond(200, answer.body, stream_type);
}

FakeAnswer reply(std::vector<std::string> text) {
  return {200, testing::chat_completions_stream({.text = std::move(text), .input_tokens = 12, .output_tokens = 5})};
}

FakeAnswer submit_call(const Json& arguments, const std::string& call_id) {
  return {200, testing::chat_completions_stream(
                   {.tool_calls = {{call_id, "submit", {arguments.dump()}}}, .stop = "tool_use"})};
}

FakeAnswer empty_audit() { return submit_call(Json{{"links", Json::array()}}, "call_audit"); }

FakeAnswer sized_reply(const FakeModelEndpoint& endpoint, std::uint64_t tokens, std::uint64_t context,
                       std::optional<std::uint64_t> reported_prompt) {
  FakeAnswer answer;
  answer.body_for = [&endpoint, tokens, context, reported_prompt](const Json& request) {
    const std::uint64_t prompt = endpoint.prompt_tokens(request.dump());
    std::uint64_t written = tokens;
    if (request.contains("max_tokens")) written = std::min(written, request["max_tokens"].get<std::uint64_t>());
    written = std::min(written, prompt < context ? context - prompt : 0);
    std::string text;
    for (std::uint64_t i = 0; i < written; ++i) text += "wor ";
    return testing::chat_completions_stream({.text = {text},
                                             .input_tokens = reported_prompt.value_or(prompt),
                                             .output_tokens = written,
                                             .stop = written < tokens ? "length" : "stop"});
  };
  return answer;
}

FakeAnswer llama_refusal(std::uint64_t window, double per_estimated) {
  FakeAnswer answer;
  answer.status = 400;
  answer.body_for = [window, per_estimated](const Json& request) {
    // The server refuses only a prompt that reaches its context: it never names a smaller one.
    const auto counted = std::max(
        window, static_cast<std::uint64_t>(static_cast<double>(request.dump().size() / 4) * per_estimated));
    Json error = {{"code", 400},
                  {"message", "request (" + std::to_string(counted) + " tokens) exceeds the available context size (" +
                                  std::to_string(window) + " tokens), try increasing it"},
                  {"type", "exceed_context_size_error"},
                  {"n_prompt_tokens", counted},
                  {"n_ctx", window}};
    return Json{{"error", std::move(error)}}.dump();
  };
  return answer;
}

const Json* newest_reply(const std::vector<Json>& messages) {
  const auto reply = std::ranges::find_if(messages.rbegin(), messages.rend(),
                                          [](const Json& m) { return m["role"] == "assistant"; });
  return reply == messages.rend() ? nullptr : &*reply;
}

std::string unfinished_stream(std::string text) {
  const std::string whole = testing::chat_completions_stream({.text = {std::move(text)}});
  std::size_t at = 0;
  for (int event = 0; event < 2; ++event) at = whole.find("\n\n", at) + 2;
  return whole.substr(0, at);
}

std::vector<Event> parse_events(const std::string& raw) {
  std::string body;
  for (std::size_t at = 0; at < raw.size();) {
    const auto line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
    if (size == 0 || line_end + 2 + size > raw.size()) break;
    body += raw.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  std::vector<Event> events;
  std::size_t at = 0;
  for (auto end = body.find("\n\n"); end != std::string::npos; at = end + 2, end = body.find("\n\n", at)) {
    Event event;
    std::string data;
    std::stringstream lines(body.substr(at, end - at));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) data += line.substr(6);
    }
    if (event.name.empty()) continue;  // a keep-alive comment
    event.data = data.empty() ? Json() : Json::parse(data);
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::string> names_of(const std::vector<Event>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) {
    if (names.empty() || names.back() != event.name || event.name != "message-update") names.push_back(event.name);
  }
  return names;
}

void ServedChat::start_core() {
  token = pair_device(data, "tester");
  ASSERT_FALSE(token.empty());  // pair_device has said why
  server.emplace(data, server_program, std::vector<std::string>{}, server_env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();
}

void ServedChat::SetUp() {
  start_core();
  if (HasFatalFailure()) return;

  auto view = call("GET", "/api/custom-provider");
  ASSERT_EQ(view.status, 200) << view.body;
  auto saved = call("POST", "/api/custom-provider", Json{{"baseUrl", model.base_url()}, {"authMode", "keyless"}},
                    {{"If-Match", view.header("ETag").value_or("")}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // A window as large as a hosted model's: with some tools the tutor's prompt alone passes the
  // 8,192 tokens a custom model has until told otherwise. A test of a small window sets its own.
  auto window = call("PATCH", "/api/custom-provider", Json{{"overrides", {{kModel, {{"context", 131'072}}}}}});
  ASSERT_EQ(window.status, 200) << window.body;
  auto strong = call("PUT", "/api/settings/models",
                     Json{{"strong", {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}}}});
  ASSERT_EQ(strong.status, 200) << strong.body;
  auto created = call("POST", "/api/chats", Json::object());
  if (created.status == 501) {
    // The session routes are not served by this build: the session is stored directly.
    chat_id = "chat_e2e";
    testing::write_file(data / "chats" / (chat_id + ".json"),
                        Json{{"id", chat_id}, {"title", "New chat"}, {"messages", Json::array()}}.dump());
  } else {
    ASSERT_EQ(created.status, 200) << created.body;
    chat_id = Json::parse(created.body)["id"].get<std::string>();
  }
}

HttpResponse ServedChat::call(std::string method, std::string target, std::optional<Json> body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request{std::move(method), std::move(target), std::move(headers), body ? body->dump() : ""};
  request.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  auto response = http_request(core_port(), request, 20s);
  EXPECT_TRUE(response) << request.target;
  return response.value_or(HttpResponse{});
}

HttpResponse ServedChat::send(Json input) {
  return call("POST", "/api/chat", Json{{"chatId", chat_id}, {"input", std::move(input)}});
}

HttpResponse ServedChat::send_text(std::string text) { return send(text_input(std::move(text))); }

HttpResponse ServedChat::use_fake_for_extraction() {
  const Json slot = {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}};
  return call("PUT", "/api/settings/agent", Json{{"models", {{"extractor", slot}, {"auditor", slot}}}});
}

std::optional<HttpStream> ServedChat::open_stream() { return open_get_stream("/api/chats/" + chat_id + "/stream"); }

std::optional<HttpStream> ServedChat::open_get_stream(const std::string& target) {
  HttpRequest request{"GET", target, {{"Authorization", "Bearer " + token}}, ""};
  return HttpStream::open(core_port(), request, kStartLimit);
}

std::vector<Event> ServedChat::send_and_follow(Json input, FakeAnswer answer) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  answer.gate = gate;
  model.push(std::move(answer));
  auto sent = send(std::move(input));
  EXPECT_EQ(sent.status, 200) << sent.body;
  auto stream = open_stream();
  EXPECT_TRUE(stream);
  gate->store(true);
  if (!stream) return {};
  EXPECT_TRUE(stream->wait_end(kStartLimit));
  return parse_events(stream->raw_body());
}

Json ServedChat::text_input(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json ServedChat::stored_session() {
  return Json::parse(testing::read_file(data / "chats" / (chat_id + ".json")));
}

std::vector<Json> ServedChat::stored_messages() { return stored_session()["messages"].get<std::vector<Json>>(); }

std::optional<Json> ServedChat::reply_to(std::string text, FakeAnswer answer) {
  model.push(std::move(answer));
  auto sent = send_text(std::move(text));
  EXPECT_EQ(sent.status, 200) << sent.body;
  if (sent.status != 200) return std::nullopt;
  return reply_once_the_turn_ends();
}

std::optional<Json> ServedChat::reply_once_the_turn_ends(std::chrono::seconds limit) {
  auto stream = open_stream();
  if (!stream || !stream->wait_end(limit)) {
    ADD_FAILURE() << "the turn's stream did not end";
    return std::nullopt;
  }
  const auto messages = stored_messages();
  const Json* reply = newest_reply(messages);
  if (reply == nullptr) return std::nullopt;
  return *reply;
}

}  // namespace corvanel::e2e
