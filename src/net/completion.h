#pragma once
// The completion token of the net library's own coroutines: an operation's error comes back in a
// tuple beside its result instead of being thrown, so the hot paths branch on it without unwinding.
// Private to src/net.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvanel::net {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace corvanel::net
