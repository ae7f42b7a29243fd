#pragma once
// Private to the HTTP client: how the exchange and the body reads hop onto a connection's
// strand, and race a wait against the stall time-out. Shared by client_exchange.cpp and
// client_body.cpp, which instantiate Beast's reads and writes apart (each is a heavy unit).
#include "net/client_exchange.h"

#include "base/async/clock.h"
#include "base/async/timeout.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvanel::net::detail {

// The cancellation of one hop onto the connection's strand. The caller's cancellation (a
// lost race, an aborted task) reaches the hop through a signal the strand shares ownership
// of. Asio's own forwarding (co_spawn given the caller's slot) queues a raw pointer into
// that slot onto the strand, and the caller frees the slot as soon as the hop completes: a
// cancellation arriving just as the hop completes then emitted into freed memory.
struct HopCancel {
  asio::cancellation_signal signal;  // the hop's slot; emitted on the strand only
  bool ended = false;                // on the strand: the hop takes no more cancellation
};

template <class T>
asio::awaitable<std::expected<T, ClientError>> run_hop(std::shared_ptr<HopCancel> hop,
                                                       asio::awaitable<std::expected<T, ClientError>> task) {
  struct EndOnExit {
    HopCancel& hop;
    ~EndOnExit() { hop.ended = true; }
  } end_on_exit{*hop};
  co_return co_await std::move(task);
}

// Runs `task` on `strand`; an escaping exception becomes an error value.
template <class T>
asio::awaitable<std::expected<T, ClientError>> on_strand(const Strand& strand, asio::awaitable<std::expected<T, ClientError>> task) {
  auto hop = std::make_shared<HopCancel>();
  // The caller's slot holds this forwarder until the hop completes; what it queues on the
  // strand keeps the hop's signal alive by itself.
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  auto caller_slot = caller.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([hop, strand](asio::cancellation_type type) {
      asio::post(strand, [hop, type] {
        if (!hop->ended) hop->signal.emit(type);
      });
    });
  }
  // (Named locals: g++ 12 mishandles temporaries that live across the suspension.)
  auto hop_task = run_hop(hop, std::move(task));
  auto token = asio::bind_cancellation_slot(hop->signal.slot(), asio::use_awaitable);
  try {
    co_return co_await asio::co_spawn(strand, std::move(hop_task), std::move(token));
  } catch (const std::exception& e) {
    co_return std::unexpected(ClientError{ClientErrorKind::network, "HTTP client failure", e.what()});
  }
}

// The stop side of one wait's stall race: once the limit passes, fires the guard's signal,
// which aborts the connection and so ends the wait (client_exchange.cpp).
asio::awaitable<void> stall_limit(StallGuard guard, std::shared_ptr<bool> fired);

// `op` unless the guard's time passes first: then a timeout naming `origin`.
template <class T>
asio::awaitable<std::expected<T, ClientError>> within_stall(asio::awaitable<std::expected<T, ClientError>> op,
                                                            const std::optional<StallGuard>& guard,
                                                            const std::string& origin) {
  if (!guard) co_return co_await std::move(op);
  auto fired = std::make_shared<bool>(false);  // both sides run on this task's executor
  auto raced = co_await base::detail::race<base::TimedOut>(std::move(op), stall_limit(*guard, fired));
  if (*fired || !raced) {
    co_return std::unexpected(
        ClientError{ClientErrorKind::timeout, "no data from " + origin + " within the stall time-out", {}});
  }
  co_return std::move(*raced);
}

}  // namespace corvanel::net::detail
