#pragma once
// The web client of a background job's web tools (page and PDF fetching, web search). It
// presents itself to web servers as a desktop browser, gives up on a request after 30
// seconds, and knows whether the learner allows the remote page reader, asking the settings
// anew each time so that a change applies to a running job's next fetch.
//
//   auto web = new_subagent_web_client(executor, services.settings);
//   if (!web) co_return fail_job(web.error());   // "could not build the web client: ..."
//   register_tool(tools, make_web_fetch(*web));
#include "net/client.h"
#include "store/settings/settings_view.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvanel::tools::web {

inline constexpr std::string_view kSubagentUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 "
    "Safari/537.36";
inline constexpr std::chrono::seconds kSubagentRequestTimeout{30};

// Whether `agent.remoteReader.enabled` is on, read from the settings file on every question
// (on the blocking pool: it is file work).
class RemoteReaderSwitch {
 public:
  explicit RemoteReaderSwitch(store::settings::SettingsSource settings) : settings_(std::move(settings)) {}
  boost::asio::awaitable<bool> enabled() const;

 private:
  store::settings::SettingsSource settings_;
};

struct SubagentWebClient {
  std::shared_ptr<const RemoteReaderSwitch> remote_reader;
  net::HttpClient http;
  bool allow_loopback = false;  // the web tools' address guard refuses loopback hosts
};

// `options` with requests' User-Agent set to `user_agent`.
net::ClientOptions build_subagent_web_request(net::ClientOptions options, std::string_view user_agent);
// `base` with the browser User-Agent and the 30-second total time-out set.
net::ClientOptions subagent_client_options(net::ClientOptions base);

// `base` is the configuration the browser User-Agent and the 30-second total time-out are set
// on (tests point its CA file at their own certificates). When the client cannot be built the
// job cannot fetch as it must: the answer is "could not build the web client: " and the cause,
// never a client without the time-out.
std::expected<SubagentWebClient, std::string> new_subagent_web_client(boost::asio::any_io_executor executor,
                                                                      store::settings::SettingsSource settings,
                                                                      net::ClientOptions base = {});

}  // namespace corvanel::tools::web
