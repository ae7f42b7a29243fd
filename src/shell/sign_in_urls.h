#pragma once
// The server's end of the host channel: the server has no browser to offer, so every
// sign-in address the core hands over is refused with one warning (the address itself is
// never logged, since it carries the sign-in's secrets) and dropped.
#include "api/host_channel.h"

#include <boost/asio/awaitable.hpp>

namespace corvanel::shell {

// Runs until the channel has closed and is drained.
boost::asio::awaitable<void> refuse_sign_in_url(api::HostChannelReceiver addresses);

}  // namespace corvanel::shell
