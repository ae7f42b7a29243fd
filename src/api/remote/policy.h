#pragma once
// Where the remote listener may serve plain HTTP, and the address it shows. Plain HTTP is
// allowed only when every address it would expose is private; a wildcard address (0.0.0.0,
// ::) exposes the machine's interfaces and is judged by them. Pure functions apart from
// list_interface_addresses.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::api::remote {

using IpAddress = boost::asio::ip::address;
using SocketAddress = boost::asio::ip::tcp::endpoint;

// IPv4 10/8, 100.64/10 (carrier-grade NAT, Tailscale), 127/8, 169.254/16, 172.16/12,
// 192.168/16; IPv6 ::1, fc00::/7, fe80::/10; IPv4-mapped IPv6 by the IPv4 rule.
// Everything else is public, the unspecified addresses included.
bool is_private_address(const IpAddress& address);

// The machine's interface addresses in system order, or nothing when they cannot be listed.
std::optional<std::vector<IpAddress>> list_interface_addresses();

// The addresses that binding `address` exposes: itself when specified; for 0.0.0.0 the IPv4
// interfaces, for :: every interface; nothing when that leaves none.
std::optional<std::vector<IpAddress>> expand_unspecified_address(const IpAddress& address,
                                                                const std::vector<IpAddress>& interfaces);

// Why plain HTTP is refused: the first public address, as "203.0.113.7",
// "0.0.0.0 (interface 203.0.113.7)", "0.0.0.0 (interfaces unknown)" or "an unknown address".
struct PlainHttpRefusal {
  std::string description;
};

// With TLS every list is allowed. Answers `private_only`: whether every exposed address was
// judged private (false for an empty list).
std::expected<bool, PlainHttpRefusal> first_public_address(const std::vector<SocketAddress>& addresses,
                                                           const std::optional<std::vector<IpAddress>>& interfaces,
                                                           bool tls);

// The address as it stands in a URL: IPv6 in brackets.
std::string url_host(const IpAddress& address);

// The host as given, trimmed of white space, without leading '[' and trailing ']'.
std::string normalize_listen_host(std::string_view host);

// The listener's base address: http(s)://host:port with the bound port. A host name stays as
// given; an address literal becomes the bound address; a wildcard picks the interface a
// device should use (100.64/10 first, then a private non-loopback IPv4, then any
// non-loopback address, else 127.0.0.1).
std::string listener_url(std::string_view host, const SocketAddress& bound, bool tls,
                         const std::optional<std::vector<IpAddress>>& interfaces);

}  // namespace corvanel::api::remote
