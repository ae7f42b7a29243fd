#pragma once
// The hosts' ends of the host channel. The server has no browser to offer, so every sign-in
// address the core hands over is refused with one warning (the address itself is never
// logged, since it carries the sign-in's secrets) and dropped; the desktop opens each in the
// browser.
#include "api/host_channel.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace corvanel::shell {

// Runs until the channel has closed and is drained.
boost::asio::awaitable<void> refuse_sign_in_url(api::HostChannelReceiver addresses);

// The desktop's hand-over of one address: only an address that begins with "https://" or
// "http://" (byte for byte) goes to `open` (the system's browser; an error text when it could
// not open it, logged with the field `error`); any other is refused with a warning. A sign-in
// address carries its secrets in its query: the warning's `url` field is the address without
// its query and fragment.
void hand_sign_in_url_to_browser(const std::string& address,
                                 const std::function<std::optional<std::string>(const std::string&)>& open);

}  // namespace corvanel::shell
