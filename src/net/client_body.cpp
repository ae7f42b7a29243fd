// The body side of an exchange: its pieces read on the connection's strand, each raced against
// the stall time-out, and the response handed out once the head has arrived.
#include "net/client_hop.h"

#include "net/completion.h"

#include <boost/beast/http/read.hpp>

#include <algorithm>

namespace corvanel::net::detail {

namespace http = boost::beast::http;

namespace {

// On the connection's strand: the next piece of the body, or nullopt at its end.
asio::awaitable<std::expected<std::optional<std::string>, ClientError>> read_piece(std::shared_ptr<Exchange> ex) {
  for (;;) {
    if (ex->failed) co_return std::unexpected(*ex->failed);
    if (ex->finished) co_return std::nullopt;
    if (ex->parser->is_done()) {
      ex->finish();
      co_return std::nullopt;
    }
    auto& conn = *ex->connection;
    // The read buffer grows only when a read does not fit, and a read asks for no more than its
    // free room (at least 512 bytes): without room for a whole piece, a large body would come
    // in 512-byte reads, each one a trip through the strand and the stall race.
    const std::size_t piece_bytes = std::max<std::size_t>(ex->body_piece_bytes, 512);
    if (conn.buffer().capacity() < piece_bytes) conn.buffer().reserve(piece_bytes);
    std::string piece(piece_bytes, '\0');
    auto& body = ex->parser->get().body();
    body.data = piece.data();
    body.size = piece.size();
    body.more = true;
    auto [ec, read] = co_await conn.with_stream(
        [&](auto& stream) { return http::async_read_some(stream, conn.buffer(), *ex->parser, use_tuple); });
    if (ec == http::error::need_buffer) ec = {};
    // A TLS peer that closes without close_notify still ends a body delimited by the close.
    if (ec == ssl::error::stream_truncated && ex->parser->need_eof()) ex->parser->put_eof(ec);
    if (ec) {
      ex->fail(conn.failure(ec, Connection::Phase::receive_body, ex->url));
      continue;
    }
    piece.resize(piece.size() - body.size);
    if (piece.empty()) continue;
    ex->received += piece.size();
    if (ex->max_body_bytes && ex->received > *ex->max_body_bytes) {
      ex->fail({ClientErrorKind::too_large,
                "response body from " + ex->url.origin() + " is larger than " + std::to_string(*ex->max_body_bytes) + " bytes",
                {}});
      continue;
    }
    if (ex->parser->is_done()) ex->finish();
    co_return piece;
  }
}

asio::awaitable<std::expected<void, ClientError>> fail_on_strand(std::shared_ptr<Exchange> ex, ClientError error) {
  ex->fail(std::move(error));  // in place of the abort it caused
  co_return std::expected<void, ClientError>{};
}

}  // namespace

ClientResponse response_of(const std::shared_ptr<Exchange>& ex) {
  const auto& head = ex->parser->get();
  ClientResponse response;
  response.status = static_cast<int>(head.result_int());
  response.reason = std::string(head.reason());
  for (const auto& field : head) response.headers.add(std::string(field.name_string()), std::string(field.value()));
  response.url = ex->url;
  response.body = ClientBody(ex);
  return response;
}

asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next_piece(std::shared_ptr<Exchange> ex) {
  if (!ex || ex->finished) co_return std::nullopt;
  if (ex->failed) co_return std::unexpected(*ex->failed);
  auto piece = co_await within_stall(on_strand(ex->strand, read_piece(ex)), ex->stall, ex->url.origin());
  // A stall ends the body for good: later reads give the same error.
  if (!piece && piece.error().kind == ClientErrorKind::timeout && ex->stall && ex->stall->stop.is_cancelled()) {
    co_await on_strand(ex->strand, fail_on_strand(ex, piece.error()));
  }
  co_return piece;
}

asio::awaitable<std::expected<std::string, ClientError>> whole_body(std::shared_ptr<Exchange> ex, std::size_t max_bytes) {
  // No read is pending between calls, so the cap can be lowered here; the reads enforce it.
  if (ex && (!ex->max_body_bytes || *ex->max_body_bytes > max_bytes)) ex->max_body_bytes = max_bytes;
  std::string all;
  for (;;) {
    auto piece = co_await next_piece(ex);
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return all;
    all += **piece;
  }
}

}  // namespace corvanel::net::detail
