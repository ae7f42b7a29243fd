#include "app/turns/relay_engine.h"

#include "agents/refusal/refusal.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "engine/output_budget.h"
#include "store/session/transcript_measures.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace corvanel::app::turns {

namespace {

using store::session::AssistantMessage;
using store::session::StoredMessage;
using store::session::ToolCallBlock;
using store::session::ToolResultMessage;

class RelayEngine final : public engine::Engine {
 public:
  RelayEngine(engine::EnginePtr wrapped, std::shared_ptr<ToolCallIdSet> ids, boost::asio::any_io_executor executor)
      : wrapped_(std::move(wrapped)), ids_(std::move(ids)), executor_(std::move(executor)) {}

  engine::EngineDescriptor describe() const override { return wrapped_->describe(); }
  engine::EngineCapabilities capabilities() const override { return wrapped_->capabilities(); }
  std::optional<engine::ModelPricing> pricing() const override { return wrapped_->pricing(); }

  std::optional<engine::EncodedBody> encode_ahead(const engine::EngineRequest& request) const override {
    return wrapped_->encode_ahead(request);
  }

  engine::EngineEvents run(engine::EngineRequest request) const override {
    const engine::RequestShares shares = engine::request_shares(request);
    auto wrapped_events = wrapped_->run(std::move(request));
    auto [out, events] = base::channel<engine::EngineEvent>(kRelayChannelSlots);
    // Beside the turn that reads it: each event is one hand-off, best kept on one thread.
    base::spawn_on_strand(
        base::strand_beside(executor_),
        relay_forward_events(std::move(wrapped_events), ids_, std::move(out), wrapped_->capabilities().context_window,
                             shares),
        "relay forwarder");
    return std::move(events);
  }

 private:
  engine::EnginePtr wrapped_;
  std::shared_ptr<ToolCallIdSet> ids_;
  boost::asio::any_io_executor executor_;
};

// Runs under the set's mutex.
std::string unused_variant(const ToolCallIdSet& set, const std::string& id) {
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = id + "_" + std::to_string(n);
    if (!set.ids.contains(candidate)) return candidate;
  }
}

}  // namespace

void add_tool_call_ids(ToolCallIdSet& set, std::span<const StoredMessage> messages) {
  std::lock_guard lock(set.mutex);
  for (const auto& message : messages) {
    if (const auto* reply = std::get_if<AssistantMessage>(&message)) {
      for (const auto& block : reply->content) {
        if (const auto* call = std::get_if<ToolCallBlock>(&block)) set.ids.insert(call->id);
      }
    } else if (const auto* result = std::get_if<ToolResultMessage>(&message)) {
      set.ids.insert(result->tool_call_id);
    }
  }
}

void dedupe_tool_call_ids(ToolCallIdSet& set, engine::EngineReply& reply) {
  std::lock_guard lock(set.mutex);
  for (auto& part : reply.parts) {
    auto* call = std::get_if<engine::ToolCallPart>(&part);
    if (call == nullptr || call->id.empty()) continue;
    if (set.ids.contains(call->id)) call->id = unused_variant(set, call->id);
    set.ids.insert(call->id);
  }
}

engine::EnginePtr new_relay_engine(engine::EnginePtr wrapped, const store::session::SessionRecord& working,
                                   std::span<const StoredMessage> set_aside, boost::asio::any_io_executor executor) {
  auto ids = std::make_shared<ToolCallIdSet>();
  add_tool_call_ids(*ids, working.messages);
  add_tool_call_ids(*ids, set_aside);
  return std::make_shared<const RelayEngine>(std::move(wrapped), std::move(ids), std::move(executor));
}

void word_context_refusal(engine::Failed& failed, std::optional<std::uint64_t> stated_window,
                          const engine::RequestShares& shares) {
  if (!failed.error.context_refusal) return;
  const engine::ContextRefusal& refusal = *failed.error.context_refusal;
  const std::optional<std::uint64_t> window = refusal.window ? refusal.window : stated_window;
  const std::uint64_t estimated = shares.instructions + shares.history + shares.message;
  // A count the request cannot hold (past a token for every 1.6 bytes, or sparser than the
  // sparsest tokenizer) is not shown: the request's own estimate stands for it.
  auto prompt = refusal.prompt_tokens;
  if (prompt && estimated > 0 && !store::session::believable_count(*prompt, estimated)) prompt = estimated;
  // Only where the counts show the window too small for the prompt and the shortest reply;
  // otherwise (a reply's room asked too large) the endpoint's own words stand.
  if (!window || !prompt || *prompt + engine::kReplyFloorTokens <= *window) return;
  agents::refusal::ContextWindowTooSmall told{*window, *prompt + engine::kReplyFloorTokens};
  // The endpoint's count shared out as the request's estimates share it: what takes the room.
  if (estimated > 0) {
    const double scale = static_cast<double>(*prompt) / static_cast<double>(estimated);
    told.instructions = static_cast<std::uint64_t>(static_cast<double>(shares.instructions) * scale);
    told.history = static_cast<std::uint64_t>(static_cast<double>(shares.history) * scale);
  }
  failed.error.message = agents::refusal::refusal_text(told);
}

boost::asio::awaitable<void> relay_forward_events(engine::EngineEvents wrapped, std::shared_ptr<ToolCallIdSet> ids,
                                                  engine::EngineEventSender out,
                                                  std::optional<std::uint64_t> stated_window,
                                                  engine::RequestShares shares) {
  while (auto event = co_await wrapped.receive()) {
    if (auto* done = std::get_if<engine::Done>(&event->value)) {
      dedupe_tool_call_ids(*ids, done->reply);
    } else if (auto* failed = std::get_if<engine::Failed>(&event->value)) {
      dedupe_tool_call_ids(*ids, failed->reply);
      word_context_refusal(*failed, stated_window, shares);
    }
    // A consumer that has gone ends the task; dropping `wrapped` then ends the wrapped run
    // at its next send.
    if (!co_await out.send(std::move(*event))) co_return;
  }
}

}  // namespace corvanel::app::turns
