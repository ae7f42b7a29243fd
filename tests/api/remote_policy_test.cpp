/*
 * Pins down the address rules of the remote listener: which addresses count as private, when plain
 * HTTP may be bound, how a typed host is tidied and which URL is shown for a bound listener.
 * Interface lists are passed in as arguments, so nearly all cases are independent of the network
 * of the machine that runs them; the last test reads the real interfaces. Two parameterised tables
 * hold the address classes and the URLs, and small helpers turn their text into address values.
 */
#include "api/remote/policy.h"

#include <gtest/gtest.h>

namespace corvanel::api::remote {
namespace {

// make_address throws on malformed text, so a typo in a case fails its test and does not yield
// some other address.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }
SocketAddress at(const char* text, unsigned short port = 8700) { return {ip(text), port}; }
std::vector<IpAddress> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (auto t : texts) out.push_back(ip(t));
  return out;
}

struct AddressCase {
  const char* address;
  bool is_private;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case is printed as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.address; }

class PrivateAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PrivateAddresses, Classify) { EXPECT_EQ(is_private_address(ip(GetParam().address)), GetParam().is_private); }

INSTANTIATE_TEST_SUITE_P(
    Table, PrivateAddresses,
    ::testing::Values(
        // IPv4 private ranges and their edges
        AddressCase{"10.0.0.0", true}, AddressCase{"10.255.255.255", true}, AddressCase{"11.0.0.1", false},
        AddressCase{"9.255.255.255", false}, AddressCase{"100.64.0.1", true},
        AddressCase{"100.127.255.254", true}, AddressCase{"100.128.0.1", false},
        AddressCase{"100.63.255.255", false}, AddressCase{"127.0.0.1", true}, AddressCase{"127.255.0.9", true},
        AddressCase{"169.254.1.1", true}, AddressCase{"169.253.1.1", false}, AddressCase{"172.16.0.1", true},
        AddressCase{"172.31.255.255", true}, AddressCase{"172.32.0.1", false}, AddressCase{"172.15.255.255", false},
        AddressCase{"192.168.0.1", true}, AddressCase{"192.169.0.1", false}, AddressCase{"203.0.113.9", false},
        AddressCase{"8.8.8.8", false}, AddressCase{"0.0.0.0", false}, AddressCase{"224.0.0.1", false},
        AddressCase{"255.255.255.255", false},
        // IPv6
        AddressCase{"::1", true}, AddressCase{"::", false}, AddressCase{"fc00::1", true}, AddressCase{"fd12::1", true},
        AddressCase{"fe80::1", true}, AddressCase{"febf::1", true}, AddressCase{"fec0::1", false},
        AddressCase{"2001:db8::1", false}, AddressCase{"ff02::1", false},
        // IPv4-mapped by the IPv4 rule; IPv4-compatible forms are public
        AddressCase{"::ffff:192.168.1.2", true}, AddressCase{"::ffff:127.0.0.1", true},
        AddressCase{"::ffff:100.64.0.1", true}, AddressCase{"::ffff:203.0.113.9", false},
        AddressCase{"::192.168.1.2", false}, AddressCase{"::127.0.0.1", false}));

TEST(BindPolicy, ExpandsWildcardsByFamily) {
  auto interfaces = ips({"127.0.0.1", "::1", "192.168.1.20", "fe80::2"});
  // A concrete address comes back as it is, even when no interface carries it.
  EXPECT_EQ(expand_unspecified_address(ip("10.0.0.1"), interfaces), ips({"10.0.0.1"}));
  EXPECT_EQ(expand_unspecified_address(ip("0.0.0.0"), interfaces), ips({"127.0.0.1", "192.168.1.20"}));
  EXPECT_EQ(expand_unspecified_address(ip("::"), interfaces), interfaces);
  // With no interface of a fitting family the result is empty as an optional, not a list of length
  // zero.
  EXPECT_FALSE(expand_unspecified_address(ip("0.0.0.0"), ips({"::1"})));
  EXPECT_FALSE(expand_unspecified_address(ip("::"), {}));
}

TEST(BindPolicy, PlainHttpOnlyOnPrivateAddresses) {
  auto private_machine = ips({"127.0.0.1", "192.168.1.20"});
  auto public_machine = ips({"127.0.0.1", "203.0.113.7"});

  // The last argument says whether TLS is on. A result of true means that each address is private,
  // false means that TLS allows the bind without that being so, and an error describes the address
  // that rules out plain HTTP.
  EXPECT_EQ(first_public_address({at("0.0.0.0")}, private_machine, false), true);
  EXPECT_EQ(first_public_address({at("::1"), at("127.0.0.1")}, std::nullopt, false), true);
  EXPECT_EQ(first_public_address({at("0.0.0.0")}, public_machine, false).error().description,
            "0.0.0.0 (interface 203.0.113.7)");
  EXPECT_EQ(first_public_address({at("0.0.0.0")}, public_machine, true), false);
  EXPECT_EQ(first_public_address({at("::")}, public_machine, false).error().description, ":: (interface 203.0.113.7)");
  // Unknown interfaces count as public, since nothing shows that they are private.
  EXPECT_EQ(first_public_address({at("0.0.0.0")}, std::nullopt, false).error().description,
            "0.0.0.0 (interfaces unknown)");
  EXPECT_EQ(first_public_address({at("0.0.0.0")}, ips({"::1"}), false).error().description,
            "0.0.0.0 (interfaces unknown)");
  EXPECT_EQ(first_public_address({at("0.0.0.0")}, std::nullopt, true), false);
  EXPECT_EQ(first_public_address({at("192.168.1.2"), at("203.0.113.9"), at("198.51.100.1")}, std::nullopt, false)
                .error()
                .description,
            "203.0.113.9");
  EXPECT_EQ(first_public_address({at("2001:db8::1")}, std::nullopt, false).error().description, "2001:db8::1");
  // With no address at all nothing is proved private, so plain HTTP is an error here too.
  EXPECT_EQ(first_public_address({}, std::nullopt, true), false);
  EXPECT_EQ(first_public_address({}, std::nullopt, false).error().description, "an unknown address");
}

TEST(BindPolicy, NormalizesTheRequestedHost) {
  EXPECT_EQ(normalize_listen_host("  [::1]  "), "::1");
  EXPECT_EQ(normalize_listen_host("[[::1]]"), "::1");
  // Trimming also covers the no-break space, not just ASCII blanks.
  EXPECT_EQ(normalize_listen_host("\u00a0localhost\n"), "localhost");
  EXPECT_EQ(normalize_listen_host("   "), "");
}

// host is the text as typed and bound the address the listener got. Interfaces without a value
// mean that they could not be listed.
struct UrlCase {
  const char* host;
  const char* bound;
  unsigned short port;
  bool tls;
  std::optional<std::vector<const char*>> interfaces;
  const char* url;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.host << " -> " << c.url; }

class ListenerUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ListenerUrls, Build) {
  const auto& c = GetParam();
  std::optional<std::vector<IpAddress>> interfaces;
  if (c.interfaces) {
    // Creates the list before filling it, so that a known but empty list stays distinct from an
    // unknown one.
    interfaces.emplace();
    for (auto t : *c.interfaces) interfaces->push_back(ip(t));
  }
  EXPECT_EQ(listener_url(c.host, at(c.bound, c.port), c.tls, interfaces), c.url);
}

using Ifs = std::optional<std::vector<const char*>>;

INSTANTIATE_TEST_SUITE_P(
    Table, ListenerUrls,
    ::testing::Values(
        UrlCase{" [::1] ", "::1", 41234, false, Ifs(), "http://[::1]:41234"},
        UrlCase{"localhost", "127.0.0.1", 8700, false, Ifs(), "http://localhost:8700"},
        UrlCase{"myhost.example", "203.0.113.7", 443, true, Ifs(), "https://myhost.example:443"},
        UrlCase{"192.168.1.20", "192.168.1.20", 8700, false, Ifs(), "http://192.168.1.20:8700"},
        UrlCase{"0.0.0.0", "0.0.0.0", 8700, false, Ifs({{"127.0.0.1", "192.168.1.20"}}), "http://192.168.1.20:8700"},
        UrlCase{"0.0.0.0", "0.0.0.0", 8700, false, Ifs({{"127.0.0.1", "192.168.1.20", "100.101.102.103"}}),
                "http://100.101.102.103:8700"},
        UrlCase{"0.0.0.0", "0.0.0.0", 8700, true, Ifs({{"127.0.0.1", "203.0.113.7"}}), "https://203.0.113.7:8700"},
        UrlCase{"0.0.0.0", "0.0.0.0", 8700, false, Ifs({{"127.0.0.1", "fd00::5"}}), "http://127.0.0.1:8700"},
        UrlCase{"::", "::", 8700, false, Ifs({{"::1", "127.0.0.1", "fd00::5"}}), "http://[fd00::5]:8700"},
        UrlCase{"::", "::", 8700, false, Ifs({{"fd00::5", "10.1.2.3"}}), "http://10.1.2.3:8700"},
        UrlCase{"0.0.0.0", "0.0.0.0", 8700, false, Ifs(), "http://127.0.0.1:8700"},
        UrlCase{"", "0.0.0.0", 9000, false, Ifs({{"127.0.0.1"}}), "http://127.0.0.1:9000"}));

// Needs a machine with the usual IPv4 loopback interface.
TEST(BindPolicy, ListsThisMachinesInterfacesWithLoopback) {
  auto interfaces = list_interface_addresses();
  ASSERT_TRUE(interfaces);
  EXPECT_NE(std::ranges::find(*interfaces, ip("127.0.0.1")), interfaces->end());
}

}  // namespace
}  // namespace corvanel::api::remote
