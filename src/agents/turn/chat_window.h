#pragma once
// The window a chat's model calls besides its turn's steps are fitted in (extraction and its
// auditor, the sub-agents, titles, subjects): the one the chat's turns are planned in for the
// call's model and endpoint (planning_window), and what a refusal of one of them for the
// context size teaches the chat, as a turn's refused step does. Without it a server that holds
// less than the model was set to refuses every such call while the chat's turns are served.
//
//   auto window = co_await open_chat_window(chats, chat_id);    // null for a chat that is gone
//   auto terminal = co_await run_in_window(*engine, std::move(request), window.get());
//
// A refusal that named a smaller window than the call was fitted in is recorded in the chat as
// a turn's answered refusal is (answered_refusal_marker, out of view), so that its turns and its
// later work plan in it while it holds; the call is sent once more fitted in it when the prompt
// the refusal counted leaves room for the shortest reply.
#include "engine/engine.h"
#include "engine/single_reply.h"
#include "store/session/record.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::agents::turn {

class ChatWindow {
 public:
  // `record`: the chat as read when the work began; only what planning reads of it is kept.
  // `chats`: where what a refusal teaches is recorded (none: it is kept for this work only).
  ChatWindow(std::shared_ptr<const store::session::ChatStore> chats, std::string chat_id,
             const store::session::SessionRecord& record);

  // The chat's planning window for this engine, what this work's refusals taught included.
  std::optional<std::uint64_t> window_for(const engine::Engine& engine) const;
  // The request's reply budget fitted in that window (EngineRequest::context_window, set when it
  // is smaller than the engine's stated one), and its prompt counted as the endpoint counted one
  // it refused in this work (EngineRequest::counted_prompt_tokens); the window.
  std::optional<std::uint64_t> fit(engine::EngineRequest& request, const engine::Engine& engine) const;
  // Keeps the refusal's window for this work's later calls and records it in the chat.
  boost::asio::awaitable<void> learn(const engine::ContextRefusal& refusal, const engine::Engine& engine);
  // Keeps the endpoint's tokens per estimated one, as the prompt a refusal of `refused` counted
  // shows them (more than 1, a believable count: store::session::believable_count), for this
  // work's later requests to the same model and endpoint. `refused` is measured as sent and left so.
  void learn_scale(const engine::ContextRefusal& refusal, const engine::Engine& engine,
                   engine::EngineRequest& refused);

 private:
  std::shared_ptr<const store::session::ChatStore> chats_;
  std::string chat_id_;
  mutable std::mutex mutex_;
  store::session::SessionRecord evidence_;  // the record's replies and refusal markers, without content
  std::vector<std::pair<std::string, double>> scales_;  // by provider, model and endpoint
};
using ChatWindowPtr = std::shared_ptr<ChatWindow>;

// The chat read on the blocking pool; null when it cannot be read or is gone (the calls are
// then fitted in the stated window only).
boost::asio::awaitable<ChatWindowPtr> open_chat_window(std::shared_ptr<const store::session::ChatStore> chats,
                                                       std::string chat_id);

// engine::run_to_terminal of the request fitted in `window` (run as it is when null); a refusal
// for the context size that names a window is learned, and the request sent once more fitted in
// that window (and to the prompt the refusal counted) when that leaves room for a reply.
boost::asio::awaitable<std::optional<engine::EngineEvent>> run_in_window(const engine::Engine& engine,
                                                                         engine::EngineRequest request,
                                                                         ChatWindow* window);

// engine::run_to_reply within `bounds`, the request run through run_in_window.
boost::asio::awaitable<std::expected<engine::EngineReply, std::string>> reply_in_window(
    const engine::Engine& engine, engine::EngineRequest request, ChatWindow* window, engine::ReplyBounds bounds);

}  // namespace corvanel::agents::turn
