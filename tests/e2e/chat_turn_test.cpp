// End-to-end: a chat turn over the real server. The learner's custom OpenAI-compatible
// endpoint is a local fake speaking the chat-completions event stream; a message sent with
// POST /api/chat is answered by the model over the session's event stream and saved.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;


const Event* find_event(const std::vector<Event>& events, std::string_view name) {
  auto found = std::find_if(events.begin(), events.end(), [name](const Event& e) { return e.name == name; });
  return found == events.end() ? nullptr : &*found;
}

class ChatTurn : public ServedChat {
 protected:
  // Sends `text` to a model that streams `partial` and then hangs, once the model has had
  // `completions` requests in all; answers the chat's stream once it shows the partial text.
  std::optional<HttpStream> start_hanging_turn(const std::string& text, const std::string& partial,
                                               std::size_t completions) {
    FakeAnswer hanging{200, unfinished_stream(partial)};
    hanging.hang = true;
    model.push(std::move(hanging));
    EXPECT_EQ(send_text(text).status, 200);
    EXPECT_TRUE(model.wait_for_completions(completions, kStartLimit));
    auto stream = open_stream();
    // The body is read as it is waited for: raw_body alone shows only what was read so far.
    EXPECT_TRUE(stream && stream->wait_for(partial, kStartLimit));
    return stream;
  }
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

// An endpoint that echoes the learner's key in its refusal: the failure reaches the learner
// with the key masked, and the key shows in no event, stored chat, chat read or log line.
TEST_F(ChatTurn, AKeyEchoedByTheEndpointShowsNowhere) {
  const std::string key = "sk-e2e-echoed-key-0123456789";
  auto view = call("GET", "/api/custom-provider");
  auto saved = call("POST", "/api/custom-provider",
                    Json{{"baseUrl", model.base_url()}, {"authMode", "apiKey"}, {"key", key}},
                    {{"If-Match", view.header("ETag").value_or("")}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto events = send_and_follow(text_input("hello"),
                                {401, R"({"error":{"message":"Incorrect API key provided: Bearer )" + key + R"("}})"});
  auto finished = find_event(events, "turn-finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->data["reason"], "auth_failed");
  for (const auto& event : events) EXPECT_THAT(event.data.dump(), Not(HasSubstr(key))) << event.name;
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["errorMessage"],
            "the endpoint rejected the API key: Incorrect API key provided: Bearer [redacted]");
  EXPECT_THAT(stored_session().dump(), Not(HasSubstr(key)));
  auto read = call("GET", "/api/chats/" + chat_id);
  EXPECT_THAT(read.body, Not(HasSubstr(key)));
  std::string logs = server->child().stderr_text();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs", ec)) logs += testing::read_file(entry.path());
  EXPECT_THAT(logs, Not(HasSubstr(key)));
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

// A note answered {"ok":true} while a one-step reply streams comes too late for that reply: it
// waits for the next turn in the chat's record, so a restart before that keeps it.
TEST_F(ChatTurn, ASteeringNoteTakenDuringAOneStepReplyOutlastsARestart) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  FakeAnswer held = reply({"Gravity pulls masses together."});
  held.gate = gate;
  model.push(std::move(held));
  ASSERT_EQ(send_text("Explain gravity").status, 200);
  ASSERT_TRUE(model.wait_for_completions(1, kStartLimit));
  const Json steer_body = {{"input", {{"type", "steer"}, {"id", "steer_late"}, {"text", "Use an apple"}}}};
  auto steered = call("POST", "/api/chats/" + chat_id + "/steer", steer_body);
  ASSERT_EQ(steered.status, 200) << steered.body;
  EXPECT_EQ(steered.body, R"({"ok":true})");
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  gate->store(true);
  ASSERT_TRUE(stream->wait_end(kStartLimit));
  ASSERT_EQ(model.completions().size(), 1u);  // one step: the reply never read the note

  auto note_stored = [&] {
    for (const auto& message : stored_messages()) {
      if (message.value("id", "") != "steer_late") continue;
      return message.value("content", Json()).dump().find("Use an apple") != std::string::npos;
    }
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!note_stored() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(note_stored()) << stored_session().dump();

  server->child().signal(SIGKILL);
  (void)server->child().wait_exit(kExitLimit);
  server.emplace(data, server_program, std::vector<std::string>{}, server_env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();
  auto view = call("GET", "/api/chats/" + chat_id);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_THAT(view.body, HasSubstr("Use an apple"));

  // The next turn reads the note once, and the record keeps one copy.
  auto next = reply_to("And the moon?", reply({"The moon falls too."}));
  ASSERT_TRUE(next);
  const auto requests = model.completions();
  ASSERT_FALSE(requests.empty());
  const std::string sent = requests.back()["messages"].dump();
  EXPECT_EQ(sent.find("Use an apple"), sent.rfind("Use an apple"));
  EXPECT_NE(sent.find("Use an apple"), std::string::npos);
  int copies = 0;
  for (const auto& message : stored_messages()) copies += message.value("id", "") == "steer_late" ? 1 : 0;
  EXPECT_EQ(copies, 1);
}

// Notes answered {"ok":true} while a reply streams are on the disk: a kill -9 before the turn
// saves anything keeps every one, once, and the next turn reads each once.
TEST_F(ChatTurn, SteeringNotesTakenDuringAReplyOutlastAKillMidReply) {
  auto stream = start_hanging_turn("Explain entropy", "Entropy is", 1);
  ASSERT_TRUE(stream);
  if (HasFailure()) return;  // the reply never streamed
  const std::vector<std::string> texts = {"Use dice", "Slower please", "An example with gas", "Shorter", "Why log?"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Json body = {{"input", {{"type", "steer"}, {"id", "steer_" + std::to_string(i)}, {"text", texts[i]}}}};
    auto steered = call("POST", "/api/chats/" + chat_id + "/steer", body);
    ASSERT_EQ(steered.status, 200) << steered.body;
    EXPECT_EQ(steered.body, R"({"ok":true})");
  }
  server->child().signal(SIGKILL);
  (void)server->child().wait_exit(kExitLimit);
  server.emplace(data, server_program, std::vector<std::string>{}, server_env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();

  auto copies_of = [&](const std::string& id) {
    int copies = 0;
    for (const auto& message : stored_messages()) copies += message.value("id", "") == id ? 1 : 0;
    return copies;
  };
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(copies_of("steer_" + std::to_string(i)), 1) << texts[i];
  auto view = call("GET", "/api/chats/" + chat_id);
  ASSERT_EQ(view.status, 200) << view.body;
  for (const auto& text : texts) EXPECT_THAT(view.body, HasSubstr(text));

  auto next = reply_to("Go on", reply({"Entropy counts arrangements."}));
  ASSERT_TRUE(next);
  const std::string sent = model.completions().back()["messages"].dump();
  for (const auto& text : texts) {
    EXPECT_NE(sent.find(text), std::string::npos) << text;
    EXPECT_EQ(sent.find(text), sent.rfind(text)) << text;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(copies_of("steer_" + std::to_string(i)), 1) << texts[i];
}

// A note the running turn took into its transcript is on the disk twice over (its own write and
// the turn's saves): neither a kill -9 during the next step nor the next turn repeats it.
TEST_F(ChatTurn, ASteeringNoteTheRunningTurnTookIsNotRepeatedAfterAKill) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  FakeAnswer first{200, testing::chat_completions_stream({.tool_calls = {{"call_x", "lookup", {"{}"}}}, .stop = "tool_use"})};
  first.gate = gate;
  model.push(std::move(first));
  FakeAnswer hanging{200, unfinished_stream("An apple")};
  hanging.hang = true;
  model.push(std::move(hanging));
  ASSERT_EQ(send_text("Explain gravity").status, 200);
  ASSERT_TRUE(model.wait_for_completions(1, kStartLimit));
  const Json body = {{"input", {{"type", "steer"}, {"id", "steer_taken"}, {"text", "Use an apple"}}}};
  ASSERT_EQ(call("POST", "/api/chats/" + chat_id + "/steer", body).status, 200);
  gate->store(true);
  ASSERT_TRUE(model.wait_for_completions(2, kStartLimit));
  const std::string second = model.completions()[1]["messages"].dump();
  ASSERT_NE(second.find("Use an apple"), std::string::npos);  // the running turn took it
  EXPECT_EQ(second.find("Use an apple"), second.rfind("Use an apple"));

  server->child().signal(SIGKILL);
  (void)server->child().wait_exit(kExitLimit);
  server.emplace(data, server_program, std::vector<std::string>{}, server_env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();
  auto copies = [&] {
    int n = 0;
    for (const auto& message : stored_messages()) n += message.value("id", "") == "steer_taken" ? 1 : 0;
    return n;
  };
  EXPECT_EQ(copies(), 1) << stored_session().dump();

  auto next = reply_to("And the moon?", reply({"The moon falls too."}));
  ASSERT_TRUE(next);
  const std::string sent = model.completions().back()["messages"].dump();
  EXPECT_NE(sent.find("Use an apple"), std::string::npos);
  EXPECT_EQ(sent.find("Use an apple"), sent.rfind("Use an apple"));
  EXPECT_EQ(copies(), 1) << stored_session().dump();
}

// Notes from several clients at once while the turn saves its steps: each waits its turn at the
// chat's lock (none holds up the turn's saves for good), is answered, and is kept once.
TEST_F(ChatTurn, SteeringNotesSentWhileTheTurnSavesItsStepsAreEachKeptOnce) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  FakeAnswer first{200, testing::chat_completions_stream({.tool_calls = {{"call_x", "lookup", {"{}"}}}, .stop = "tool_use"})};
  first.gate = gate;
  model.push(std::move(first));
  model.push(reply({"Gravity pulls."}));
  model.push(reply({"Still gravity."}));  // a third step, should a note come before the second
  ASSERT_EQ(send_text("Explain gravity").status, 200);
  ASSERT_TRUE(model.wait_for_completions(1, kStartLimit));
  auto stream = open_stream();
  ASSERT_TRUE(stream);

  constexpr int kClients = 4, kNotesEach = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kNotesEach; ++n) {
        const std::string id = "steer_" + std::to_string(c) + "_" + std::to_string(n);
        const Json body = {{"input", {{"type", "steer"}, {"id", id}, {"text", "note " + id}}}};
        auto steered = call("POST", "/api/chats/" + chat_id + "/steer", body);
        if (steered.status == 200) ++answered;
        if (c == 0 && n == 1) gate->store(true);  // the turn's steps and saves go on meanwhile
      }
    });
  }
  for (auto& client : clients) client.join();
  gate->store(true);
  ASSERT_TRUE(stream->wait_end(kStartLimit));
  // Notes sent after the turn ended are refused (409); every answered one is in the record once.
  std::map<std::string, int> copies;
  for (const auto& message : stored_messages()) {
    const std::string id = message.value("id", "");
    if (id.starts_with("steer_")) ++copies[id];
  }
  EXPECT_EQ(static_cast<int>(copies.size()), answered.load()) << stored_session().dump();
  for (const auto& [id, count] : copies) EXPECT_EQ(count, 1) << id;
  EXPECT_GT(answered.load(), 0);
}

TEST_F(ChatTurn, AnAbortedTurnEndsFailedAndTheChatTakesTheNextMessage) {
  FakeAnswer hanging{200, unfinished_stream("Entropy is")};
  hanging.hang = true;
  model.push(std::move(hanging));
  ASSERT_EQ(send_text("Explain entropy").status, 200);
  ASSERT_TRUE(model.wait_for_completions(1, kStartLimit));
  auto stream = open_stream();
  ASSERT_TRUE(stream);

  auto aborted = call("POST", "/api/activity/abort", Json{{"kind", "turn"}, {"id", chat_id}});
  EXPECT_EQ(aborted.status, 200) << aborted.body;
  EXPECT_EQ(aborted.body, R"({"ok":true})");
  ASSERT_TRUE(stream->wait_end(kStartLimit));
  auto events = parse_events(stream->raw_body());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "done");
  const Event* finished = find_event(events, "turn-finished");
  ASSERT_NE(finished, nullptr) << stream->raw_body();
  EXPECT_EQ(finished->data["end"], "failed");
  EXPECT_EQ(finished->data["reason"], "aborted");

  // Nothing runs any more: a second abort finds no turn, and the next message is taken.
  auto again = call("POST", "/api/activity/abort", Json{{"kind", "turn"}, {"id", chat_id}});
  EXPECT_EQ(again.status, 409) << again.body;
  auto next = send_and_follow(text_input("Explain entropy, briefly"), reply({"Entropy counts arrangements."}));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back().name, "done");
  const Event* next_finished = find_event(next, "turn-finished");
  ASSERT_NE(next_finished, nullptr);
  EXPECT_EQ(next_finished->data["end"], "completed");
  auto messages = stored_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["content"][0]["text"], "Entropy counts arrangements.");
}

TEST_F(ChatTurn, CtrlCDuringATurnStoresItsPartialReplyAsAnAbortedOne) {
  // The partial text has reached the turn once the stream shows it.
  auto stream = start_hanging_turn("Explain entropy", "Entropy is", 1);
  ASSERT_TRUE(stream);
  if (HasFailure()) return;

  server->child().signal(SIGINT);
  EXPECT_EQ(server->child().wait_exit(kStartLimit), 0) << server->child().stderr_text();
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u) << Json(messages).dump();
  EXPECT_EQ(messages[0]["content"], "Explain entropy");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["stopReason"], "aborted");
  EXPECT_EQ(messages[1]["content"][0]["text"], "Entropy is");
}

// A kill -9 of the server, then a start on the same folder.
void kill_and_restart(std::optional<Server>& server, const std::filesystem::path& data, const std::string& program,
                      const Child::Env& env) {
  server->child().signal(SIGKILL);
  (void)server->child().wait_exit(kExitLimit);
  server.emplace(data, program, std::vector<std::string>{}, env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();
}

// What the chat's stream says of its last turn while none runs: the failure text, if any.
std::optional<std::string> settled_failure(const std::vector<Event>& events) {
  const Event* error = find_event(events, "error");
  if (error == nullptr) return std::nullopt;
  return error->data.value("errorText", std::string());
}

constexpr std::string_view kCrashUnsaved =
    "the turn failed unexpectedly before it could finish — its latest step may not have been saved; send your "
    "message again";

TEST_F(ChatTurn, ATurnKilledMidReplyIsSettledAsCrashedAtTheNextStartUntilTheNextMessage) {
  // A finished turn first: its chat has nothing to settle after a kill.
  auto first = send_and_follow(text_input("Hello"), reply({"Hello there."}));
  ASSERT_FALSE(first.empty());
  kill_and_restart(server, data, server_program, server_env);
  if (HasFatalFailure()) return;
  auto quiet = open_stream();
  ASSERT_TRUE(quiet && quiet->wait_end(kStartLimit));
  EXPECT_EQ(settled_failure(parse_events(quiet->raw_body())), std::nullopt) << quiet->raw_body();

  // Killed while the reply streams: the learner's message has no reply.
  auto stream = start_hanging_turn("Explain entropy", "Entropy is", 2);
  ASSERT_TRUE(stream);
  if (HasFailure()) return;
  kill_and_restart(server, data, server_program, server_env);
  if (HasFatalFailure()) return;
  ASSERT_EQ(stored_messages().back()["content"], "Explain entropy");

  // The start settled it as a crashed turn: the stream and the chat's view say so, and so does
  // the start after the next crash, while the learner has not sent anything.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto told = open_stream();
    ASSERT_TRUE(told && told->wait_end(kStartLimit));
    EXPECT_EQ(settled_failure(parse_events(told->raw_body())), std::string(kCrashUnsaved)) << told->raw_body();
    auto view = call("GET", "/api/chats/" + chat_id);
    ASSERT_EQ(view.status, 200) << view.body;
    EXPECT_EQ(Json::parse(view.body).value("turnError", std::string()), kCrashUnsaved);
    if (start == 0) kill_and_restart(server, data, server_program, server_env);
    if (HasFatalFailure()) return;
  }

  // The message sent again is answered, and the next start has nothing to say.
  auto again = send_and_follow(text_input("Explain entropy"), reply({"Entropy counts arrangements."}));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().name, "done");
  kill_and_restart(server, data, server_program, server_env);
  if (HasFatalFailure()) return;
  auto settled = open_stream();
  ASSERT_TRUE(settled && settled->wait_end(kStartLimit));
  EXPECT_EQ(settled_failure(parse_events(settled->raw_body())), std::nullopt) << settled->raw_body();
  EXPECT_EQ(stored_messages().back()["content"][0]["text"], "Entropy counts arrangements.");
}

}  // namespace
}  // namespace corvanel::e2e
