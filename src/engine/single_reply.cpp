#include "engine/single_reply.h"

#include "base/async/channel.h"
#include "base/async/timeout.h"

#include <utility>

namespace corvanel::engine {

EngineRequest single_text_request(const Engine& engine, std::string system, std::string user_text, std::string chat_id) {
  EngineRequest request;
  request.model = engine.describe().model;
  EngineMessage message;
  message.parts.emplace_back(TextPart{std::move(user_text)});
  request.messages.push_back(std::move(message));
  request.system = std::move(system);
  request.chat_id = std::move(chat_id);
  return request;
}

boost::asio::awaitable<std::optional<EngineEvent>> run_to_terminal(const Engine& engine, EngineRequest request) {
  EngineEvents events = engine.run(std::move(request));
  while (auto event = co_await events.receive()) {
    if (event->is_terminal()) co_return std::move(*event);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<EngineReply, std::string>> run_to_reply(const Engine& engine,
                                                                             EngineRequest request) {
  EngineEvents events = engine.run(std::move(request));
  while (auto event = co_await events.receive()) {
    if (auto* done = std::get_if<Done>(&event->value)) co_return std::move(done->reply);
    if (auto* failed = std::get_if<Failed>(&event->value)) co_return std::unexpected(failed->error.message);
  }
  co_return std::unexpected(std::string("the engine stream ended without a terminal event"));
}

boost::asio::awaitable<std::expected<EngineReply, std::string>> run_to_reply(const Engine& engine, EngineRequest request,
                                                                             ReplyBounds bounds) {
  base::CancelSignal cancel = request.cancel;
  auto reading = run_to_reply(engine, std::move(request));
  co_return co_await reply_within(std::move(reading), std::move(cancel), std::move(bounds));
}

boost::asio::awaitable<std::expected<EngineReply, std::string>> reply_within(
    boost::asio::awaitable<std::expected<EngineReply, std::string>> reading, base::CancelSignal cancel,
    ReplyBounds bounds) {
  auto timed = base::with_timeout(std::move(reading), bounds.time_limit, *bounds.clock);
  auto ended = co_await base::until_cancelled(std::move(timed), bounds.stop);
  if (ended && *ended) co_return std::move(**ended);
  cancel.cancel();  // the engine stops its request
  if (!ended) co_return std::unexpected(std::string("the call was stopped"));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bounds.time_limit).count();
  co_return std::unexpected("the call timed out after " + std::to_string(seconds) + " s");
}

std::string reply_text(const EngineReply& reply) {
  std::string text;
  for (const auto& part : reply.parts) {
    if (const auto* piece = std::get_if<TextPart>(&part)) text += piece->text;
  }
  return text;
}

}  // namespace corvanel::engine
