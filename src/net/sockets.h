#pragma once
// TCP descriptors made close-on-exec: opened so, or (an accepted connection) at once. Asio
// opens and accepts sockets inheritable, so every program the process starts afterwards (the web view's processes, a
// helper) would hold the listening ports and connections open after the process closed them:
// a server turned off would go on listening. Every TCP socket of the programs is made here.
//
//   auto opened = open_tcp_socket(socket, endpoint.protocol());   // before connect or bind
//   auto [ec, connection] = co_await accept_tcp_connection(acceptor, executor);
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <tuple>

namespace corvanel::net {

// Opens `socket` (closed before) for `protocol`, close-on-exec.
boost::system::error_code open_tcp_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
boost::system::error_code open_tcp_socket(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);

// Waits for the next connection on `acceptor` and takes it as a socket on `executor`, made
// close-on-exec as soon as it is taken. Cancellable as asio's accept is.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_tcp_connection(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

}  // namespace corvanel::net
