#include "net/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <fcntl.h>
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
  // Asio's own accept, not a readiness wait and accept4: its wait is not speculative, so under
  // the reactor's edge-triggered polling a connection that arrived between one accept and the
  // next wait would sit unaccepted until another came. The flag follows at once; the
  // program's own children get only the descriptors they are given.
  auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::tuple{ec, tcp::socket(executor)};
  if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    co_return std::tuple{last_system_error(), tcp::socket(executor)};
  }
  co_return std::tuple{ec, std::move(socket)};
}

}  // namespace corvanel::net
