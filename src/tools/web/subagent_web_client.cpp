#include "tools/web/subagent_web_client.h"

#include "base/async/runtime.h"

#include <utility>

namespace corvanel::tools::web {

boost::asio::awaitable<bool> RemoteReaderSwitch::enabled() const {
  auto read = [settings = settings_] { return settings().remote_reader_enabled; };
  co_return co_await base::run_blocking(std::move(read));
}

net::ClientOptions build_subagent_web_request(net::ClientOptions options, std::string_view user_agent) {
  options.user_agent = std::string(user_agent);
  return options;
}

net::ClientOptions subagent_client_options(net::ClientOptions base) {
  net::ClientOptions options = build_subagent_web_request(std::move(base), kSubagentUserAgent);
  options.total_timeout = kSubagentRequestTimeout;
  return options;
}

std::expected<SubagentWebClient, std::string> new_subagent_web_client(boost::asio::any_io_executor executor,
                                                                      store::settings::SettingsSource settings,
                                                                      net::ClientOptions base) {
  auto http = net::HttpClient::create(std::move(executor), subagent_client_options(std::move(base)));
  if (!http) return std::unexpected("could not build the web client: " + http.error().text());
  return SubagentWebClient{std::make_shared<const RemoteReaderSwitch>(std::move(settings)), std::move(*http), false};
}

}  // namespace corvanel::tools::web
