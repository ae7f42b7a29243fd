// The road of one chat message inside the core: POST /api/chat through the real router to
// the first event of the session's live channel that carries the reply (a "message-update",
// or the appended "message" when the reply came whole before any update was flushed), with a model that answers at
// once, on chats of 10 and 500 stored messages; the time from the POST to the first
// "message-update" with a model whose first text comes 5 ms after the request and whose reply
// then streams on, beside the POST's own answer time, on chats of 20 and 500 messages; and the
// resident memory that each running turn holds while its model keeps the stream open; and the
// chat store's steps of one message (admission's read, its reload under the lock and its save,
// then the turn's save of the reply) on the 500-message sample chat, by the store that keeps
// its chats and by one that keeps nothing (a new store for every step). Goals:
// median under 15 ms at 500 messages; first text within 25 ms and POST under 15 ms at 500
// messages; under 2 MB per running turn.
#include "api/router.h"
#include "api/state.h"
#include "app/turns/chat_stream.h"
#include "base/async/runtime.h"
#include "engine/engine_source.h"
#include "sample_chat.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/one_engine_source.h"
#include "support/temp_dir.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace session = store::session;

const std::string kToken(64, 'b');

// Answers every request at once with a short reply; with `hold` it sends the first delta and
// keeps the stream open until the request is cancelled; with `stream` its first text comes
// 5 ms after the request and twenty more follow 10 ms apart.
class InstantEngine final : public engine::Engine {
 public:
  enum class Mode { instant, hold, stream };
  InstantEngine(asio::any_io_executor ex, bool hold) : ex_(std::move(ex)), mode_(hold ? Mode::hold : Mode::instant) {}
  InstantEngine(asio::any_io_executor ex, Mode mode) : ex_(std::move(ex)), mode_(mode) {}
  engine::EngineDescriptor describe() const override { return {"openai-compat", "bench", "Bench"}; }
  engine::EngineCapabilities capabilities() const override { return {std::nullopt, std::nullopt, {engine::InputKind::text}, {}}; }
  std::optional<engine::ModelPricing> pricing() const override { return std::nullopt; }
  engine::EngineEvents run(engine::EngineRequest request) const override {
    auto [tx, rx] = base::channel<engine::EngineEvent>(16);
    if (mode_ == Mode::stream) {
      base::spawn(base::new_strand(ex_), stream(std::move(tx)), "bench engine");
    } else {
      base::spawn(base::new_strand(ex_), play(std::move(tx), request.cancel, mode_ == Mode::hold), "bench engine");
    }
    return std::move(rx);
  }

 private:
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
  static asio::awaitable<void> stream(engine::EngineEventSender tx) {
    engine::EngineEvent started{engine::Started{}};
    co_await tx.send(std::move(started));
    co_await pause(std::chrono::milliseconds(5));
    std::string text;
    for (int i = 0; i <= 20; ++i) {
      if (i > 0) co_await pause(std::chrono::milliseconds(10));
      text += "Light is a wave. ";
      engine::EngineEvent delta{engine::TextDelta{"Light is a wave. "}};
      co_await tx.send(std::move(delta));
    }
    engine::EngineReply reply;
    reply.parts.emplace_back(engine::TextPart{text});
    reply.stop_reason = engine::StopReason::stop;
    engine::EngineEvent done{engine::Done{reply, engine::StopReason::stop}};
    co_await tx.send(std::move(done));
  }
  static asio::awaitable<void> play(engine::EngineEventSender tx, base::CancelSignal cancel, bool hold) {
    engine::EngineEvent started{engine::Started{}};
    co_await tx.send(std::move(started));
    engine::EngineEvent delta{engine::TextDelta{"Light is a wave."}};
    co_await tx.send(std::move(delta));
    engine::EngineReply reply;
    reply.parts.emplace_back(engine::TextPart{"Light is a wave."});
    reply.stop_reason = engine::StopReason::stop;
    if (hold) {
      co_await cancel.wait();
      engine::EngineEvent failed{engine::Failed{reply, engine::aborted_request_error()}};
      co_await tx.send(std::move(failed));
      co_return;
    }
    engine::EngineEvent done{engine::Done{reply, engine::StopReason::stop}};
    co_await tx.send(std::move(done));
  }
  asio::any_io_executor ex_;
  Mode mode_;
};

void store_chat(const api::AppState& state, const std::string& id, std::size_t messages) {
  session::SessionRecord record;
  record.id = id;
  record.created_at = "2026-01-02T03:04:05.000Z";
  for (std::size_t i = 0; record.messages.size() < messages; ++i) {
    const std::string n = std::to_string(i);
    record.messages.emplace_back(session::UserMessage{"msg_u" + n, std::string(300, 'q'), "2026-01-02T03:04:05.000Z", {}});
    session::AssistantMessage reply;
    reply.id = "msg_a" + n;
    reply.content.emplace_back(session::TextBlock{std::string(1200, 'a'), {}});
    reply.provider = "openai-compat";
    reply.model = "bench";
    reply.usage = Json{{"inputTokens", 1000 + i}, {"outputTokens", 300}};
    reply.stop_reason = "stop";
    record.messages.emplace_back(std::move(reply));
  }
  while (record.messages.size() > messages) record.messages.pop_back();
  (void)state.services.chats->save_session(record);
}

net::Request chat_request(const std::string& chat_id) {
  net::Headers headers;
  headers.set("Authorization", "Bearer " + kToken);
  headers.set("Content-Type", "application/json");
  Json body = {{"chatId", chat_id}, {"input", {{"type", "text"}, {"text", "And what is light?"}}}};
  return net::Request::make("POST", "/api/chat", std::move(headers), body.dump());
}

// The first event that carries the reply's text: a message-update, or (when the model answered
// so fast that no update was flushed before the step ended) the appended message itself.
bool carries_reply(const app::turns::ChatStreamEventPtr& event) {
  return event->name == "message-update" || event->name == "message" || event->name == "done";
}
bool has_update(const std::vector<app::turns::ChatStreamEventPtr>& events) {
  return std::ranges::any_of(events, carries_reply);
}

// Milliseconds from sending the message to seeing the turn's first message-update.
double time_to_first_update(base::Runtime& rt, const net::Handler& app, api::AppState& state, const std::string& id) {
  auto request = chat_request(id);
  const auto t0 = Clock::now();
  auto response = rt.block_on(app(request));
  if (response.status != 200) {
    std::fprintf(stderr, "POST /api/chat answered %d: %s\n", response.status, std::string(response.body_text()).c_str());
    std::exit(1);
  }
  auto turn = state.services.live_turns.find_live_turn(id);
  double ms = 0;
  if (turn) {
    auto sub = app::turns::subscribe_chat_stream(**turn);
    bool seen = has_update(sub.replay);
    while (!seen) {
      auto got = rt.block_on(sub.receiver.receive());
      if (!got) break;
      const auto event = got->get();
      seen = event && carries_reply(event);
    }
  }
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // The next message waits for this turn to end.
  while (state.services.live_turns.is_turn_running(id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return ms;
}

struct FirstText {
  double post_ms = 0;        // until POST /api/chat answered
  double first_text_ms = 0;  // until the first message-update reached the live channel
};

// With a streaming model: the POST's answer time and the time to the reply's first text.
FirstText time_to_first_text(base::Runtime& rt, const net::Handler& app, api::AppState& state, const std::string& id) {
  auto request = chat_request(id);
  const auto t0 = Clock::now();
  auto response = rt.block_on(app(request));
  FirstText out;
  out.post_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (response.status != 200) {
    std::fprintf(stderr, "POST /api/chat answered %d: %s\n", response.status, std::string(response.body_text()).c_str());
    std::exit(1);
  }
  if (auto turn = state.services.live_turns.find_live_turn(id)) {
    auto sub = app::turns::subscribe_chat_stream(**turn);
    auto is_update = [](const app::turns::ChatStreamEventPtr& e) { return e && e->name == "message-update"; };
    bool seen = std::ranges::any_of(sub.replay, is_update);
    while (!seen) {
      auto got = rt.block_on(sub.receiver.receive());
      if (!got) break;
      seen = is_update(got->get());
    }
  }
  out.first_text_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  while (state.services.live_turns.is_turn_running(id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The chat store's steps of consecutive messages: milliseconds per step, medians of `rounds`.
void time_store_steps(bool keeping, int rounds) {
  testing::TempDir dir;
  std::mt19937 rng(7);
  session::SessionRecord chat = bench::sample_teaching_chat(500, rng);
  chat.id = "steps";
  const session::ChatStore kept_store(dir.path());
  (void)kept_store.save_session(chat);
  auto store = [&] { return keeping ? kept_store : session::ChatStore(dir.path()); };
  std::vector<double> read, reload, save_input, save_reply;
  auto since = [](Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    auto snapshot = store().load_session_snapshot(chat.id);
    read.push_back(since(t0));
    t0 = Clock::now();
    // As a message's admission appends its input.
    auto draft = store().reload_to_append(chat.id, std::move(**snapshot));
    reload.push_back(since(t0));
    (*draft)->append(session::UserMessage{"msg_in" + std::to_string(round), "And what is light?", "t", {}});
    t0 = Clock::now();
    auto saved = store().save_appended(std::move(**draft));
    save_input.push_back(since(t0));
    // The turn's working copy.
    session::SessionRecord next = **saved;
    saved->reset();
    session::AssistantMessage reply;
    reply.id = "msg_out" + std::to_string(round);
    reply.content.emplace_back(session::TextBlock{"Light is a wave.", {}});
    next.messages.emplace_back(std::move(reply));
    t0 = Clock::now();
    (void)store().save_session(next);
    save_reply.push_back(since(t0));
    // What the saves replaced is freed by the turn's merged save, off a message's way.
    store().release_replaced();
  }
  std::printf("chat store steps at 500 messages, %s: read %.2f ms, reload %.2f ms, save of the input %.2f ms, save of "
              "the reply %.2f ms (medians of %d)\n",
              keeping ? "kept" : "keeping nothing", median(read), median(reload), median(save_input), median(save_reply),
              rounds);
}

// What a save spends on the text beside the write: the whole record encoded, or the messages
// compared with the last text's and only the new one encoded.
void time_store_encoding(int rounds) {
  std::mt19937 rng(7);
  session::SessionRecord chat = bench::sample_teaching_chat(500, rng);
  const session::SessionText before = session::encode_session_text(chat);
  chat.messages.emplace_back(session::UserMessage{"msg_in", "And what is light?", "t", {}});
  std::vector<double> whole, copied, record_copies, record_frees;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    auto copy = std::make_optional<session::SessionRecord>(chat);
    record_copies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bytes += copy->messages.size() - chat.messages.size();
    t0 = Clock::now();
    copy.reset();
    record_frees.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    bytes += session::encode_session_record(chat).size();
    whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    std::vector<std::optional<session::MessageSpan>> reuse(before.message_spans.size());
    for (std::size_t i = 0; i < reuse.size(); ++i) {
      if (session::same_message_text(chat.messages[i], chat.messages[i])) reuse[i] = before.message_spans[i];
    }
    bytes += session::encode_session_text(chat, before.text, reuse).text.size();
    copied.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("the text of a save at 500 messages (%zu bytes): whole record encoded %.2f ms, unchanged messages copied "
              "%.2f ms; the record copied in memory %.2f ms, freed %.2f ms (medians of %d)\n",
              bytes / (2 * static_cast<std::size_t>(rounds)), median(whole), median(copied), median(record_copies),
              median(record_frees), rounds);
}

}  // namespace

int main() {
  time_store_encoding(20);
  time_store_steps(false, 20);
  time_store_steps(true, 20);
  base::Runtime rt(4);
  {
    testing::TempDir dir;
    auto config = api::core_config(dir.path());
    config.engine_source = std::make_shared<testing::OneEngineSource>(std::make_shared<InstantEngine>(rt.executor(), false));
    auto state = api::new_app_state(std::move(config), kToken, rt.executor());
    const std::string settings = R"({"models":{"strong":{"model":{"provider":"openai-compat","id":"bench"}}},"graph":{"enabled":false}})";
    std::ofstream(state->services.settings_path) << settings;
    auto app = api::build_router(state);
    for (std::size_t size : {std::size_t{10}, std::size_t{500}}) {
      std::vector<double> samples;
      for (int round = 0; round < 25; ++round) {
        // A fresh chat of the same size each time: every turn appends to its chat.
        const std::string id = "chat_" + std::to_string(size) + "_" + std::to_string(round);
        store_chat(*state, id, size);
        samples.push_back(time_to_first_update(rt, app, *state, id));
      }
      std::printf("POST /api/chat to the first reply event, %zu messages: median %.2f ms, best %.2f ms (25 turns)\n",
                  size, median(samples), *std::min_element(samples.begin(), samples.end()));
    }
  }
  {
    testing::TempDir dir;
    auto config = api::core_config(dir.path());
    config.engine_source = std::make_shared<testing::OneEngineSource>(
        std::make_shared<InstantEngine>(rt.executor(), InstantEngine::Mode::stream));
    auto state = api::new_app_state(std::move(config), kToken, rt.executor());
    std::ofstream(state->services.settings_path) << R"({"models":{"strong":{"model":{"provider":"openai-compat","id":"bench"}}},"graph":{"enabled":false}})";
    auto app = api::build_router(state);
    for (std::size_t size : {std::size_t{20}, std::size_t{500}}) {
      std::vector<double> posts, firsts;
      for (int round = 0; round < 25; ++round) {
        const std::string id = "stream_" + std::to_string(size) + "_" + std::to_string(round);
        store_chat(*state, id, size);
        const auto got = time_to_first_text(rt, app, *state, id);
        posts.push_back(got.post_ms);
        firsts.push_back(got.first_text_ms);
      }
      std::printf("model's first text 5 ms after the request, %zu messages: POST /api/chat median %.2f ms; first "
                  "message-update median %.2f ms, worst %.2f ms (25 turns; goals 15 ms and 25 ms at 500)\n",
                  size, median(posts), median(firsts), *std::max_element(firsts.begin(), firsts.end()));
    }
  }
  {
    // The session list over 500 stored chats of 40 messages each (every file read and parsed).
    testing::TempDir dir;
    auto state = api::new_app_state(api::core_config(dir.path()), kToken, rt.executor());
    auto app = api::build_router(state);
    for (int i = 0; i < 500; ++i) store_chat(*state, "listed_" + std::to_string(i), 40);
    std::vector<double> samples;
    std::size_t answer_bytes = 0;
    for (int round = 0; round < 10; ++round) {
      net::Headers headers;
      headers.set("Authorization", "Bearer " + kToken);
      auto request = net::Request::make("GET", "/api/chats", std::move(headers));
      const auto t0 = Clock::now();
      auto response = rt.block_on(app(request));
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      answer_bytes = response.body_text().size();
    }
    std::printf("GET /api/chats over 500 sessions: median %.2f ms, best %.2f ms (answer %zu bytes; goal under 200 ms)\n",
                median(samples), *std::min_element(samples.begin(), samples.end()), answer_bytes);
  }
  {
    testing::TempDir dir;
    auto config = api::core_config(dir.path());
    config.engine_source = std::make_shared<testing::OneEngineSource>(std::make_shared<InstantEngine>(rt.executor(), true));
    auto state = api::new_app_state(std::move(config), kToken, rt.executor());
    std::ofstream(state->services.settings_path) << R"({"models":{"strong":{"model":{"provider":"openai-compat","id":"bench"}}},"graph":{"enabled":false}})";
    auto app = api::build_router(state);
    constexpr int kTurns = 200;
    for (int i = 0; i < kTurns; ++i) store_chat(*state, "held_" + std::to_string(i), 10);
    // One turn first, so that what every turn shares (pools, code pages) is already counted.
    auto first = chat_request("held_0");
    (void)rt.block_on(app(first));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t before = resident_bytes();
    for (int i = 1; i < kTurns; ++i) {
      auto request = chat_request("held_" + std::to_string(i));
      (void)rt.block_on(app(request));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t after = resident_bytes();
    std::printf("resident memory per running turn (10-message chats, %d turns held open): %.1f KiB\n", kTurns - 1,
                static_cast<double>(after - before) / (kTurns - 1) / 1024.0);
    for (int i = 0; i < kTurns; ++i) {
      if (auto turn = state->services.live_turns.find_live_turn("held_" + std::to_string(i))) (*turn)->cancel.cancel();
    }
    for (int i = 0; i < kTurns; ++i) {
      while (state->services.live_turns.is_turn_running("held_" + std::to_string(i))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 0;
}
