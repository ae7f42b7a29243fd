/*
 * Sends engine requests fitted to the context window a chat is known to have, and learns from
 * refusals. `run_in_window` fits and sends a request; after a context refusal it notes the token
 * scale and any smaller window, then sends at most one refitted request. Both lessons sit behind
 * `mutex_` in the shared `ChatWindow`. The window is also appended to the stored chat, where a
 * later `open_chat_window` finds it, while scales last only as long as the object.
 */
#include "agents/turn/chat_window.h"

#include "agents/turn/step_messages.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/log.h"
#include "engine/output_budget.h"
#include "store/session/chat_write.h"
#include "store/session/store.h"
#include "store/session/transcript_measures.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace corvanel::agents::turn {
namespace {

namespace session = store::session;
constexpr std::string_view kChatWindowLog = "corvanel_agents::turn";

// What planning reads of a chat: its replies (their counts, stop reasons and windows, not their
// text) and the refusals its turns answered, in order.
session::SessionRecord planning_evidence(const session::SessionRecord& record) {
  session::SessionRecord evidence;
  evidence.id = record.id;
  for (const session::StoredMessage& message : record.messages) {
    if (const auto* reply = std::get_if<session::AssistantMessage>(&message)) {
      session::AssistantMessage kept = *reply;
      kept.content.clear();
      evidence.messages.emplace_back(std::move(kept));
    } else if (session::answered_refusal_reply(message)) {
      evidence.messages.push_back(message);
    }
  }
  return evidence;
}

// A refusal as the chat keeps one its turn answered. The prompt it counted is left out: it
// measured this call's prompt, not the chat's, so the chat's token scale must not read it.
session::MarkerMessage refusal_marker(const engine::ContextRefusal& refusal, const engine::Engine& engine) {
  session::AssistantMessage refused;
  refused.id = base::new_id("msg");
  const engine::EngineDescriptor descriptor = engine.describe();
  refused.provider = descriptor.provider;
  refused.model = descriptor.model;
  refused.stated_window = engine.capabilities().context_window;
  refused.context_refusal = context_refusal_record(engine::ContextRefusal{refusal.window, std::nullopt}, engine);
  refused.stop_reason = "error";
  refused.timestamp = base::now_iso_timestamp();
  return session::answered_refusal_marker(refused);
}

void append_marker(const session::ChatStore& chats, const std::string& chat_id, const session::MarkerMessage& marker) {
  // Held from load to save, so another writer taking the same lock cannot slip in between and have
  // its change overwritten. A failure is only logged, because the window already counts in memory.
  auto hold = chats.lock(chat_id);
  auto loaded = chats.load_session(chat_id);
  if (!loaded) {
    log::warn(kChatWindowLog, "named window not recorded chat={} error={}", chat_id, loaded.error().text());
    return;
  }
  if (!*loaded) return;  // the chat is gone
  (*loaded)->messages.emplace_back(marker);
  if (auto saved = chats.save_session(**loaded); !saved) {
    log::warn(kChatWindowLog, "named window not recorded chat={} error={}", chat_id, saved.error().text());
  }
}

// Whose tokens a scale counts: one endpoint's model.
std::string scale_key(const engine::Engine& engine) {
  const engine::EngineDescriptor descriptor = engine.describe();
  // The newlines keep the parts apart: without them "ab" + "c" and "a" + "bc" would share a key.
  return descriptor.provider + '\n' + descriptor.model + '\n' + descriptor.endpoint;
}

// The request's prompt as the estimate counts it on the body the engine would send, the
// caller's count aside; none from an engine that sends no body of its own.
std::optional<std::uint64_t> estimated_prompt(const engine::Engine& engine, engine::EngineRequest& request) {
  // Taken out while the body is encoded and estimated, so that an earlier count cannot colour the
  // estimate, and put back before returning. This is why the request is not const.
  const auto counted = std::exchange(request.counted_prompt_tokens, std::nullopt);
  std::optional<std::uint64_t> estimate;
  if (auto body = engine.encode_ahead(request)) {
    estimate = engine::estimated_prompt_tokens(body->body.size(), request);
  }
  request.counted_prompt_tokens = counted;
  return estimate;
}

// Null for a missing terminal, a success or a failure of another kind. The pointer reaches into
// `terminal` and is valid only as long as that is.
const engine::ContextRefusal* context_refusal_of(const std::optional<engine::EngineEvent>& terminal) {
  if (!terminal) return nullptr;
  const auto* failed = std::get_if<engine::Failed>(&terminal->value);
  if (failed == nullptr || !failed->error.context_refusal) return nullptr;
  return &*failed->error.context_refusal;
}

// The request to send again after a refusal that named `window`, or none when it would be sent
// as it was (nothing new was learned) or no reply fits beside the prompt the refusal counted.
std::optional<engine::EngineRequest> refitted(engine::EngineRequest request, const engine::ContextRefusal& refusal,
                                              const engine::Engine& engine) {
  if (!refusal.window) return std::nullopt;
  const std::uint64_t window = *refusal.window;
  const auto stated = engine.capabilities().context_window;
  const auto fitted = engine::fitting_window(stated, request.context_window);
  // An equal window is not news. With 32000 fitted, a refusal naming 16000 lowers the request's
  // window; one naming 32000 leads to a resend only if it also counted more prompt tokens than the
  // request carried.
  const bool smaller = !fitted || window < *fitted;
  const bool counted = refusal.prompt_tokens && *refusal.prompt_tokens > request.counted_prompt_tokens.value_or(0);
  if (!smaller && !counted) return std::nullopt;
  // A prompt that leaves exactly the reply floor still goes out; one token more gives up.
  if (refusal.prompt_tokens && *refusal.prompt_tokens + engine::kReplyFloorTokens > window) return std::nullopt;
  if (smaller) request.context_window = window;
  if (counted) request.counted_prompt_tokens = refusal.prompt_tokens;
  return request;
}

boost::asio::awaitable<std::expected<engine::EngineReply, std::string>> reply_of(const engine::Engine& engine,
                                                                                engine::EngineRequest request,
                                                                                ChatWindow* window) {
  std::optional<engine::EngineEvent> terminal = co_await run_in_window(engine, std::move(request), window);
  if (!terminal) co_return std::unexpected(std::string("the engine stream ended without a terminal event"));
  if (auto* done = std::get_if<engine::Done>(&terminal->value)) co_return std::move(done->reply);
  // A terminal that is not `Done` is taken to be `Failed`; `std::get` throws on any other kind.
  co_return std::unexpected(std::move(std::get<engine::Failed>(terminal->value).error.message));
}

}  // namespace

// Keeps a reduced snapshot of the record, so later changes to the stored chat are not seen here;
// only `learn` adds to it.
ChatWindow::ChatWindow(std::shared_ptr<const session::ChatStore> chats, std::string chat_id,
                       const session::SessionRecord& record)
    : chats_(std::move(chats)), chat_id_(std::move(chat_id)), evidence_(planning_evidence(record)) {}

std::optional<std::uint64_t> ChatWindow::window_for(const engine::Engine& engine) const {
  const std::scoped_lock hold(mutex_);
  return planning_window(evidence_, engine);
}

std::optional<std::uint64_t> ChatWindow::fit(engine::EngineRequest& request, const engine::Engine& engine) const {
  double scale = 1.0;
  std::optional<std::uint64_t> window;
  {
    // The lock covers the shared evidence and scales only; encoding the body for the estimate
    // happens after its release.
    const std::scoped_lock hold(mutex_);
    window = fit_to_planning_window(request, evidence_, engine);
    const std::string key = scale_key(engine);
    for (const auto& [whose, known] : scales_) {
      if (whose == key) scale = known;
    }
  }
  // 1.0 also stands for an engine with no known scale, and then the request's own count is left
  // alone.
  if (scale <= 1.0) return window;
  if (auto estimate = estimated_prompt(engine, request)) {
    // The added one makes up for the truncating cast: an estimate of 10000 at scale 1.25 gives
    // 12501. A larger count already in the request wins on the next line.
    const auto counted = static_cast<std::uint64_t>(static_cast<double>(*estimate) * scale) + 1;
    request.counted_prompt_tokens = std::max(counted, request.counted_prompt_tokens.value_or(0));
  }
  return window;
}

void ChatWindow::learn_scale(const engine::ContextRefusal& refusal, const engine::Engine& engine,
                             engine::EngineRequest& refused) {
  if (!refusal.prompt_tokens) return;
  const auto estimate = estimated_prompt(engine, refused);
  // A count past what a tokenizer counts is not believed: an endpoint's absurd count must not
  // starve every later reply.
  if (!estimate || !session::believable_count(*refusal.prompt_tokens, *estimate)) return;
  // A refusal counting 12000 tokens against an estimate of 10000 gives 1.2. A known scale only
  // rises, so a later, lower ratio does not undo it.
  const double scale = static_cast<double>(*refusal.prompt_tokens) / static_cast<double>(*estimate);
  const std::string key = scale_key(engine);
  const std::scoped_lock hold(mutex_);
  for (auto& [whose, known] : scales_) {
    if (whose == key) {
      known = std::max(known, scale);
      return;
    }
  }
  // A ratio of 1.0 or less is not stored, since `fit` would ignore it.
  if (scale > 1.0) scales_.emplace_back(key, scale);
}

boost::asio::awaitable<void> ChatWindow::learn(const engine::ContextRefusal& refusal, const engine::Engine& engine) {
  if (!refusal.window) co_return;
  session::MarkerMessage marker = refusal_marker(refusal, engine);
  {
    // Memory is updated before the write, so the next plan sees the window even if saving fails.
    // The scope ends before the `co_await`, as a mutex must not stay locked across a suspension
    // that may resume on another thread.
    const std::scoped_lock hold(mutex_);
    evidence_.messages.emplace_back(marker);
  }
  if (!chats_) co_return;
  // The closure owns its store pointer, id and marker, so the write does not depend on this
  // object.
  auto append = [chats = chats_, chat_id = chat_id_, marker = std::move(marker)] {
    append_marker(*chats, chat_id, marker);
  };
  co_await session::run_chat_write(chats_, chat_id_, std::move(append));
}

boost::asio::awaitable<ChatWindowPtr> open_chat_window(std::shared_ptr<const session::ChatStore> chats,
                                                       std::string chat_id) {
  // Without a store, a readable record or an existing chat the result is null, which
  // `run_in_window` takes as "send the request unfitted".
  if (!chats) co_return nullptr;
  auto read = [chats, chat_id]() -> ChatWindowPtr {
    auto loaded = chats->load_session(chat_id);
    if (!loaded || !*loaded) return nullptr;
    return std::make_shared<ChatWindow>(chats, chat_id, **loaded);
  };
  co_return co_await base::run_blocking(std::move(read));
}

boost::asio::awaitable<std::optional<engine::EngineEvent>> run_in_window(const engine::Engine& engine,
                                                                         engine::EngineRequest request,
                                                                         ChatWindow* window) {
  if (window == nullptr) co_return co_await engine::run_to_terminal(engine, std::move(request));
  window->fit(request, engine);
  // Sends a copy, because the request as fitted is needed again to learn the scale and to build
  // the resend.
  std::optional<engine::EngineEvent> terminal = co_await engine::run_to_terminal(engine, request);
  const engine::ContextRefusal* refusal = context_refusal_of(terminal);
  if (refusal == nullptr) co_return terminal;
  // Copied out, so that the refusal does not hang on the lifetime of `terminal`.
  const engine::ContextRefusal named = *refusal;
  window->learn_scale(named, engine, request);
  // Read before `learn` adds the named window to the evidence, which could otherwise be compared
  // with itself. A window no smaller than the planned one adds no marker to the chat.
  const auto before = window->window_for(engine);
  if (named.window && (!before || *named.window < *before)) co_await window->learn(named, engine);
  auto again = refitted(std::move(request), named, engine);
  // With nothing to change, the caller gets the first refusal; otherwise the second outcome is
  // returned as it is, even if refused again.
  if (!again) co_return terminal;
  co_return co_await engine::run_to_terminal(engine, std::move(*again));
}

boost::asio::awaitable<std::expected<engine::EngineReply, std::string>> reply_in_window(
    const engine::Engine& engine, engine::EngineRequest request, ChatWindow* window, engine::ReplyBounds bounds) {
  // Copied before the request is moved away. `reply_of` starts only when awaited, so
  // `reply_within` is handed the whole reading, a possible resend included.
  base::CancelSignal cancel = request.cancel;
  auto reading = reply_of(engine, std::move(request), window);
  co_return co_await engine::reply_within(std::move(reading), std::move(cancel), std::move(bounds));
}

}  // namespace corvanel::agents::turn
