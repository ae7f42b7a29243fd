// End-to-end: a chat turn over the real server. The learner's custom OpenAI-compatible
// endpoint is a local fake speaking the chat-completions event stream; a message sent with
// POST /api/chat is answered by the model over the session's event stream and saved.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

namespace corvanel::e2e {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kModel = "fake-model";

// One answer of the fake model: the stream's bytes, or a refusal, or a stream that stays open
// until the server's client goes.
struct FakeAnswer {
  int status = 200;
  std::string body;
  bool hang = false;
  // When given, the answer waits until the test opens the gate.
  std::shared_ptr<std::atomic<bool>> gate;
};

// The learner's endpoint: lists one model and plays the queued answers to chat completions.
class FakeModelEndpoint {
 public:
  FakeModelEndpoint()
      : server_([this](testing::FakeExchange& ex) -> boost::asio::awaitable<void> { co_await serve(ex); }) {}

  void push(FakeAnswer answer) {
    std::lock_guard hold(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::string base_url() const { return server_.url("/v1"); }
  // The bodies of the turns' chat-completion requests so far.
  std::vector<Json> completions() const {
    std::vector<Json> bodies;
    for (const auto& request : server_.requests()) {
      if (!request.target.ends_with("/chat/completions") || is_background(request.body)) continue;
      bodies.push_back(Json::parse(request.body));
    }
    return bodies;
  }
  // The session's titling and subject inference ask the same model beside the turn.
  static bool is_background(const std::string& body) {
    return body.find("You name learning sessions") != std::string::npos ||
           body.find("You sort learning sessions") != std::string::npos;
  }
  // Waits until `n` chat-completion requests arrived.
  bool wait_for_completions(std::size_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (completions().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  boost::asio::awaitable<void> serve(testing::FakeExchange& ex) {
    // Named locals: g++ 12 mishandles temporaries inside a co_await expression.
    const testing::FakeHeaders json_type{{"Content-Type", "application/json"}};
    const testing::FakeHeaders stream_type{{"Content-Type", "text/event-stream"}};
    if (ex.request().target.ends_with("/models")) {
      std::string models = Json{{"data", Json::array({{{"id", kModel}}})}}.dump();
      co_await ex.respond(200, std::move(models), json_type);
      co_return;
    }
    if (is_background(ex.request().body)) {
      std::string canned = testing::chat_completions_stream(
          {.text = {R"({"kind": "course", "discipline": "biology", "book": null})"}});
      co_await ex.respond(200, std::move(canned), stream_type);
      co_return;
    }
    FakeAnswer answer;
    {
      std::lock_guard hold(mutex_);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      } else {
        answer.status = 500;
        answer.body = R"({"error":{"message":"no scripted answer"}})";
      }
    }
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

  mutable std::mutex mutex_;
  std::deque<FakeAnswer> answers_;
  testing::FakeHttpServer server_;
};

FakeAnswer reply(std::vector<std::string> text) {
  return {200, testing::chat_completions_stream({.text = std::move(text), .input_tokens = 12, .output_tokens = 5})};
}

struct Event {
  std::string name;
  Json data;
};

// The events of a chunked event-stream body.
std::vector<Event> parse_events(const std::string& raw) {
  std::string body;
  for (std::size_t at = 0; at < raw.size();) {
    const auto line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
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

class ChatTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto added = run(program("corvanel_serve"), {"--data-dir", data.string(), "--add-device", "tester"});
    ASSERT_EQ(added.code, 0) << added.out;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(added.out, match, std::regex("cvd_[0-9a-f]{64}"))) << added.out;
    token = match.str();
    server.emplace(data);
    ASSERT_TRUE(server->ready()) << server->child().stderr_text();

    auto view = call("GET", "/api/custom-provider");
    ASSERT_EQ(view.status, 200) << view.body;
    auto saved = call("POST", "/api/custom-provider", Json{{"baseUrl", model.base_url()}, {"authMode", "keyless"}},
                      {{"If-Match", view.header("ETag").value_or("")}});
    ASSERT_EQ(saved.status, 200) << saved.body;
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

  HttpResponse call(std::string method, std::string target, std::optional<Json> body = std::nullopt,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest request{std::move(method), std::move(target), std::move(headers), body ? body->dump() : ""};
    request.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    auto response = http_request(server->port(), request, 20s);
    EXPECT_TRUE(response) << request.target;
    return response.value_or(HttpResponse{});
  }
  HttpResponse send(Json input) { return call("POST", "/api/chat", Json{{"chatId", chat_id}, {"input", std::move(input)}}); }
  HttpResponse send_text(std::string text) { return send(Json{{"type", "text"}, {"text", std::move(text)}}); }

  std::optional<HttpStream> open_stream() {
    HttpRequest request{"GET", "/api/chats/" + chat_id + "/stream", {{"Authorization", "Bearer " + token}}, ""};
    return HttpStream::open(server->port(), request, kStartLimit);
  }
  // The events of the running turn, from the replay to "done".
  std::vector<Event> follow_turn() {
    auto stream = open_stream();
    EXPECT_TRUE(stream);
    if (!stream) return {};
    EXPECT_TRUE(stream->wait_end(kStartLimit));
    return parse_events(stream->raw_body());
  }
  // Sends the input with `answer` as the model's reply, held back until the turn's stream is
  // open (a turn that ended already would replay nothing); the turn's events.
  std::vector<Event> send_and_follow(Json input, FakeAnswer answer) {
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
  static Json text_input(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }
  Json stored_session() { return Json::parse(testing::read_file(data / "chats" / (chat_id + ".json"))); }
  std::vector<Json> stored_messages() { return stored_session()["messages"].get<std::vector<Json>>(); }

  testing::TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  FakeModelEndpoint model;
  std::string token;
  std::optional<Server> server;
  std::string chat_id;
};

TEST_F(ChatTurn, AMessageIsAnsweredOverTheStreamAndSaved) {
  auto events = send_and_follow(text_input("What is photosynthesis?"), reply({"Photo", "synthesis ", "uses light."}));
  auto names = names_of(events);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "done");
  EXPECT_THAT(names, ::testing::Contains("message"));
  auto finished = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.name == "turn-finished"; });
  ASSERT_NE(finished, events.end());
  EXPECT_EQ(finished->data["end"], "completed") << finished->data.dump() << Json(stored_messages()).dump();

  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "What is photosynthesis?");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"][0]["text"], "Photosynthesis uses light.");
  EXPECT_EQ(messages[1]["stopReason"], "stop");
  // The model saw the learner's message.
  auto requests = model.completions();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0]["messages"].dump(), HasSubstr("What is photosynthesis?"));
}

TEST_F(ChatTurn, AQuestionToolEndsTheTurnAndItsAnswerStartsTheNext) {
  const Json arguments = {{"question", "What is 2 + 2?"},
                          {"options", Json::array({{{"label", "3"}}, {{"label", "4"}}})},
                          {"explanation", "Two and two make four."},
                          {"correctAnswer", "4"}};
  auto first = send_and_follow(text_input("Test me"),
                               {200, testing::chat_completions_stream(
                                         {.tool_calls = {{"call_q1", "probe", {arguments.dump()}}}, .stop = "tool_use"})});
  auto finished = std::find_if(first.begin(), first.end(), [](const Event& e) { return e.name == "turn-finished"; });
  ASSERT_NE(finished, first.end());
  EXPECT_EQ(finished->data["end"], "question");

  // The stored call id is the relay's (unique within the session); answer that one.
  auto messages = stored_messages();
  ASSERT_GE(messages.size(), 2u);
  const std::string call_id = messages[1]["content"][0]["id"];
  auto second = send_and_follow(Json{{"type", "answer"}, {"toolCallId", call_id}, {"answer", {{"choice", "4"}}}},
                                reply({"Right: four."}));
  EXPECT_EQ(names_of(second).back(), "done");
  messages = stored_messages();
  EXPECT_EQ(messages.back()["role"], "assistant");
  EXPECT_EQ(messages.back()["content"][0]["text"], "Right: four.");
  // The second request carried the tool result.
  auto requests = model.completions();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1]["messages"].dump(), HasSubstr("\"tool_call_id\""));
}

TEST_F(ChatTurn, ASecondTurnOnTheChatIsRefusedWhileOneRuns) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  FakeAnswer held = reply({"Done thinking."});
  held.gate = gate;
  model.push(std::move(held));
  ASSERT_EQ(send_text("first").status, 200);
  ASSERT_TRUE(model.wait_for_completions(1, kStartLimit));
  auto refused = send_text("second");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"a turn is already running for this session","code":"turn_in_flight"})");
  // The refused message was not stored.
  for (const auto& message : stored_messages()) EXPECT_NE(message["content"], "second");

  auto stream = open_stream();
  ASSERT_TRUE(stream);
  gate->store(true);
  ASSERT_TRUE(stream->wait_end(kStartLimit));
  EXPECT_EQ(stored_messages().back()["content"][0]["text"], "Done thinking.");
}

TEST_F(ChatTurn, AProviderFailureReachesTheLearnerAsText) {
  auto events = send_and_follow(text_input("hello"), {429, R"({"error":{"message":"slow down"}})"});
  auto finished = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.name == "turn-finished"; });
  ASSERT_NE(finished, events.end());
  EXPECT_EQ(finished->data["end"], "failed");
  EXPECT_EQ(finished->data["reason"], "rate_limited");
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[1].dump(), HasSubstr("slow down"));
}

TEST_F(ChatTurn, SteeringReachesTheRunningTurn) {
  // The first step calls a tool the turn does not have: its error result goes back to the
  // model in a second step, which also carries the steering note sent meanwhile.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  FakeAnswer first{200, testing::chat_completions_stream({.tool_calls = {{"call_x", "lookup", {"{}"}}}, .stop = "tool_use"})};
  first.gate = gate;
  model.push(std::move(first));
  model.push(reply({"An apple falls because of gravity."}));
  ASSERT_EQ(send_text("Explain gravity").status, 200);
  ASSERT_TRUE(model.wait_for_completions(1, kStartLimit));
  Json steer = Json::object();
  steer["type"] = "steer";
  steer["id"] = "steer_1";  // the page mints the note's id
  steer["text"] = "Use an apple";
  Json steer_body = Json::object();
  steer_body["input"] = steer;
  auto steered = call("POST", "/api/chats/" + chat_id + "/steer", steer_body);
  EXPECT_LT(steered.status, 300) << steered.body;
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  gate->store(true);
  ASSERT_TRUE(stream->wait_end(kStartLimit));
  auto events = parse_events(stream->raw_body());
  EXPECT_EQ(names_of(events).back(), "done");
  auto requests = model.completions();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1]["messages"].dump(), HasSubstr("Use an apple"));
  bool stored = false;
  for (const auto& message : stored_messages()) stored = stored || message.dump().find("Use an apple") != std::string::npos;
  EXPECT_TRUE(stored);
}

}  // namespace
}  // namespace corvanel::e2e
