#pragma once
// The host channel: the addresses that a sign-in needs opened in a browser, handed from the
// core to its host, first in first out and without limit. The host opens it before it starts
// the core and puts the sending end into the CoreConfig; the state's register_browser_action
// is the one sender. A send never waits; an address sent after the host's receiving end has
// gone is dropped without a word. The channel closes with the last sending end (the state).
#include "base/async/channel.h"

#include <string>
#include <utility>

namespace corvanel::api {

using HostChannelSender = base::UnboundedSender<std::string>;
using HostChannelReceiver = base::Receiver<std::string>;

inline std::pair<HostChannelSender, HostChannelReceiver> open_host_channel() {
  return base::unbounded_channel<std::string>();
}

}  // namespace corvanel::api
