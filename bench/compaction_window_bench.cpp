// What summarising a long chat into a smaller window costs: a chat of some 40,000 estimated
// tokens (twelve pasted notes of 3,000 tokens and their replies) compacted for a model whose
// window is 16,384 tokens, through the compaction the core runs after a turn. The model is a
// fake endpoint in the process that counts as llama.cpp's server does (9 tokens per 32 bytes of
// what it is sent), refuses a request that passes its window beside the reply's room, and
// answers a summary of 300 tokens at once. Reported: the summary requests, the tokens sent
// (the endpoint's count, all requests together), the largest request, refusals, and the time
// of one compaction (the core's own work: planning, pieces, requests, the save).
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

class CountingEndpoint final : public engine::Engine {
 public:
  engine::EngineDescriptor describe() const override {
    return {"openai-compat", "bench-model", "Bench", "http://127.0.0.1:9/v1"};
  }
  engine::EngineCapabilities capabilities() const override {
    return {kWindow, std::nullopt, {engine::InputKind::text}, {}};
  }
  std::optional<engine::ModelPricing> pricing() const override { return std::nullopt; }
  engine::EngineEvents run(engine::EngineRequest request) const override {
    const app::turns::RequestShares shares = app::turns::request_shares(request);
    const std::uint64_t counted = (shares.instructions + shares.history + shares.message) * 9 / 8;
    ++requests;
    sent += counted;
    largest = std::max<std::uint64_t>(largest, counted);
    auto [tx, rx] = base::channel<engine::EngineEvent>(engine::kEngineChannelSlots);
    if (counted + request.max_output_tokens.value_or(engine::kReplyFloorTokens) > kWindow) {
      ++refused;
      engine::ContextRefusal refusal{kWindow, counted};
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

}  // namespace

int main() {
  testing::TempDir dir;
  base::Runtime runtime{2};
  auto state = api::new_app_state(api::core_config(dir.path()), std::string(64, 'c'));
  const auto chat = long_chat();
  std::printf("chat: %llu estimated tokens of context\n",
              static_cast<unsigned long long>(store::session::live_context_estimate(chat)));

  auto endpoint = std::make_shared<CountingEndpoint>();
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
  return compacted && endpoint->refused.load() == 0 ? 0 : 1;
}
