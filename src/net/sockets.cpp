#include "net/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace corvanel::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::system::error_code last_system_error() { return {errno, boost::system::system_category()}; }

template <typename Socket>
boost::system::error_code assign_new_socket(Socket& socket, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return last_system_error();
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

boost::system::error_code open_tcp_socket(tcp::socket& socket, const tcp& protocol) {
  return assign_new_socket(socket, protocol);
}

boost::system::error_code open_tcp_socket(tcp::acceptor& acceptor, const tcp& protocol) {
  return assign_new_socket(acceptor, protocol);
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_tcp_connection(
    tcp::acceptor& acceptor, asio::any_io_executor executor) {
  boost::system::error_code ec;
  const tcp protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) co_return std::tuple{ec, tcp::socket(executor)};
  // The listener never blocks the thread: a connection that went between the wake and the
  // accept gives EAGAIN, and the wait starts again.
  acceptor.native_non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, tcp::socket(executor)};
  for (;;) {
    auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return std::tuple{waited, tcp::socket(executor)};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      co_return std::tuple{last_system_error(), tcp::socket(executor)};
    }
    tcp::socket socket(executor);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      co_return std::tuple{ec, tcp::socket(executor)};
    }
    co_return std::tuple{ec, std::move(socket)};
  }
}

}  // namespace corvanel::net
