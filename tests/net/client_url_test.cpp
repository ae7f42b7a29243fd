#include "net/url.h"

#include <gtest/gtest.h>

namespace corvanel::net {
namespace {

struct ParseCase {
  std::string input;
  std::string text;
  std::string host;
  std::uint16_t port;
  std::string target;
  std::string host_header;
  std::string origin;
};

TEST(Url, ParsesAndNormalisesWhatARequestIsMadeOf) {
  const ParseCase cases[] = {
      {"HTTP://Example.COM:80/a/../b?x=1#frag", "http://example.com:80/b?x=1#frag", "example.com", 80, "/b?x=1",
       "example.com", "http://example.com"},
      {"https://api.example.com", "https://api.example.com", "api.example.com", 443, "/", "api.example.com",
       "https://api.example.com"},
      {"https://[::1]:8443/v1/chat?stream=true", "https://[::1]:8443/v1/chat?stream=true", "::1", 8443,
       "/v1/chat?stream=true", "[::1]:8443", "https://[::1]:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1", 8080, "/", "127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://user:secret@host.test/p", "http://user:secret@host.test/p", "host.test", 80, "/p", "host.test",
       "http://host.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->target(), c.target);
    EXPECT_EQ(url->host_header(), c.host_header);
    EXPECT_EQ(url->origin(), c.origin);
  }
  EXPECT_TRUE(Url::parse("http://10.0.0.1/")->host_is_ip());
  EXPECT_FALSE(Url::parse("http://ten.test/")->host_is_ip());
}

TEST(Url, LoopbackIsDecidedOnTheParsedHost) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1/", true},         {"http://127.255.0.9:81/", true},  {"http://[::1]/", true},
      {"http://[::ffff:127.0.0.2]/", true}, {"http://localhost/", true},       {"http://LocalHost./", true},
      {"http://127.example.org/", false},  {"http://127-0-0-1.example/", false}, {"http://localhost.test/", false},
      {"http://sub.localhost/", false},    {"http://128.0.0.1/", false},      {"http://[::2]/", false},
      {"http://[::ffff:10.0.0.1]/", false}, {"http://10.0.0.1/", false},
  };
  for (const auto& [text, loopback] : cases) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->host_is_loopback(), loopback) << text;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUsableUrl) {
  // The last four once read as another host or port with a path not starting with '/'
  // ("http://1.2.3.4x/" as host 1.2.3.4 and path "x/").
  for (const char* input : {"", "not a url", "/relative/path", "http://host:99999/", "http://ho%20st/", "http://[v1.x]/",
                            "http://example.com:80x/", "http://1.2.3.4x/", "http://[::1]:80x/", "http://1.2.3.4:x"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(Url::parse(input));
  }
}

TEST(Url, ResolvesRedirectReferences) {
  auto base = Url::parse("https://example.com/a/b?q=1#top");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::string> cases[] = {
      {"/next", "https://example.com/next"},
      {"c", "https://example.com/a/c"},
      {"../c?x=2", "https://example.com/c?x=2"},
      {"", "https://example.com/a/b?q=1"},
      {"//other.test/x", "https://other.test/x"},
      {"http://Other.Test:8080/y", "http://other.test:8080/y"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    auto resolved = base->resolve(reference);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->text(), expected);
  }
  EXPECT_FALSE(base->resolve("http://bad host/"));
}

}  // namespace
}  // namespace corvanel::net
