/*
 * Serves files from a map that tests fill with put, looked up by the exact request target. A plain
 * file goes out in one response; a chunked or stalling one is streamed, and a stall either waits
 * for the test's flag or lasts until the client closes.
 */
#include "support/release_host.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace corvanel::testing {

ReleaseHost::ReleaseHost()
    : server_([this](FakeExchange& ex) -> boost::asio::awaitable<void> {
        // Holding a share lets the lock go before the first co_await, and a put on the same path
        // during a transfer leaves that transfer its old bytes.
        std::shared_ptr<const ReleaseHostFile> file;
        {
          std::lock_guard lock(mutex_);
          auto it = files_.find(ex.request().target);
          if (it != files_.end()) file = it->second;
        }
        if (!file) {
          co_await ex.respond(404, "not found");
          co_return;
        }
        if (!file->chunked && !file->stall_after) {
          co_await ex.respond(file->status, file->bytes);
          co_return;
        }
        co_await ex.start_chunks(file->status);
        auto send = [&](std::size_t from, std::size_t end) -> boost::asio::awaitable<void> {
          // 150000 bytes go out as 65536, 65536 and 18928.
          for (std::size_t at = from; at < end; at += 64 * 1024) {
            co_await ex.chunk(std::string_view(file->bytes).substr(at, std::min<std::size_t>(64 * 1024, end - at)));
          }
        };
        // A stall point past the end is cut to the file's size.
        const std::size_t end = file->stall_after ? std::min(*file->stall_after, file->bytes.size()) : file->bytes.size();
        co_await send(0, end);
        if (file->stall_after && file->resume) {
          boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
          // Polls every 5 ms, since a plain atomic flag cannot wake the coroutine.
          while (!file->resume->load()) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(boost::asio::use_awaitable);
          }
          co_await send(end, file->bytes.size());
        } else if (file->stall_after) {
          // The final chunk is never sent here, so the client cannot take the body for complete.
          co_await ex.wait_until_peer_closes();
          co_return;
        }
        co_await ex.end_chunks();
      }) {}

void ReleaseHost::put(const std::string& path, ReleaseHostFile file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::make_shared<const ReleaseHostFile>(std::move(file));
}

std::vector<std::string> ReleaseHost::requested() const {
  std::vector<std::string> out;
  for (const auto& request : server_.requests()) out.push_back(request.target);
  return out;
}

}  // namespace corvanel::testing
