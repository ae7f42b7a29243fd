/*
 * Fetches a URL while refusing hosts whose addresses are not public, and repeats the checks for
 * each redirect. guarded_fetch runs one loop pass per hop: it checks the URL, builds a client for
 * that hop alone and gives it a resolver that labels the addresses before the client receives
 * them. The range functions return a label for a refused address and nothing for an acceptable
 * one. A refusal inside the resolver travels back through a GuardHopState shared by the resolver
 * and the loop. The body of the final response is left unread, for read_body_capped or another
 * reader.
 */
#include "tools/web/guard.h"

#include "base/async/runtime.h"
#include "base/unicode.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

namespace corvanel::tools::web {

namespace ip = boost::asio::ip;

namespace {

bool guard_in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

std::uint32_t guard_v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// Reads four bytes from index at in network order, to pull out an IPv4 address embedded in an IPv6
// one. The caller keeps at no higher than 12.
std::uint32_t guard_tail32(const ip::address_v6::bytes_type& b, int at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

// The order of the tests matters: exact addresses and embedded IPv4 forms come before the broader
// ranges, and the last test refuses what is left outside 2000::/3.
std::optional<std::string> ipv6_range_label(const ip::address_v6& address, bool allow_loopback) {
  const auto b = address.to_bytes();
  std::array<std::uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  auto zero_groups = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (g[i] != 0) return false;
    }
    return true;
  };
  if (zero_groups(0, 5) && g[5] == 0xffff) return ipv4_range_label(guard_tail32(b, 12), allow_loopback);
  if (zero_groups(0, 8)) return "unspecified";
  if (zero_groups(0, 7) && g[7] == 1) {
    if (allow_loopback) return std::nullopt;
    return "loopback";
  }
  // Must follow the tests for :: and ::1, which also have six leading zero groups. Placed earlier,
  // it would refuse ::1 even when loopback is allowed.
  if (zero_groups(0, 6)) return "IPv4-compatible (::/96, deprecated)";
  if (g[0] == 0x0100 && zero_groups(1, 4)) return "discard-only (100::/64)";
  if (g[0] == 0x0064 && g[1] == 0xff9b && g[2] == 0x0001) return "NAT64 local-use (64:ff9b:1::/48)";
  // The NAT64 prefix carries its IPv4 target in the last four bytes, so 64:ff9b::a00:1 is judged
  // as 10.0.0.1. Loopback stays refused in this form and in the two tunnel forms below, whatever
  // the caller allows.
  if (g[0] == 0x0064 && g[1] == 0xff9b && zero_groups(2, 6)) return ipv4_range_label(guard_tail32(b, 12), false);
  if (g[0] == 0x2001 && g[1] == 0x0db8) return "documentation (2001:db8::/32)";
  // Teredo stores the client's IPv4 address with its bits inverted, hence the complement: a tail
  // of 3f57:fefe reads as 192.168.1.1.
  if (g[0] == 0x2001 && g[1] == 0) return ipv4_range_label(~guard_tail32(b, 12), false);
  // 6to4 puts the IPv4 address right after the 2002 prefix, in bytes 2 to 5, so 2002:7f00:1:: is
  // judged as 127.0.0.1.
  if (g[0] == 0x2002) return ipv4_range_label(guard_tail32(b, 2), false);
  // A /20 covers the first group and the top four bits of the second, so 3fff:fff:: is inside and
  // 3fff:1000:: is not.
  if (g[0] == 0x3fff && g[1] < 0x1000) return "documentation (3fff::/20)";
  if ((g[0] & 0xff00) == 0xff00) return "multicast (ff00::/8)";
  if ((g[0] & 0xffc0) == 0xfe80) return "link-local (fe80::/10)";
  if ((g[0] & 0xffc0) == 0xfec0) return "site-local (fec0::/10, deprecated)";
  if ((g[0] & 0xfe00) == 0xfc00) return "unique local (fc00::/7)";
  // Global unicast has 001 as its top three bits, which makes the first group 2000 to 3fff. The
  // multicast, link-local, site-local and unique local tests above only give a clearer label to
  // addresses this line would refuse anyway.
  if ((g[0] & 0xe000) != 0x2000) return "not global unicast (outside 2000::/3)";
  return std::nullopt;
}

// The system resolver: every address of (host, port), in its order.
std::expected<std::vector<ip::address>, std::string> guard_system_resolve(const std::string& host,
                                                                          std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  // Takes ownership only after success, and frees the list on the way out even if push_back
  // throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<ip::address> addresses;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      // address_v4 takes its number in host order, while the socket structure holds network order.
      // The IPv6 branch needs no swap because it copies bytes.
      addresses.push_back(ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (at->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      addresses.push_back(ip::address_v6(bytes));
    }
  }
  return addresses;
}

// The host as an address, when the browser-rules URL holds an IP literal.
std::optional<ip::address> guard_literal(std::string_view hostname) {
  // URLs write IPv6 hosts in brackets, which make_address does not accept.
  if (hostname.starts_with('[') && hostname.ends_with(']')) hostname = hostname.substr(1, hostname.size() - 2);
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(hostname), ec);
  if (ec) return std::nullopt;
  return address;
}

// Whether the client's reading of the href names the same scheme, host and port as ours.
bool guard_same_reading(const net::WebUrl& ours, const net::Url& client) {
  if (client.scheme() != ours.scheme() || client.port() != ours.port_number()) return false;
  // Addresses are compared as values and not as text, so two spellings of one IPv6 address still
  // agree. A host that only one side reads as an address fails on either path.
  if (ours.host_is_ip()) {
    auto a = guard_literal(ours.hostname());
    boost::system::error_code ec;
    auto b = ip::make_address(client.host(), ec);
    return a && !ec && client.host_is_ip() && *a == b;
  }
  return !client.host_is_ip() && client.host() == ours.hostname();
}

// What the resolver of one hop found wrong, kept so that the hop fails with the guard's own
// text rather than the client's "could not resolve" wrapping.
struct GuardHopState {
  std::optional<std::string> refusal;
};

// Builds the resolver for one hop. It captures copies of the quoted texts, policy and hooks, so it
// does not depend on the url variable that the loop later overwrites; only state is shared with
// the loop.
net::AddressResolver guard_resolver(const net::WebUrl& url, FetchPolicy policy, const GuardHooks& hooks,
                                    std::shared_ptr<GuardHopState> state) {
  return [href = quoted_url(url.href()), hostname = quoted_url(url.hostname()), policy, resolve_name = hooks.resolve_name,
          last_filter = hooks.last_filter, state](const net::Url& target)
             -> boost::asio::awaitable<std::expected<std::vector<ip::address>, std::string>> {
    // Records the text in state as well as returning it, since the client wraps the returned error
    // in words of its own.
    auto refuse = [&](std::string text) -> std::expected<std::vector<ip::address>, std::string> {
      state->refusal = text;
      return std::unexpected(std::move(text));
    };
    std::vector<ip::address> addresses;
    // Checks the host as the client names it, even though guarded_fetch has already checked a
    // literal in its own reading.
    if (target.host_is_ip()) {
      boost::system::error_code ec;
      auto address = ip::make_address(target.host(), ec);
      if (ec) co_return refuse("refusing to fetch " + href + ": unreadable host address");
      if (auto label = ip_range_label(address, policy.allow_loopback)) {
        co_return refuse("refusing to fetch " + href + ": the host address " + address.to_string() +
                         " is non-public (" + *label + ")");
      }
      addresses.push_back(address);
    } else {
      // getaddrinfo blocks, so the lookup is passed to run_blocking with its own copies of host
      // and port. A resolver set in the hooks replaces the system one.
      auto lookup = [resolve_name, host = target.host(), port = target.port()] {
        return resolve_name ? resolve_name(host, port) : guard_system_resolve(host, port);
      };
      auto resolved = co_await base::run_blocking(std::move(lookup));
      if (!resolved) co_return refuse("could not resolve " + hostname + ": " + resolved.error());
      if (resolved->empty()) co_return refuse("could not resolve " + hostname + ": no addresses");
      for (const auto& address : *resolved) {
        if (ip_range_label(address, policy.allow_loopback)) {
          co_return refuse("refusing to fetch " + href + ": " + hostname + " resolves to a non-public address (" +
                           address.to_string() + ")");
        }
      }
      addresses = std::move(*resolved);
    }
    // Runs for literals and resolved names alike, after the range checks, so the filter can refuse
    // more addresses but cannot readmit one.
    for (const auto& address : addresses) {
      if (last_filter && !last_filter(address)) {
        co_return refuse("refusing to fetch " + href + ": " + address.to_string() +
                         " refused by the last address filter");
      }
    }
    // Hands over the very list that was checked. A second lookup could give a different answer.
    co_return addresses;
  };
}

bool guard_visible_ascii(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ipv4_range_label(std::uint32_t a, bool allow_loopback) {
  if (guard_in_v4(a, guard_v4(127, 0, 0, 0), 8)) {
    if (allow_loopback) return std::nullopt;
    return "loopback";
  }
  if (guard_in_v4(a, guard_v4(0, 0, 0, 0), 8)) return "this-network / unspecified (0.0.0.0/8)";
  if (guard_in_v4(a, guard_v4(10, 0, 0, 0), 8) || guard_in_v4(a, guard_v4(172, 16, 0, 0), 12) ||
      guard_in_v4(a, guard_v4(192, 168, 0, 0), 16)) {
    return "private (RFC 1918)";
  }
  if (guard_in_v4(a, guard_v4(100, 64, 0, 0), 10)) return "carrier-grade NAT (100.64.0.0/10)";
  if (guard_in_v4(a, guard_v4(169, 254, 0, 0), 16)) return "link-local (169.254.0.0/16)";
  if (guard_in_v4(a, guard_v4(192, 0, 0, 0), 24)) return "IETF protocol assignments (192.0.0.0/24)";
  if (guard_in_v4(a, guard_v4(192, 0, 2, 0), 24)) return "documentation (192.0.2.0/24)";
  if (guard_in_v4(a, guard_v4(192, 88, 99, 0), 24)) return "6to4 relay anycast (192.88.99.0/24)";
  // A /15 spans two values of the second number, so both 198.18.x.x and 198.19.x.x match.
  if (guard_in_v4(a, guard_v4(198, 18, 0, 0), 15)) return "benchmarking (198.18.0.0/15)";
  if (guard_in_v4(a, guard_v4(198, 51, 100, 0), 24)) return "documentation (198.51.100.0/24)";
  if (guard_in_v4(a, guard_v4(203, 0, 113, 0), 24)) return "documentation (203.0.113.0/24)";
  if (guard_in_v4(a, guard_v4(240, 0, 0, 0), 4)) return "reserved (240.0.0.0/4) / broadcast";
  if (guard_in_v4(a, guard_v4(224, 0, 0, 0), 4)) return "multicast (224.0.0.0/4)";
  return std::nullopt;
}

std::optional<std::string> ip_range_label(const ip::address& address, bool allow_loopback) {
  if (address.is_v4()) return ipv4_range_label(address.to_v4().to_uint(), allow_loopback);
  return ipv6_range_label(address.to_v6(), allow_loopback);
}

std::string quoted_url(std::string_view url) {
  // Shortens before repairing, so the work stays small for a very long address. The test for the
  // ellipsis compares the unrepaired sizes, since repair can change the length.
  const std::string_view kept = base::truncate_scalars(url, kQuotedUrlChars);
  std::string quoted = base::repair_utf8(kept);
  if (kept.size() < url.size()) quoted += "\u2026";
  return quoted;
}

boost::asio::awaitable<std::expected<net::ClientResponse, std::string>> guarded_fetch(
    net::WebUrl url, std::chrono::milliseconds timeout, FetchPolicy policy, std::string user_agent,
    net::ClientHeaders headers, GuardHooks hooks) {
  auto executor = co_await boost::asio::this_coro::executor;
  int hops = 0;
  for (;;) {
    const std::string href = url.href();
    // What the refusals quote: a model's address can be any length.
    const std::string shown = quoted_url(href);
    // Tested before the count goes up, so the first request is not counted as a redirect. With a
    // limit of 3, four requests can go out and the fifth pass is refused.
    if (hops > kGuardMaxRedirects) {
      co_return std::unexpected("too many redirects (more than " + std::to_string(kGuardMaxRedirects) + ") fetching " +
                                shown);
    }
    ++hops;
    if (url.scheme() != "http" && url.scheme() != "https") {
      co_return std::unexpected("unsupported URL scheme " + std::string(url.scheme()) + " in redirect target " + shown);
    }
    if (url.hostname().empty()) co_return std::unexpected("refusing to fetch " + shown + ": no host");
    // The checks here use one parser's reading and the connection uses another's. If they
    // disagreed on the host, the address checked would not be the address contacted.
    auto client_reading = net::Url::parse(href);
    if (!client_reading || !guard_same_reading(url, *client_reading)) {
      co_return std::unexpected("refusing to fetch " + shown + ": the address reads differently to the HTTP client");
    }
    if (url.host_is_ip()) {
      // Refused before any client is made; the resolver checks the client's own reading again.
      auto literal = guard_literal(url.hostname());
      if (!literal) co_return std::unexpected("refusing to fetch " + shown + ": unreadable host address");
      if (auto label = ip_range_label(*literal, policy.allow_loopback)) {
        co_return std::unexpected("refusing to fetch " + shown + ": the host address " + literal->to_string() +
                                  " is non-public (" + *label + ")");
      }
    }

    // Copied afresh for each hop; the fields set below override whatever the hook's base options
    // held. The timeout is also given anew to each hop's client, so a chain of redirects does not
    // share one allowance.
    net::ClientOptions options = hooks.base;
    options.user_agent = user_agent;
    options.total_timeout = timeout;
    // Redirects are followed by this loop, where each target gets the scheme, reading and address
    // checks again.
    options.redirects = net::RedirectPolicy{};
    // No connection outlives its hop: the pinned addresses of one hop never serve another.
    options.max_idle_per_host = 0;
    options.max_idle_total = 0;
    auto client = net::HttpClient::create(executor, std::move(options));
    if (!client) co_return std::unexpected("could not build HTTP client: " + client.error().text());

    auto state = std::make_shared<GuardHopState>();
    net::SendOptions send_options;
    send_options.resolver = guard_resolver(url, policy, hooks, state);
    net::ClientRequest request("GET", href, headers);
    auto response = co_await client->send(std::move(request), std::move(send_options));
    if (!response) {
      // The guard's own text comes first; the general message is for failures the resolver did not
      // cause.
      if (state->refusal) co_return std::unexpected(*state->refusal);
      co_return std::unexpected("fetch failed for " + shown + ": " + response.error().text());
    }
    auto location = response->headers.get("Location");
    // A 3xx without a readable Location, such as a 304, is returned to the caller as the final
    // response and is not an error.
    if (response->status < 300 || response->status > 399 || !location || !guard_visible_ascii(*location)) {
      co_return std::move(*response);
    }
    // The current URL serves as the base, so a relative target such as /login stays on the same
    // host. The new URL then goes through every check at the top of the loop.
    auto next = net::WebUrl::parse(*location, &url);
    if (!next) co_return std::unexpected("invalid redirect target from " + shown + ": " + next.error());
    url = std::move(*next);
  }
}

// Splits the failure in two, so that callers can word an oversized body differently from a broken
// read. The response is taken by reference and must live until the read ends.
boost::asio::awaitable<std::expected<std::string, BodyReadError>> read_body_capped(net::ClientResponse& response,
                                                                                  std::size_t limit) {
  auto body = co_await response.body.read_all(limit);
  if (body) co_return std::move(*body);
  if (body.error().kind == net::ClientErrorKind::too_large) co_return std::unexpected(BodyTooLarge{});
  co_return std::unexpected(BodyReadFailed{body.error().text()});
}

}  // namespace corvanel::tools::web
