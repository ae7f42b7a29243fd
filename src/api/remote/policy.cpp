#include "api/remote/policy.h"

#include "base/unicode.h"
#include "platform/interfaces.h"

#include <algorithm>

namespace corvanel::api::remote {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::v4_mapped;

bool in_v4_range(const address_v4& address, std::uint32_t network, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address.to_uint() & mask) == network;
}

bool is_private_v4(const address_v4& a) {
  return in_v4_range(a, 0x0A000000, 8) ||   // 10.0.0.0/8
         in_v4_range(a, 0x64400000, 10) ||  // 100.64.0.0/10
         in_v4_range(a, 0x7F000000, 8) ||   // 127.0.0.0/8
         in_v4_range(a, 0xA9FE0000, 16) ||  // 169.254.0.0/16
         in_v4_range(a, 0xAC100000, 12) ||  // 172.16.0.0/12
         in_v4_range(a, 0xC0A80000, 16);    // 192.168.0.0/16
}

bool is_loopback(const IpAddress& a) {
  return a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127 : a.to_v6() == address_v6::loopback();
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// The interface a device should use to reach a wildcard listener.
std::string wildcard_url_host(const IpAddress& wildcard, const std::optional<std::vector<IpAddress>>& interfaces) {
  std::vector<IpAddress> candidates;
  for (const auto& a : interfaces.value_or(std::vector<IpAddress>{})) {
    if (wildcard.is_v6() || a.is_v4()) candidates.push_back(a);
  }
  auto pick = [&](auto rule) -> std::optional<IpAddress> {
    auto it = std::ranges::find_if(candidates, rule);
    if (it == candidates.end()) return std::nullopt;
    return *it;
  };
  auto chosen = pick([](const IpAddress& a) { return a.is_v4() && in_v4_range(a.to_v4(), 0x64400000, 10); });
  if (!chosen) chosen = pick([](const IpAddress& a) { return a.is_v4() && is_private_v4(a.to_v4()) && !is_loopback(a); });
  if (!chosen) chosen = pick([](const IpAddress& a) { return !is_loopback(a); });
  return chosen ? url_host(*chosen) : std::string("127.0.0.1");
}

}  // namespace

std::string url_host(const IpAddress& a) { return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(); }

bool is_private_address(const IpAddress& address) {
  if (address.is_v4()) return is_private_v4(address.to_v4());
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_private_v4(boost::asio::ip::make_address_v4(v4_mapped, v6));
  if (v6 == address_v6::loopback()) return true;
  auto bytes = v6.to_bytes();
  return (bytes[0] & 0xFE) == 0xFC ||                         // fc00::/7
         (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);     // fe80::/10
}

std::optional<std::vector<IpAddress>> list_interface_addresses() {
  auto texts = platform::interface_address_texts();
  if (!texts) return std::nullopt;
  std::vector<IpAddress> out;
  for (const auto& text : *texts) {
    if (auto address = parse_ip(text)) out.push_back(*address);
  }
  return out;
}

std::optional<std::vector<IpAddress>> expand_unspecified_address(const IpAddress& address,
                                                                const std::vector<IpAddress>& interfaces) {
  if (!address.is_unspecified()) return std::vector<IpAddress>{address};
  std::vector<IpAddress> out;
  for (const auto& a : interfaces) {
    if (address.is_v6() || a.is_v4()) out.push_back(a);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<bool, PlainHttpRefusal> first_public_address(const std::vector<SocketAddress>& addresses,
                                                           const std::optional<std::vector<IpAddress>>& interfaces,
                                                           bool tls) {
  bool private_only = !addresses.empty();
  std::optional<std::string> description;
  auto note = [&](std::string text) {
    if (!description) description = std::move(text);
    private_only = false;
  };
  for (const auto& socket : addresses) {
    IpAddress address = socket.address();
    std::optional<std::vector<IpAddress>> candidates;
    if (!address.is_unspecified()) {
      candidates = std::vector<IpAddress>{address};
    } else if (interfaces) {
      candidates = expand_unspecified_address(address, *interfaces);
    }
    if (!candidates) {
      note(address.to_string() + " (interfaces unknown)");
      continue;
    }
    auto public_one = std::ranges::find_if(*candidates, [](const IpAddress& a) { return !is_private_address(a); });
    if (public_one == candidates->end()) continue;
    note(address.is_unspecified() ? address.to_string() + " (interface " + public_one->to_string() + ")"
                                  : public_one->to_string());
  }
  if (tls || private_only) return private_only;
  return std::unexpected(PlainHttpRefusal{description.value_or("an unknown address")});
}

std::string normalize_listen_host(std::string_view host) {
  std::string_view text = base::trim(host);
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  return std::string(text);
}

std::string listener_url(std::string_view host, const SocketAddress& bound, bool tls,
                         const std::optional<std::vector<IpAddress>>& interfaces) {
  std::string normalized = normalize_listen_host(host);
  std::string host_part;
  if (!normalized.empty() && !parse_ip(normalized)) {
    host_part = normalized;
  } else if (!bound.address().is_unspecified()) {
    host_part = url_host(bound.address());
  } else {
    host_part = wildcard_url_host(bound.address(), interfaces);
  }
  return std::string(tls ? "https" : "http") + "://" + host_part + ":" + std::to_string(bound.port());
}

}  // namespace corvanel::api::remote
