#include "providers/chatgpt/chatgpt_engine.h"

#include "base/async/channel.h"
#include "base/log.h"
#include "base/unicode.h"
#include "engine/reply_bound.h"
#include "providers/chatgpt/credential_lease.h"
#include "providers/chatgpt/responses_wire.h"
#include "providers/http_engine.h"

#include <algorithm>

namespace corvanel::providers::chatgpt {

using namespace engine;
namespace asio = boost::asio;

namespace {

EngineError stale_lease() { return {"The ChatGPT credential lease is stale. Retry the request.", EngineErrorKind::auth}; }

// Why a request could not get or keep its lease, in the learner's words.
EngineError lease_error(ChatGptErrorKind kind, std::string_view usage_page) {
  switch (kind) {
    case ChatGptErrorKind::Scope: return chatgpt_failure_error(ChatGptFailure::plan_permission, usage_page);
    case ChatGptErrorKind::Catalog: return chatgpt_failure_error(ChatGptFailure::model_unavailable, usage_page);
    case ChatGptErrorKind::Background: return chatgpt_failure_error(ChatGptFailure::background_off, usage_page);
    case ChatGptErrorKind::Expired: return chatgpt_failure_error(ChatGptFailure::session_expired, usage_page);
    default: return chatgpt_error_to_engine_error(kind);
  }
}

// The reply gathered from the stream: text and thinking in one part each, tool calls in order,
// all under the bound of the model's own output limit (engine/reply_bound.h).
struct ResponsesAccumulator {
  std::optional<std::size_t> text_part, thinking_part;
  std::vector<EnginePart> parts;
  bool has_call = false;
  ReplyBudget budget;

  EngineReply reply(EngineUsage usage = {}) const { return EngineReply{std::nullopt, usage, parts, std::nullopt}; }
  // The reply of a stream cut at the bound: what came, with stop reason length.
  EngineReply cut_short() const {
    EngineReply out = reply();
    out.stop_reason = StopReason::length;
    return out;
  }
  // Appends `piece` to the text or thinking part, as much of it as fits; what was kept.
  std::string append(std::optional<std::size_t>& position, std::string piece, bool thinking) {
    if (!position && !budget.fit(kReplyPartBytes)) return {};
    piece.resize(budget.fit_text(piece).size());
    if (piece.empty()) return piece;
    if (!position) {
      position = parts.size();
      if (thinking) parts.emplace_back(ThinkingPart{});
      else parts.emplace_back(TextPart{});
    }
    if (thinking) std::get<ThinkingPart>(parts[*position]).text += piece;
    else std::get<TextPart>(parts[*position]).text += piece;
    return piece;
  }
};

class ChatGptEngine final : public HttpEngine {
 public:
  ChatGptEngine(ChatGptManagerPtr manager, ModelSpec spec, bool background, net::HttpClient client,
                asio::any_io_executor executor, StreamSettings stream)
      : HttpEngine("chatgpt-subscription", std::move(spec), std::move(client), std::move(executor), stream),
        manager_(std::move(manager)),
        background_(background) {}

  std::optional<ModelPricing> pricing() const override { return std::nullopt; }

  EngineEvents run(EngineRequest request) const override {
    request.thinking_level = fit_thinking_level(request.thinking_level, spec().thinking_levels);
    return HttpEngine::run(std::move(request));
  }
  // The body waits for `run`'s fitted thinking level: none is made ahead.
  std::optional<EncodedBody> encode_ahead(const EngineRequest&) const override { return std::nullopt; }

 protected:
  asio::awaitable<void> stream(std::shared_ptr<const HttpEngine> self, EngineRequest request,
                               CallEvents events) const override;
  std::string encode_body(const EngineRequest& request) const override {
    return encode_responses_request(spec().id, request);
  }

 private:
  // `stream`: the response's event stream once it is open, read to its end by the caller after
  // the last event of a completed reply.
  asio::awaitable<std::expected<EngineReply, EngineError>> call(EngineRequest& request, ResponsesAccumulator& acc,
                                                                CallEvents& events,
                                                                std::optional<SseEventStream>& stream) const;

  ChatGptManagerPtr manager_;
  bool background_;
};

asio::awaitable<void> ChatGptEngine::stream([[maybe_unused]] std::shared_ptr<const HttpEngine> self, EngineRequest request,
                                            CallEvents events) const {
  // Events are made as locals first: g++ 12 destroys a temporary made inside a co_await twice.
  EngineEvent started{Started{}};
  if (!co_await send_engine_event(events, std::move(started))) co_return;
  // The model's own output limit bounds the reply: the body asks for no max_tokens.
  ResponsesAccumulator acc{.budget = ReplyBudget(reply_byte_bound(spec().max_output_tokens))};
  std::optional<SseEventStream> frames;
  auto result = co_await call(request, acc, events, frames);
  EngineEvent last = result ? EngineEvent{Done{*result, *result->stop_reason}}
                            : EngineEvent{Failed{acc.reply(), std::move(result.error())}};
  co_await send_engine_event(events, std::move(last));
  // A cut reply's connection is dropped: whatever more the service sends is not read.
  if (acc.budget.cut()) {
    log::warn("corvanel_providers::chatgpt", "the service's reply passed its size bound and was cut model={}", spec().id);
    co_return;
  }
  if (result && frames) co_await frames->finish_body();  // so that its connection is kept
}

asio::awaitable<std::expected<EngineReply, EngineError>> ChatGptEngine::call(EngineRequest& request, ResponsesAccumulator& acc,
                                                                             CallEvents& events,
                                                                             std::optional<SseEventStream>& stream) const {
  const std::string& usage_page = manager_->endpoints().usage_page;
  {
    const auto snapshot = manager_->chatgpt_account_snapshot();
    const bool listed = std::ranges::any_of(snapshot.catalog, [&](const auto& e) { return e.slug == spec().id; });
    if (!listed) co_return std::unexpected(chatgpt_error_to_engine_error(ChatGptErrorKind::Catalog));
  }
  auto ticket = manager_->take_chatgpt_lease_ticket(spec().id);
  if (!ticket) co_return std::unexpected(chatgpt_error_to_engine_error(ChatGptErrorKind::Disconnected));

  // One signal for the request: the caller's, the end of the account epoch, and for background
  // work the end of the background epoch all stop it.
  base::CancelSignal linked;
  const ChatGptEpochTokens epochs = manager_->chatgpt_epoch_tokens(background_);
  auto from_caller = request.cancel.on_cancel([linked] { linked.cancel(); });
  auto from_account = epochs.account.on_cancel([linked] { linked.cancel(); });
  base::CancelSignal::Registration from_consent;
  if (epochs.background) from_consent = epochs.background->on_cancel([linked] { linked.cancel(); });

  // Why the lease could not be had or was withdrawn. A refresh that ended the session, or
  // found the identity or the storage failing, invalidates the account state itself: the
  // epochs it ended then say nothing about this request, and the learner is told the cause.
  auto interrupted = [&](std::optional<ChatGptErrorKind> kind) -> EngineError {
    const bool ended_by_own_refresh =
        kind == ChatGptErrorKind::Expired || kind == ChatGptErrorKind::Identity || kind == ChatGptErrorKind::Storage;
    if (request.cancel.is_cancelled() || (epochs.account.is_cancelled() && !ended_by_own_refresh)) {
      return chatgpt_failure_error(ChatGptFailure::cancelled, usage_page);
    }
    if (kind == ChatGptErrorKind::Background ||
        (epochs.background && epochs.background->is_cancelled() && !ended_by_own_refresh) ||
        (background_ && manager_->chatgpt_background_withheld() && manager_->chatgpt_connection_state())) {
      return chatgpt_failure_error(ChatGptFailure::background_off, usage_page);
    }
    return lease_error(kind.value_or(ChatGptErrorKind::Disconnected), usage_page);
  };

  if (linked.is_cancelled()) co_return std::unexpected(interrupted(std::nullopt));
  auto lease = co_await lease_chatgpt_credentials(manager_, *ticket, linked, background_);
  if (!lease) co_return std::unexpected(interrupted(lease.error()));
  events.secrets.add(lease->access_token);
  events.secrets.add(lease->refresh_token);
  if (lease_is_stale(*lease, *ticket)) co_return std::unexpected(stale_lease());
  std::string body = take_body(request);
  if (linked.is_cancelled()) co_return std::unexpected(interrupted(std::nullopt));
  if (!manager_->chatgpt_ticket_current(*ticket)) co_return std::unexpected(stale_lease());
  if (background_ && manager_->chatgpt_background_withheld()) {
    co_return std::unexpected(chatgpt_failure_error(ChatGptFailure::background_off, usage_page));
  }

  net::ClientRequest http("POST", responses_url(manager_->endpoints()));
  http.headers.add("accept", "text/event-stream");
  http.headers.add("authorization", "Bearer " + lease->access_token);
  http.headers.add("content-type", "application/json");
  // Never fails: a stray byte that is not UTF-8 goes as U+FFFD.
  http.body = std::move(body);
  base::CancelSignal connection = linked.child();
  auto response = co_await send_streaming_request(client(), std::move(http), connection, stream_settings());
  if (!response) {
    if (auto* error = std::get_if<EngineError>(&response.error())) co_return std::unexpected(chatgpt_transport_error(*error));
    const auto& refused = std::get<StatusFailure>(response.error());
    co_return std::unexpected(chatgpt_status_error(refused.status, refused.body, usage_page));
  }

  SseEventStream& frames = stream.emplace(std::move(response->body), connection, stream_settings());
  for (;;) {
    auto frame = co_await frames.next();
    if (!frame) co_return std::unexpected(chatgpt_transport_error(frame.error()));
    if (!*frame) co_return std::unexpected(chatgpt_failure_error(ChatGptFailure::incomplete, usage_page));
    auto event = parse_responses_event(**frame);
    if (!event) co_return std::unexpected(event.error());
    if (auto* text = std::get_if<ResponsesTextDelta>(&*event)) {
      std::string kept = acc.append(acc.text_part, std::move(text->text), false);
      if (!kept.empty()) {
        EngineEvent delta{TextDelta{std::move(kept)}};
        if (!co_await send_engine_event(events, std::move(delta))) co_return std::unexpected(aborted_request_error());
      }
      if (acc.budget.cut()) co_return acc.cut_short();
    } else if (auto* thinking = std::get_if<ResponsesThinkingDelta>(&*event)) {
      std::string kept = acc.append(acc.thinking_part, std::move(thinking->text), true);
      if (!kept.empty()) {
        EngineEvent delta{ThinkingDelta{std::move(kept)}};
        if (!co_await send_engine_event(events, std::move(delta))) co_return std::unexpected(aborted_request_error());
      }
      if (acc.budget.cut()) co_return acc.cut_short();
    } else if (auto* call = std::get_if<ResponsesFunctionCall>(&*event)) {
      // A call that does not fit whole is dropped, and the reply ends there.
      if (!acc.budget.fit(kReplyPartBytes + call->call_id.size() + call->name.size() + call->arguments.size())) {
        co_return acc.cut_short();
      }
      Json arguments = Json::object();
      if (!base::trim(call->arguments).empty()) {
        auto parsed = parse_json_value(call->arguments);
        if (!parsed) co_return std::unexpected(EngineError{"the model produced malformed tool-call arguments", EngineErrorKind::other});
        arguments = std::move(*parsed);
      }
      acc.parts.emplace_back(ToolCallPart{std::move(call->call_id), std::move(call->name), std::move(arguments)});
      acc.has_call = true;
    } else if (auto* completed = std::get_if<ResponsesCompleted>(&*event)) {
      EngineReply reply = acc.reply(
          usage_with_cached_prompt_share(completed->input_tokens, completed->output_tokens, completed->cached_tokens));
      reply.stop_reason = acc.has_call ? StopReason::tool_use : StopReason::stop;
      co_return reply;
    } else if (auto* stopped = std::get_if<ResponsesStopped>(&*event)) {
      co_return std::unexpected(chatgpt_failure_error(stopped->failure, usage_page));
    }
  }
}

}  // namespace

std::expected<EnginePtr, EngineError> build_chatgpt_engine(asio::any_io_executor executor,
                                                           ChatGptManagerPtr manager, ModelSpec spec,
                                                           bool background, StreamSettings stream,
                                                           const net::HttpClient* shared) {
  auto client = provider_http_client(executor, shared);  // follows no redirect
  if (!client) return std::unexpected(client.error());
  return make_http_engine<ChatGptEngine>(std::move(manager), std::move(spec), background, std::move(*client),
                                         std::move(executor), stream);
}

}  // namespace corvanel::providers::chatgpt
