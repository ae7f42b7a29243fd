#include "shell/sign_in_urls.h"

#include "base/log.h"

namespace corvanel::shell {

boost::asio::awaitable<void> refuse_sign_in_url(api::HostChannelReceiver addresses) {
  while (auto address = co_await addresses.receive()) {
    log::warn("corvanel_shell::serve",
              "a sign-in needs a browser on this machine; run the Corvanel app here to sign in");
  }
}

}  // namespace corvanel::shell
