#include "shell/sign_in_urls.h"

#include "base/log.h"

#include <string_view>

namespace corvanel::shell {

boost::asio::awaitable<void> refuse_sign_in_url(api::HostChannelReceiver addresses) {
  while (auto address = co_await addresses.receive()) {
    log::warn("corvanel_shell::serve",
              "a sign-in needs a browser on this machine; run the Corvanel app here to sign in");
  }
}

void hand_sign_in_url_to_browser(const std::string& address,
                                 const std::function<std::optional<std::string>(const std::string&)>& open) {
  const std::string_view text(address);
  if (!text.starts_with("https://") && !text.starts_with("http://")) {
    log::warn("corvanel_shell::server", "refusing to open a non-http(s) browser notice url={}",
              text.substr(0, text.find_first_of("?#")));
    return;
  }
  if (auto failed = open(address)) {
    log::warn("corvanel_shell::server", "could not open the sign-in URL in a browser error={}", *failed);
  }
}

}  // namespace corvanel::shell
