// End-to-end against the real llama.cpp server (the peer named by CORVANEL_LLAMA_PEER_DIR, else
// the one laid beside the checkout: its `llama-server` and the tiny `tiny-random-8k.gguf` model):
// a chat grown past 36,000 tokens at -c 65536 (the model's trained window raised to match with
// --override-kv) is served by the same server at -c 16384 with the model's window stated so. Its
// next message is served: the chat is summarised in pieces that each fit what the server now
// holds, as its own tokenizer counts them, and no request meets its refusal.
// Growing the chat took some 80 s of the suite, so it was grown once, over this server, and its
// record is stored in tests/fixtures/llama_window/chat.json.gz; the test lays that record into
// the data folder. DISABLED_GrowsTheStoredChat grows it anew (run it with
// --gtest_also_run_disabled_tests when the record format or the peer changes).
// The same server with a chat template that refuses two messages of one role in a row, as many
// local models' templates do (tests/fixtures/chat_templates/alternating_chatml.jinja), answers
// every message of a chat whose summary is followed by a kept tail that begins with a learner
// message and whose failed reply sent nothing between two learner messages.
// The same server has no vision projector: a chat whose tutor read a photo is refused once for
// its image (500 "image input is not supported"), the step sent again with the omit note, and
// every message answered.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/skip_unless_ci.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

namespace corvanel::e2e {
namespace {

using namespace std::chrono_literals;

// The peer's folder, when this machine has it.
std::optional<std::filesystem::path> llama_peer_dir() {
  const char* dir = std::getenv("CORVANEL_LLAMA_PEER_DIR");
  const std::filesystem::path path(dir != nullptr && *dir != '\0' ? dir : CORVANEL_LLAMA_PEER_DEFAULT);
  if (!std::filesystem::exists(path / "llama-server") || !std::filesystem::exists(path / "tiny-random-8k.gguf")) {
    return std::nullopt;
  }
  return path;
}

std::filesystem::path fixture(const char* path) {
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : "") / "tests/fixtures" / path;
}

// The stored record of the chat grown at 65,536 (gzip: the notes' words repeat).
std::filesystem::path stored_chat_file() { return fixture("llama_window/chat.json.gz"); }

std::string gunzip_file(const std::filesystem::path& path) {
  std::string text;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[1 << 16];
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0 && text.size() < (64u << 20);) text.append(buffer, n);
  gzclose(file);
  return text;
}

bool gzip_file(const std::filesystem::path& path, const std::string& text) {
  gzFile file = gzopen(path.c_str(), "wb9");
  if (file == nullptr) return false;
  const bool written = gzwrite(file, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
  return gzclose(file) == Z_OK && written;
}

// What the newest reply's request held, as the server counted it.
std::uint64_t counted_tokens(const Json& reply) {
  return reply["usage"].value("inputTokens", std::uint64_t{0}) + reply["usage"].value("cacheReadTokens", std::uint64_t{0});
}

bool any_compaction(const std::vector<Json>& messages) {
  return std::ranges::any_of(messages, [](const Json& m) { return m.value("customType", "") == "compaction"; });
}

// Notes of about `bytes` bytes whose words vary, so that the tokenizer counts them as prose.
std::string varied_notes(int n, std::size_t bytes) {
  static const char* const kWords[] = {"entropy", "isolated", "system", "never", "decreases", "heat", "flows",
                                       "from",    "hot",      "to",     "cold",  "bodies",    "work", "energy",
                                       "states",  "count",    "micro",  "macro", "ratio",     "log"};
  std::string text = "Notes " + std::to_string(n) + ":";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += ' ';
    text += kWords[(i * 7 + static_cast<std::size_t>(n)) % 20];
    if (i % 13 == 12) text += '.';
  }
  return text;
}

class LlamaServerWindow : public ServedChat {
 protected:
  // Starts the peer at `context` on a free port and waits until it serves. One thread: the
  // server's threads wait for each other spinning, and beside other tests on two cores two of
  // them burned more than twice the processor time for the same prompts.
  // `port`: the one it served on before (a server restarted with another context), else a free one.
  void start_llama(std::uint64_t context, std::vector<std::string> more_arguments = {},
                   std::optional<std::uint16_t> port = std::nullopt) {
    llama.reset();
    llama_port = port ? *port : free_loopback_port();
    std::vector<std::string> arguments{"-m", (*peer / "tiny-random-8k.gguf").string(), "--host", "127.0.0.1", "--port",
                                       std::to_string(llama_port), "-c", std::to_string(context), "-np", "1", "-t", "1",
                                       "--override-kv", "llama.context_length=int:65536"};
    arguments.insert(arguments.end(), more_arguments.begin(), more_arguments.end());
    llama.emplace(Child::start(*peer / "llama-server", arguments));
    for (int i = 0; i < 300; ++i) {
      auto health = http_request(llama_port, {"GET", "/health", {}, ""}, 2s);
      if (health && health->status == 200) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "llama-server did not start: " << llama->stderr_text();
  }
  void stop_llama() {
    if (!llama) return;
    llama->signal(SIGTERM);
    (void)llama->wait_exit(30s);
    llama.reset();
  }
  void TearDown() override { stop_llama(); }
  // Stops the core as a learner would, so that what it holds is written.
  void stop_core() {
    server->child().signal(SIGTERM);
    (void)server->child().wait_exit(30s);
    server.reset();
  }

  // Points the custom endpoint at the peer (keyless), states `window` for its model and makes
  // it the strong model: the model's id.
  std::string use_llama(std::uint64_t window) {
    auto view = call("GET", "/api/custom-provider");
    EXPECT_EQ(view.status, 200) << view.body;
    auto saved = call("POST", "/api/custom-provider",
                      Json{{"baseUrl", "http://127.0.0.1:" + std::to_string(llama_port) + "/v1"}, {"authMode", "keyless"}},
                      {{"If-Match", view.header("ETag").value_or("")}});
    EXPECT_EQ(saved.status, 200) << saved.body;
    if (saved.status != 200) return {};
    const Json models = Json::parse(saved.body)["models"];
    EXPECT_FALSE(models.empty()) << saved.body;
    if (models.empty()) return {};
    const std::string id = models[0]["id"].get<std::string>();
    state_window(id, window);
    auto strong = call("PUT", "/api/settings/models",
                       Json{{"strong", {{"model", {{"provider", "openai-compat"}, {"id", id}}}}}});
    EXPECT_EQ(strong.status, 200) << strong.body;
    // The chat was made on the fake's model.
    auto moved = call("PUT", "/api/chats/" + chat_id + "/settings",
                      Json{{"model", {{"provider", "openai-compat"}, {"id", id}}}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    return id;
  }
  void state_window(const std::string& id, std::uint64_t window) {
    auto set = call("PATCH", "/api/custom-provider", Json{{"overrides", {{id, {{"context", window}}}}}});
    EXPECT_EQ(set.status, 200) << set.body;
  }
  // Sends `text` and follows the turn to its end: the newest reply. The first message at the
  // smaller window is answered once the chat is summarised, which the tiny model can take longer
  // over than the fixture's 20 s for a call on a loaded machine.
  std::optional<Json> turn(std::string text) {
    const HttpRequest request{"POST",
                              "/api/chat",
                              {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                              Json{{"chatId", chat_id}, {"input", text_input(std::move(text))}}.dump()};
    const auto sent = http_request(core_port(), request, 300s);
    EXPECT_TRUE(sent && sent->status == 200) << (sent ? sent->body : "no answer within 300 s");
    if (!sent || sent->status != 200) return std::nullopt;
    return reply_once_the_turn_ends(300s);
  }

  std::optional<std::filesystem::path> peer = llama_peer_dir();
  std::uint16_t llama_port = 0;
  std::optional<Child> llama;
};

// Grows the chat at 65,536 and stores its record as the fixture the test below serves.
TEST_F(LlamaServerWindow, DISABLED_GrowsTheStoredChat) {
  ASSERT_TRUE(peer) << "the llama.cpp peer is not here (set CORVANEL_LLAMA_PEER_DIR)";
  start_llama(65'536);
  if (HasFatalFailure()) return;
  const std::string id = use_llama(65'536);
  ASSERT_FALSE(id.empty());

  std::uint64_t counted = 0;
  for (int i = 1; i <= 8 && counted <= 36'000; ++i) {
    SCOPED_TRACE("growing, message " + std::to_string(i));
    const std::optional<Json> reply = turn(varied_notes(i, 40'000));
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->value("stopReason", ""), "error") << reply->dump();
    counted = counted_tokens(*reply);
  }
  ASSERT_GT(counted, 36'000u);
  ASSERT_FALSE(any_compaction(stored_messages()));
  stop_llama();
  stop_core();
  ASSERT_TRUE(gzip_file(stored_chat_file(), testing::read_file(data / "chats" / (chat_id + ".json"))));
}

TEST_F(LlamaServerWindow, AChatGrownAt65536IsServedAt16384FromItsNextMessage) {
  if (!peer) CORVANEL_SKIP_UNLESS_CI("the llama.cpp peer is not here (set CORVANEL_LLAMA_PEER_DIR)");
  // The chat grown at 65,536: past 36,000 tokens as that server counted them, not yet summarised.
  const std::string grown = gunzip_file(stored_chat_file());
  const Json record = Json::parse(grown, nullptr, false);
  ASSERT_TRUE(record.is_object() && record.contains("messages")) << stored_chat_file();
  const auto grown_messages = record["messages"].get<std::vector<Json>>();
  const Json* grown_reply = newest_reply(grown_messages);
  ASSERT_NE(grown_reply, nullptr);
  ASSERT_GT(counted_tokens(*grown_reply), 36'000u);
  ASSERT_EQ(grown_reply->value("statedWindow", std::uint64_t{0}), 65'536u);
  ASSERT_FALSE(any_compaction(grown_messages));

  start_llama(16'384);
  if (HasFatalFailure()) return;
  // The server names its model by the path it was given: the record names the model as the
  // server that grew it did, here as this one does.
  auto listed = http_request(llama_port, {"GET", "/v1/models", {}, ""}, 5s);
  ASSERT_TRUE(listed && listed->status == 200);
  const std::string id = Json::parse(listed->body)["data"][0]["id"].get<std::string>();
  const std::string grown_id = record["settings"]["model"]["id"].get<std::string>();
  std::string laid = grown;
  for (std::size_t at = 0; (at = laid.find(grown_id, at)) != std::string::npos; at += id.size()) {
    laid.replace(at, grown_id.size(), id);
  }
  // Laid in while the core is stopped, as the data folder of a server started again on it.
  stop_core();
  chat_id = record["id"].get<std::string>();
  testing::write_file(data / "chats" / (chat_id + ".json"), laid);
  server.emplace(data, server_program, std::vector<std::string>{}, server_env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();

  ASSERT_EQ(use_llama(16'384), id);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("at 16,384, message " + std::to_string(i + 1));
    const std::optional<Json> reply = turn("What did my notes say about heat flowing from hot to cold?");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->value("stopReason", ""), "error") << reply->dump();
    EXPECT_FALSE(reply->contains("contextRefusal")) << reply->dump();
  }
  EXPECT_TRUE(any_compaction(stored_messages()));
}

// New chats on the server at -c 8192, the model stated at 32,768 (what a learner who typed the
// model's trained window sees) and then at 8,192: the first turn and ten more messages of
// each, every one answered. A request may meet the server's refusal; the turn answers it (the
// chat summarised, or the step sent again with its reply fitted to the window named) and
// later requests plan in that window, as the server's own tokenizer counts.
TEST_F(LlamaServerWindow, DISABLED_AFirstTurnAndTenMoreAt8192AreAnswered) {
  ASSERT_TRUE(peer) << "the llama.cpp peer is not here (set CORVANEL_LLAMA_PEER_DIR)";
  start_llama(8'192);
  if (HasFatalFailure()) return;
  for (std::uint64_t stated : {32'768u, 8'192u}) {
    SCOPED_TRACE("stated " + std::to_string(stated));
    if (stated != 32'768u) {
      auto created = call("POST", "/api/chats", Json::object());
      ASSERT_EQ(created.status, 200) << created.body;
      chat_id = Json::parse(created.body)["id"].get<std::string>();
    }
    ASSERT_FALSE(use_llama(stated).empty());
    int answered = 0;
    for (int i = 0; i < 11; ++i) {
      SCOPED_TRACE("message " + std::to_string(i + 1));
      const std::optional<Json> reply = turn(i == 0 ? "What is entropy?" : varied_notes(i, 600));
      ASSERT_TRUE(reply);
      EXPECT_NE(reply->value("stopReason", ""), "error") << reply->dump();
      if (reply->value("stopReason", "") != "error") ++answered;
      std::cout << "stated " << stated << " message " << (i + 1) << ": " << reply->value("stopReason", "")
                << " counted " << counted_tokens(*reply) << " output "
                << (*reply)["usage"].value("outputTokens", std::uint64_t{0}) << std::endl;
    }
    const auto messages = stored_messages();
    auto count_type = [&](std::string_view type) {
      return std::ranges::count_if(messages, [&](const Json& m) { return m.value("customType", "") == type; });
    };
    std::cout << "stated " << stated << ": answered " << answered << " of 11, refusals answered "
              << count_type("context-refusal") << ", summaries " << count_type("compaction") << std::endl;
    EXPECT_EQ(answered, 11);
  }
}

// The server restarted at -c 4096 for one message and then back at -c 8192 on the same port,
// the model stated at 8,192: the message at 4,096 is refused (the tutor's instructions alone
// pass that window), or a title call of the chat was (its refusal kept as a title's is, naming
// the window and no count); the window the refusal named cannot hold the instructions, so the
// next message is sent in the stated window, and the learner who gave the server its larger
// context back is served again.
class LlamaServerRestarted : public LlamaServerWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(LlamaServerRestarted, AChatRefusedAt4096IsServedOnceTheServerHolds8192Again) {
  if (!peer) CORVANEL_SKIP_UNLESS_CI("the llama.cpp peer is not here (set CORVANEL_LLAMA_PEER_DIR)");
  const bool by_title = GetParam();
  start_llama(4'096);
  if (HasFatalFailure()) return;
  const std::string id = use_llama(8'192);
  ASSERT_FALSE(id.empty());
  const std::optional<Json> refused = turn("What is entropy?");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  ASSERT_EQ((*refused)["contextRefusal"].value("window", std::uint64_t{0}), 4'096u) << refused->dump();
  if (by_title) {
    // The refusal as a title call's is kept: a marker out of view naming the window alone, in
    // place of the learner's message and the refused step.
    stop_core();
    const auto file = data / "chats" / (chat_id + ".json");
    Json record = Json::parse(testing::read_file(file));
    Json& messages = record["messages"];
    ASSERT_GE(messages.size(), 2u);
    Json named = messages.back()["contextRefusal"];
    named.erase("promptTokens");
    named.erase("estimatedTokens");
    const Json marker{{"role", "custom"},
                      {"id", messages.back()["id"]},
                      {"customType", "context-refusal"},
                      {"content", ""},
                      {"display", false},
                      {"details",
                       {{"provider", "openai-compat"},
                        {"model", id},
                        {"statedWindow", 8'192},
                        {"contextRefusal", named}}},
                      {"timestamp", messages.back()["timestamp"]}};
    messages.erase(messages.end() - 2, messages.end());
    messages.push_back(marker);
    testing::write_file(file, record.dump());
    server.emplace(data, server_program, std::vector<std::string>{}, server_env);
    ASSERT_TRUE(server->ready()) << server->child().stderr_text();
  }
  const std::uint16_t port = llama_port;
  stop_llama();
  start_llama(8'192, {}, port);
  if (HasFatalFailure()) return;
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("at 8,192, message " + std::to_string(i + 1));
    const std::optional<Json> reply = turn(i == 0 ? "What is entropy?" : "Tell me more about entropy.");
    ASSERT_TRUE(reply);
    if (reply->value("stopReason", "") != "error") ++answered;
    std::cout << "message " << (i + 1) << ": " << reply->value("stopReason", "") << " "
              << reply->value("errorMessage", "") << std::endl;
  }
  EXPECT_GE(answered, 2);
}

INSTANTIATE_TEST_SUITE_P(Refusals, LlamaServerRestarted, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "a_title_call" : "a_step");
                         });

TEST_F(LlamaServerWindow, ATemplateThatRefusesRepeatedRolesAnswersEveryMessage) {
  if (!peer) CORVANEL_SKIP_UNLESS_CI("the llama.cpp peer is not here (set CORVANEL_LLAMA_PEER_DIR)");
  start_llama(16'384, {"--chat-template-file", fixture("chat_templates/alternating_chatml.jinja").string()});
  if (HasFatalFailure()) return;
  auto listed = http_request(llama_port, {"GET", "/v1/models", {}, ""}, 5s);
  ASSERT_TRUE(listed && listed->status == 200);
  const std::string id = Json::parse(listed->body)["data"][0]["id"].get<std::string>();

  // The chat as a data folder holds it: a summary whose kept tail begins with a learner message,
  // and a reply that failed before it sent anything between two learner messages.
  stop_core();
  const auto file = data / "chats" / (chat_id + ".json");
  Json record = std::filesystem::exists(file) ? Json::parse(testing::read_file(file)) : Json{{"id", chat_id}};
  auto reply = [&](std::string msg_id, Json content, std::string stop) {
    Json message{{"role", "assistant"}, {"id", std::move(msg_id)}, {"content", std::move(content)},
                 {"timestamp", "2026-12-29T10:00:00.000Z"}, {"provider", "openai-compat"}, {"model", id},
                 {"usage", {{"inputTokens", 900}, {"outputTokens", 20}}},
                 {"stopReason", stop}};
    if (stop == "error") message["errorMessage"] = "Could not reach the endpoint";
    return message;
  };
  auto learner = [](std::string msg_id, std::string text) {
    return Json{{"role", "user"}, {"id", std::move(msg_id)}, {"content", std::move(text)},
                {"timestamp", "2026-12-29T10:00:00.000Z"}};
  };
  auto said = [](std::string text) { return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}}); };
  record["messages"] = Json::array({
      learner("msg_u0", "What is entropy?"),
      reply("msg_a0", said("Entropy counts the microstates of a macrostate."), "stop"),
      learner("msg_u1", "And which way does heat flow?"),
      reply("msg_a1", Json::array(), "error"),
      learner("msg_u2", "Does heat flow from hot to cold?"),
      reply("msg_a2", said("Yes, from the hot body to the cold one."), "stop"),
      Json{{"role", "custom"},
           {"id", "msg_c0"},
           {"customType", "compaction"},
           {"content", "The conversation so far, summarised:\n\nThe learner asked what entropy is."},
           {"display", true},
           {"details", {{"firstKeptMessageId", "msg_u1"}, {"tokensBefore", 2000}, {"model", "openai-compat:" + id}}},
           {"timestamp", "2026-12-29T10:00:00.000Z"}},
  });
  testing::write_file(file, record.dump());
  server.emplace(data, server_program, std::vector<std::string>{}, server_env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();

  ASSERT_EQ(use_llama(16'384), id);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const std::optional<Json> answer = turn("What else should I know about heat?");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->value("stopReason", ""), "error") << answer->dump();
  }
}

TEST_F(LlamaServerWindow, AChatHoldingAPhotoIsRefusedOnceAndEveryMessageAnswered) {
  if (!peer) CORVANEL_SKIP_UNLESS_CI("the llama.cpp peer is not here (set CORVANEL_LLAMA_PEER_DIR)");
  start_llama(16'384);
  if (HasFatalFailure()) return;
  auto listed = http_request(llama_port, {"GET", "/v1/models", {}, ""}, 5s);
  ASSERT_TRUE(listed && listed->status == 200);
  const std::string id = Json::parse(listed->body)["data"][0]["id"].get<std::string>();

  // The tutor read the learner's photo in attach mode (custom endpoints take images unless
  // they say otherwise); the tiny model never calls a tool itself.
  stop_core();
  const auto file = data / "chats" / (chat_id + ".json");
  Json record = std::filesystem::exists(file) ? Json::parse(testing::read_file(file)) : Json{{"id", chat_id}};
  const std::string at = "2026-12-29T10:00:00.000Z";
  record["messages"] = Json::array({
      Json{{"role", "user"}, {"id", "msg_u0"}, {"content", "Here is a photo of my working."}, {"timestamp", at}},
      Json{{"role", "assistant"}, {"id", "msg_a0"}, {"timestamp", at}, {"provider", "openai-compat"}, {"model", id},
           {"content", Json::array({Json{{"type", "toolCall"}, {"id", "call_photo"}, {"name", "read"},
                                         {"arguments", {{"path", "att_1/photo.png"}}}}})},
           {"stopReason", "toolUse"}},
      Json{{"role", "toolResult"}, {"id", "msg_t0"}, {"toolCallId", "call_photo"}, {"toolName", "read"},
           {"content", Json::array({Json{{"type", "text"}, {"text", "att_1/photo.png: image (image/png, 70 bytes) attached."}},
                                    Json{{"type", "image"}, {"mediaType", "image/png"}, {"dataBase64", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}}})},
           {"details", {{"path", "att_1/photo.png"}, {"image", "image/png"}, {"bytes", 70}}},
           {"isError", false}, {"timestamp", at}},
      Json{{"role", "assistant"}, {"id", "msg_a1"}, {"timestamp", at}, {"provider", "openai-compat"}, {"model", id},
           {"content", Json::array({Json{{"type", "text"}, {"text", "I see your working."}}})}, {"stopReason", "stop"}},
  });
  testing::write_file(file, record.dump());
  server.emplace(data, server_program, std::vector<std::string>{}, server_env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();

  ASSERT_EQ(use_llama(16'384), id);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const std::optional<Json> answer = turn("Is my second line right?");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->value("stopReason", ""), "error") << answer->dump();
  }
  const Json stored = Json::parse(testing::read_file(file));
  std::size_t refusals = 0;
  for (const Json& message : stored["messages"]) {
    if (message.value("customType", "") == "image-refusal") ++refusals;
    EXPECT_FALSE(message.contains("errorMessage")) << message.dump();
  }
  EXPECT_EQ(refusals, 1u) << stored.dump();
}

}  // namespace
}  // namespace corvanel::e2e
