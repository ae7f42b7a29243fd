// What summarising a long chat into a smaller window costs, through the compaction the core
// runs after a turn. The model is a fake endpoint in the process that counts as llama.cpp's
// server does (9 tokens per 32 bytes of what it is sent), refuses a request that passes its
// window beside the reply's room, and answers a summary of 300 tokens at once.
//
// The short case: a chat of some 40,000 estimated tokens (twelve pasted notes of 3,000 tokens
// and their replies) compacted for a model whose window is 16,384 tokens. Reported: the summary
// requests, the tokens sent (the endpoint's count, all requests together), the largest request,
// refusals, and the time of one compaction (the core's own work: planning, pieces, requests,
// the save).
//
// The long case: a study of 805 messages (some 695,000 estimated tokens: notes, a reply that
// reads an attachment twice, the pages read and the answer, 161 times) on a window of 8,192,
// more than one message's 64 summary requests can fold: one compaction a message, each going on
// from where the last one's summary ended, until the chat fits. Reported for each: its summary
// requests, the tokens sent, refusals, and the core's time (the endpoint answering at once).
#include "api/state.h"
#include "app/turns/compaction.h"
#include "app/turns/relay_engine.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "engine/output_budget.h"
#include "store/session/store.h"
#include "store/session/transcript_measures.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include "timing.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

using namespace corvanel;

constexpr std::uint64_t kWindow = 16'384;
constexpr std::uint64_t kLongWindow = 8'192;

class CountingEndpoint final : public engine::Engine {
 public:
  explicit CountingEndpoint(std::uint64_t window) : window_(window) {}
  engine::EngineDescriptor describe() const override {
    return {"openai-compat", "bench-model", "Bench", "http://127.0.0.1:9/v1"};
  }
  engine::EngineCapabilities capabilities() const override {
    return {window_, std::nullopt, {engine::InputKind::text}, {}};
  }
  std::optional<engine::ModelPricing> pricing() const override { return std::nullopt; }
  engine::EngineEvents run(engine::EngineRequest request) const override {
    const engine::RequestShares shares = engine::request_shares(request);
    const std::uint64_t counted = (shares.instructions + shares.history + shares.message) * 9 / 8;
    ++requests;
    sent += counted;
    largest = std::max<std::uint64_t>(largest, counted);
    auto [tx, rx] = base::channel<engine::EngineEvent>(engine::kEngineChannelSlots);
    if (counted + request.max_output_tokens.value_or(engine::kReplyFloorTokens) > window_) {
      ++refused;
      engine::ContextRefusal refusal{window_, counted};
      (void)tx.try_send(engine::EngineEvent{engine::Failed{
          {}, engine::EngineError{"request exceeds the available context size", engine::EngineErrorKind::invalid_request,
                                  refusal}}});
      return std::move(rx);
    }
    engine::EngineReply reply;
    reply.parts.emplace_back(engine::TextPart{std::string(1'200, 's')});
    reply.usage = {counted, 300, 0, 0};
    (void)tx.try_send(engine::EngineEvent{engine::Done{std::move(reply), engine::StopReason::stop}});
    return std::move(rx);
  }
  mutable std::atomic<std::uint64_t> requests{0};
  mutable std::atomic<std::uint64_t> sent{0};
  mutable std::atomic<std::uint64_t> largest{0};
  mutable std::atomic<std::uint64_t> refused{0};

 private:
  std::uint64_t window_;
};

std::string notes(int n) {
  std::string text = "Notes " + std::to_string(n) + ":";
  while (text.size() < 12'000) text += " The entropy of an isolated system never decreases over time.";
  return text;
}

store::session::SessionRecord long_chat() {
  std::vector<Json> messages;
  for (int i = 1; i <= 12; ++i) {
    messages.push_back(testing::user("u" + std::to_string(i), notes(i)));
    messages.push_back(testing::assistant("a" + std::to_string(i), {testing::text_block(std::string(1'200, 'r'))}, "stop"));
  }
  auto record = testing::session_with(std::move(messages));
  record.settings = store::session::SessionModelSettings{store::session::ModelRef{"openai-compat", "bench-model"},
                                                         std::nullopt, {}};
  return record;
}

store::session::SessionRecord very_long_chat() {
  std::vector<Json> messages;
  for (int n = 0; n < 161; ++n) {
    const std::string at = std::to_string(n);
    std::string text = "Notes " + at + ":";
    while (text.size() < 4'000) text += " The entropy of an isolated system never decreases over time.";
    messages.push_back(testing::user("u" + at, text));
    messages.push_back(testing::assistant("c" + at, {testing::tool_call("call_" + at + "_0", "read", {{"offset", 0}}),
                                                     testing::tool_call("call_" + at + "_1", "read", {{"offset", 1}})}));
    for (int k = 0; k < 2; ++k) {
      Json page = testing::tool_result("r" + at + "_" + std::to_string(k), "call_" + at + "_" + std::to_string(k), "read");
      page["content"] = Json::array({testing::text_block(std::string(5'600, 'p'))});
      messages.push_back(std::move(page));
    }
    messages.push_back(testing::assistant("a" + at, {testing::text_block(std::string(1'200, 'a'))}, "stop"));
  }
  auto record = testing::session_with(std::move(messages));
  record.settings = store::session::SessionModelSettings{store::session::ModelRef{"openai-compat", "bench-model"},
                                                         std::nullopt, {}};
  return record;
}

// The long case; whether the chat came to fit within three compactions of at most 64 requests.
bool long_case(base::Runtime& runtime, const std::shared_ptr<api::AppState>& state) {
  const auto chat = very_long_chat();
  (void)state->services.chats->save_session(chat);
  std::printf("long chat: %zu messages, %llu estimated tokens of context, into %llu\n", chat.messages.size(),
              static_cast<unsigned long long>(store::session::live_context_estimate(chat)),
              static_cast<unsigned long long>(kLongWindow));
  auto endpoint = std::make_shared<CountingEndpoint>(kLongWindow);
  const app::turns::ResolvedEngine resolved{{"openai-compat", "bench-model"}, 0, std::nullopt, endpoint};
  bool fits = false;
  bool bounded = true;
  for (int message = 1; message <= 3 && !fits; ++message) {
    const std::uint64_t requests = endpoint->requests.load();
    const std::uint64_t sent = endpoint->sent.load();
    const double seconds = bench::best_of(1, [&] {
      runtime.block_on(app::turns::compact_with_engine(api::services_handle(state), chat.id, resolved, true));
    });
    const auto after = **state->services.chats->load_session(chat.id);
    const std::uint64_t live = store::session::live_context_estimate(after);
    const std::uint64_t made = endpoint->requests.load() - requests;
    bounded = bounded && made <= app::turns::kMostSummaryRequests;
    fits = live < kLongWindow / 2;
    std::printf("message %d: %llu summary requests, %llu tokens sent, %llu refused, core's time %.0f ms, context "
                "after %llu estimated tokens\n",
                message, static_cast<unsigned long long>(made),
                static_cast<unsigned long long>(endpoint->sent.load() - sent),
                static_cast<unsigned long long>(endpoint->refused.load()), seconds * 1e3,
                static_cast<unsigned long long>(live));
  }
  std::printf("long chat %s, largest request %llu\n", fits ? "fits" : "DOES NOT FIT",
              static_cast<unsigned long long>(endpoint->largest.load()));
  return fits && bounded && endpoint->refused.load() == 0;
}

}  // namespace

int main() {
  testing::TempDir dir;
  base::Runtime runtime{2};
  auto state = api::new_app_state(api::core_config(dir.path()), std::string(64, 'c'));
  const auto chat = long_chat();
  std::printf("chat: %llu estimated tokens of context\n",
              static_cast<unsigned long long>(store::session::live_context_estimate(chat)));

  auto endpoint = std::make_shared<CountingEndpoint>(kWindow);
  const app::turns::ResolvedEngine resolved{{"openai-compat", "bench-model"}, 0, std::nullopt, endpoint};
  auto compact_once = [&] {
    (void)state->services.chats->save_session(chat);
    runtime.block_on(app::turns::compact_with_engine(api::services_handle(state), chat.id, resolved, true));
  };
  compact_once();
  const auto after = **state->services.chats->load_session(chat.id);
  const bool compacted = store::session::latest_compaction_marker(after).has_value();
  std::printf("one compaction into %llu: %s, %llu summary requests, %llu tokens sent, largest request %llu, "
              "%llu refused\n",
              static_cast<unsigned long long>(kWindow), compacted ? "compacted" : "NOT compacted",
              static_cast<unsigned long long>(endpoint->requests.load()),
              static_cast<unsigned long long>(endpoint->sent.load()),
              static_cast<unsigned long long>(endpoint->largest.load()),
              static_cast<unsigned long long>(endpoint->refused.load()));
  std::printf("context after: %llu estimated tokens\n",
              static_cast<unsigned long long>(store::session::live_context_estimate(after)));
  const double seconds = bench::seconds_per_call(compact_once);
  std::printf("time per compaction (core's own work, the endpoint answering at once): %.2f ms\n", seconds * 1e3);
  const bool long_fits = long_case(runtime, state);
  return compacted && endpoint->refused.load() == 0 && long_fits ? 0 : 1;
}
