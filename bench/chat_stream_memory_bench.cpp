// The memory of unread chat streams: 200 clients open GET /api/chats/{id}/stream on one
// running turn and never read, while the turn's reply grows to 2 MB over 10 seconds (a 10 KB
// delta every 50 ms, each period flushed as a "message-update" carrying the whole text so
// far), then the reply is appended and the turn ends. Reports the resident memory above idle
// at its peak and at the end. Goal: under 100 MB above idle.
//
//   chat_stream_memory_bench [streams] [reply-bytes] [seconds]
#include "api/router.h"
#include "api/state.h"
#include "app/sessions/records.h"
#include "app/turns/chat_stream.h"
#include "base/async/runtime.h"
#include "net/server.h"
#include "store/session/store.h"
#include "stream_clients.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvanel;
using namespace std::chrono_literals;
namespace asio = boost::asio;

const std::string kToken(64, 'b');

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::size_t reply_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000'000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  constexpr auto kDeltaEvery = 50ms;
  const std::size_t deltas = static_cast<std::size_t>(seconds) * 1000 / 50;
  const std::string delta(reply_bytes / deltas, 'w');

  base::Runtime rt(4);
  testing::TempDir dir;
  auto state = api::new_app_state(api::core_config(dir.path()), kToken, rt.executor());
  (void)state->services.chats->save_session(app::new_session_record("c1", "Chat", "2026-01-01T00:00:00Z"));
  auto server = net::start_server(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, api::build_router(state));
  if (!server) return 1;
  const std::uint16_t port = server->local.port();

  // Warm up: one stream of a finished chat, so that the server's own buffers are counted in idle.
  ::close(bench::open_unread_stream(port, "/api/chats/c1/stream", kToken));
  std::this_thread::sleep_for(300ms);
  const std::size_t idle = bench::resident_bytes();

  auto turn = *state->services.live_turns.begin_live_turn("c1");
  app::turns::publish_chat_event(*turn, "turn-start", Json::object());
  base::CancelSignal stop_flusher;
  auto flusher = base::spawn_task(rt.executor(), app::turns::run_message_update_flusher(stop_flusher, turn), "flusher");

  std::vector<int> clients;
  for (int i = 0; i < streams; ++i) clients.push_back(bench::open_unread_stream(port, "/api/chats/c1/stream", kToken));

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{bench::resident_bytes()};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), bench::resident_bytes());
      std::this_thread::sleep_for(20ms);
    }
  });

  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < deltas; ++i) {
    app::turns::apply_turn_event(*turn, {agents::turn::TextDeltaEvent{delta}});
    std::this_thread::sleep_until(t0 + kDeltaEvery * (i + 1));
  }
  stop_flusher.cancel();
  (void)flusher.join_blocking_for(10s);
  store::session::AssistantMessage reply;
  reply.id = "msg_reply";
  reply.content.emplace_back(store::session::TextBlock{std::string(delta.size() * deltas, 'w'), {}});
  reply.stop_reason = "stop";
  app::turns::apply_turn_event(*turn, {agents::turn::MessageAppendedEvent{store::session::StoredMessage(std::move(reply))}});
  app::turns::apply_turn_event(*turn, {agents::turn::TurnFinishedEvent{agents::turn::TurnEnd::completed, std::nullopt}});
  app::turns::publish_chat_event(*turn, "done", Json::object());
  state->services.live_turns.end_live_turn("c1");
  turn.reset();
  std::this_thread::sleep_for(1s);
  const std::size_t after_turn = bench::resident_bytes();
  sampling = false;
  sampler.join();

  std::printf("%d unread chat streams, a %.1f MB reply over %d s: idle %.1f MiB; peak %.1f MiB above idle "
              "(goal under 100 MB); %.1f MiB above idle after the turn ended with the streams still open\n",
              streams, static_cast<double>(reply_bytes) / 1e6, seconds, bench::mib(idle), bench::mib(peak - idle),
              bench::mib(after_turn > idle ? after_turn - idle : 0));
  for (int fd : clients) ::close(fd);
  server->shutdown_blocking(5s);
  return 0;
}
