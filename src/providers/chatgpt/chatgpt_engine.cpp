#include "providers/chatgpt/chatgpt_engine.h"

#include "base/unicode.h"
#include "providers/chatgpt/responses_wire.h"
#include "providers/http_engine.h"

#include <chrono>

namespace corvanel::providers::chatgpt {

using namespace engine;
namespace asio = boost::asio;

namespace {

EngineError stale_lease() { return {"The ChatGPT credential lease is stale. Retry the request.", EngineErrorKind::auth}; }
EngineError no_account() { return {"No connected ChatGPT account.", EngineErrorKind::auth}; }
EngineError catalog_unavailable() {
  return {"The ChatGPT model list is unavailable. Retry the connection and choose an available model explicitly. No API key "
          "was used as a fallback.",
          EngineErrorKind::invalid_request};
}

EngineError lease_error(LeaseFailure failure, std::string_view usage_page) {
  switch (failure) {
    case LeaseFailure::no_account: return no_account();
    case LeaseFailure::scope_missing: return chatgpt_failure_error(ChatGptFailure::plan_permission, usage_page);
    case LeaseFailure::model_unavailable: return chatgpt_failure_error(ChatGptFailure::model_unavailable, usage_page);
    case LeaseFailure::background_off: return chatgpt_failure_error(ChatGptFailure::background_off, usage_page);
    case LeaseFailure::expired: return chatgpt_failure_error(ChatGptFailure::session_expired, usage_page);
  }
  return no_account();
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The reply gathered from the stream: text and thinking in one part each, tool calls in order.
struct ResponsesAccumulator {
  std::optional<std::size_t> text_part, thinking_part;
  std::vector<EnginePart> parts;
  bool has_call = false;

  EngineReply reply(EngineUsage usage = {}) const { return EngineReply{std::nullopt, usage, parts, std::nullopt}; }
};

class ChatGptEngine final : public HttpEngine {
 public:
  ChatGptEngine(std::shared_ptr<const ChatGptAccount> account, ModelSpec spec, bool background, net::HttpClient client,
                asio::any_io_executor executor, StreamSettings stream)
      : HttpEngine("chatgpt-subscription", std::move(spec), std::move(client), std::move(executor), stream),
        account_(std::move(account)),
        background_(background) {}

  std::optional<ModelPricing> pricing() const override { return std::nullopt; }

  EngineEvents run(EngineRequest request) const override {
    request.thinking_level = fit_thinking_level(request.thinking_level, spec().thinking_levels);
    return HttpEngine::run(std::move(request));
  }

 protected:
  asio::awaitable<void> stream(std::shared_ptr<const HttpEngine> self, EngineRequest request,
                               EngineEventSender events) const override;

 private:
  asio::awaitable<std::expected<EngineReply, EngineError>> call(EngineRequest& request, ResponsesAccumulator& acc,
                                                                const EngineEventSender& events) const;

  std::shared_ptr<const ChatGptAccount> account_;
  bool background_;
};

asio::awaitable<void> ChatGptEngine::stream([[maybe_unused]] std::shared_ptr<const HttpEngine> self, EngineRequest request,
                                            EngineEventSender events) const {
  // Events are made as locals first: g++ 12 destroys a temporary made inside a co_await twice.
  EngineEvent started{Started{}};
  if (!co_await send_engine_event(events, std::move(started))) co_return;
  ResponsesAccumulator acc;
  auto result = co_await call(request, acc, events);
  EngineEvent last = result ? EngineEvent{Done{*result, *result->stop_reason}}
                            : EngineEvent{Failed{acc.reply(), std::move(result.error())}};
  co_await send_engine_event(events, std::move(last));
}

asio::awaitable<std::expected<EngineReply, EngineError>> ChatGptEngine::call(EngineRequest& request, ResponsesAccumulator& acc,
                                                                             const EngineEventSender& events) const {
  const std::string& usage_page = account_->endpoints().usage_page;
  if (!account_->catalog_entry(spec().id)) co_return std::unexpected(catalog_unavailable());
  auto scope = account_->request_scope(spec().id);
  if (!scope) co_return std::unexpected(no_account());

  // One signal for the request: the caller's, a change of account, and for background work
  // withdrawn consent all stop it.
  base::CancelSignal linked;
  const base::CancelSignal account_changed = account_->account_signal();
  const std::optional<base::CancelSignal> consent_changed =
      background_ ? std::optional(account_->background_signal()) : std::nullopt;
  auto from_caller = request.cancel.on_cancel([linked] { linked.cancel(); });
  auto from_account = account_changed.on_cancel([linked] { linked.cancel(); });
  base::CancelSignal::Registration from_consent;
  if (consent_changed) from_consent = consent_changed->on_cancel([linked] { linked.cancel(); });

  auto interrupted = [&]() -> EngineError {
    if (request.cancel.is_cancelled() || account_changed.is_cancelled()) {
      return chatgpt_failure_error(ChatGptFailure::cancelled, usage_page);
    }
    return chatgpt_failure_error(ChatGptFailure::background_off, usage_page);
  };

  if (linked.is_cancelled()) co_return std::unexpected(interrupted());
  auto lease = account_->lease(*scope, background_, now_ms());
  if (!lease) co_return std::unexpected(lease_error(lease.error(), usage_page));
  if (lease_is_stale(*lease, *scope)) co_return std::unexpected(stale_lease());
  const Json body = build_responses_request(spec().id, request);
  if (linked.is_cancelled()) co_return std::unexpected(interrupted());
  if (!account_->scope_current(*scope)) co_return std::unexpected(stale_lease());
  if (background_ && account_->background_consent_off()) {
    co_return std::unexpected(chatgpt_failure_error(ChatGptFailure::background_off, usage_page));
  }

  net::ClientRequest http("POST", account_->responses_url());
  http.headers.add("accept", "text/event-stream");
  http.headers.add("authorization", "Bearer " + lease->access_token);
  http.headers.add("content-type", "application/json");
  http.body = body.dump();
  base::CancelSignal connection = linked.child();
  auto response = co_await send_streaming_request(client(), std::move(http), connection, stream_settings());
  if (!response) {
    if (auto* error = std::get_if<EngineError>(&response.error())) co_return std::unexpected(chatgpt_transport_error(*error));
    co_return std::unexpected(
        chatgpt_failure_error(chatgpt_status_failure(std::get<StatusFailure>(response.error()).status), usage_page));
  }

  SseEventStream frames(std::move(response->body), connection, stream_settings());
  for (;;) {
    auto frame = co_await frames.next();
    if (!frame) co_return std::unexpected(chatgpt_transport_error(frame.error()));
    if (!*frame) co_return std::unexpected(chatgpt_failure_error(ChatGptFailure::incomplete, usage_page));
    auto event = parse_responses_event(**frame);
    if (!event) co_return std::unexpected(event.error());
    if (auto* text = std::get_if<ResponsesTextDelta>(&*event)) {
      if (!acc.text_part) {
        acc.text_part = acc.parts.size();
        acc.parts.emplace_back(TextPart{});
      }
      std::get<TextPart>(acc.parts[*acc.text_part]).text += text->text;
      EngineEvent delta{TextDelta{std::move(text->text)}};
      if (!co_await send_engine_event(events, std::move(delta))) co_return std::unexpected(aborted_request_error());
    } else if (auto* thinking = std::get_if<ResponsesThinkingDelta>(&*event)) {
      if (!acc.thinking_part) {
        acc.thinking_part = acc.parts.size();
        acc.parts.emplace_back(ThinkingPart{});
      }
      std::get<ThinkingPart>(acc.parts[*acc.thinking_part]).text += thinking->text;
      EngineEvent delta{ThinkingDelta{std::move(thinking->text)}};
      if (!co_await send_engine_event(events, std::move(delta))) co_return std::unexpected(aborted_request_error());
    } else if (auto* call = std::get_if<ResponsesFunctionCall>(&*event)) {
      Json arguments = Json::object();
      if (!base::trim(call->arguments).empty()) {
        auto parsed = parse_json_value(call->arguments);
        if (!parsed) co_return std::unexpected(EngineError{"the model produced malformed tool-call arguments", EngineErrorKind::other});
        arguments = std::move(*parsed);
      }
      acc.parts.emplace_back(ToolCallPart{std::move(call->call_id), std::move(call->name), std::move(arguments)});
      acc.has_call = true;
    } else if (auto* completed = std::get_if<ResponsesCompleted>(&*event)) {
      EngineReply reply = acc.reply({completed->input_tokens, completed->output_tokens, completed->cached_tokens, 0});
      reply.stop_reason = acc.has_call ? StopReason::tool_use : StopReason::stop;
      co_return reply;
    } else if (auto* stopped = std::get_if<ResponsesStopped>(&*event)) {
      co_return std::unexpected(chatgpt_failure_error(stopped->failure, usage_page));
    }
  }
}

}  // namespace

std::expected<EnginePtr, EngineError> build_chatgpt_engine(asio::any_io_executor executor,
                                                           std::shared_ptr<const ChatGptAccount> account, ModelSpec spec,
                                                           bool background, StreamSettings stream) {
  auto client = new_provider_http_client(executor);  // follows no redirect
  if (!client) return std::unexpected(client.error());
  return make_http_engine<ChatGptEngine>(std::move(account), std::move(spec), background, std::move(*client),
                                         std::move(executor), stream);
}

}  // namespace corvanel::providers::chatgpt
