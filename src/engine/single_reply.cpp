#include "engine/single_reply.h"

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

boost::asio::awaitable<std::expected<EngineReply, std::string>> run_to_reply(const Engine& engine,
                                                                             EngineRequest request) {
  EngineEvents events = engine.run(std::move(request));
  while (auto event = co_await events.receive()) {
    if (auto* done = std::get_if<Done>(&event->value)) co_return std::move(done->reply);
    if (auto* failed = std::get_if<Failed>(&event->value)) co_return std::unexpected(failed->error.message);
  }
  co_return std::unexpected(std::string("the engine stream ended without a terminal event"));
}

std::string reply_text(const EngineReply& reply) {
  std::string text;
  for (const auto& part : reply.parts) {
    if (const auto* piece = std::get_if<TextPart>(&part)) text += piece->text;
  }
  return text;
}

}  // namespace corvanel::engine
