#pragma once
// The gate of the web tools that fetch an address a model chose: only http and https, only
// public internet addresses, every redirect followed here so that each hop is checked again
// before it is contacted.
//
// Each hop gets its own client (no pool, redirects off); its `AddressResolver` is where the
// host is checked, so the host checked is the host connected to: an IP literal is labelled as
// it stands, a name is resolved on the blocking pool and every answer labelled, and only the
// checked addresses are handed back (the pin: a second DNS answer unlike the first is never
// used). The href the model gave is read by the browser rules (`net::WebUrl`); the client
// reads it again by its own rules (`net::Url`), and an href the two read differently (scheme,
// host or port) is refused.
//
//   auto url = net::WebUrl::parse(text);
//   auto response = co_await guarded_fetch(*url, std::chrono::seconds(30), FetchPolicy{}, user_agent, headers);
//   if (!response) co_return tool_error(response.error());   // the message the model sees
//   auto body = co_await read_body_capped(*response, 5 * 1024 * 1024);
#include "net/client.h"
#include "net/web_url.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::tools::web {

struct FetchPolicy {
  // Loopback counts as public (tests of the tools against a local server); the job tools
  // leave it false.
  bool allow_loopback = false;
};

inline constexpr int kGuardMaxRedirects = 10;

// The label of a non-public IPv4 address ("private (RFC 1918)", "loopback", ...), or nothing
// when it is public.
std::optional<std::string> ipv4_range_label(std::uint32_t address, bool allow_loopback);
// The same for any address; IPv4 carried in IPv6 (mapped, NAT64, Teredo, 6to4) is judged as
// the IPv4 address it carries.
std::optional<std::string> ip_range_label(const boost::asio::ip::address& address, bool allow_loopback);

// Hooks that replace the system's parts in tests. No test reaches an address outside this
// machine: the name resolver answers instead of DNS, and the last filter, asked after the
// guard approved the addresses of a hop, refuses whatever the test did not expect.
struct GuardHooks {
  // (host, port) -> addresses; run on the blocking pool. Empty: the system resolver.
  std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(const std::string& host,
                                                                                std::uint16_t port)>
      resolve_name{};
  // An address the guard let through; false refuses it ("refused by the last address filter").
  std::function<bool(const boost::asio::ip::address&)> last_filter{};
  // The client configuration each hop starts from.
  net::ClientOptions base{};
};

// Fetches `url` with GET and the extra headers, following up to 10 redirects itself. Any
// status comes back as the final response (its body unread); the error is the text the model
// sees ("refusing to fetch ...", "could not resolve ...", "fetch failed for ...", ...).
// A URL or host as a refusal quotes it: whole up to kQuotedUrlChars characters, else cut there
// and followed by "…".
inline constexpr std::size_t kQuotedUrlChars = 200;
std::string quoted_url(std::string_view url);

boost::asio::awaitable<std::expected<net::ClientResponse, std::string>> guarded_fetch(
    net::WebUrl url, std::chrono::milliseconds timeout, FetchPolicy policy, std::string user_agent,
    net::ClientHeaders headers, GuardHooks hooks = {});

struct BodyTooLarge {};
struct BodyReadFailed {
  std::string error;
};
using BodyReadError = std::variant<BodyTooLarge, BodyReadFailed>;

// The whole body, or TooLarge when it would pass `limit` bytes (exactly `limit` is read whole),
// or the transport error's text.
boost::asio::awaitable<std::expected<std::string, BodyReadError>> read_body_capped(net::ClientResponse& response,
                                                                                  std::size_t limit);

}  // namespace corvanel::tools::web
