#include "net/url.h"

#include "support/node_peer.h"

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

TEST(Url, KeepsEscapesThatCarryMeaning) {
  // An escaped "/" stays inside its segment and an escaped "&", "=" or "+" inside its query
  // value: decoding them would request another resource.
  auto url = Url::parse("HTTP://H.Example/works/doi:10.1000%2Fabc/./x/../y?q=cell+%26+tissue%3Dx%2By&z=%41");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->text(), "http://h.example/works/doi:10.1000%2Fabc/y?q=cell+%26+tissue%3Dx%2By&z=%41");
  EXPECT_EQ(url->target(), "/works/doi:10.1000%2Fabc/y?q=cell+%26+tissue%3Dx%2By&z=%41");
  auto resolved = url->resolve("../a%2Fb?k=%26");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->text(), "http://h.example/works/a%2Fb?k=%26");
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

// A URL without an authority keeps its path apart from one: removing dot segments once turned
// "x:.//h/p" into "x://h/p", which reads back with the host "h", so an absolute reference did not
// resolve to itself. Node's URL is the reference for these texts.
TEST(Url, APathWithoutAuthorityNeverReadsAsOne) {
  struct Case {
    std::optional<std::string> base;
    std::string reference;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "gphilllDDDx:.///tDDillDtDp://e", "gphillldddx:.///tDDillDtDp://e"},
      {"h:", "gphilllDDDx:.///tDDillDtDp://e", "gphillldddx:.///tDDillDtDp://e"},
      {std::nullopt, "x:a/../b?Q#F", "x:a/../b?Q#F"},
      {std::nullopt, "x:/a/..//b", "x:/.//b"},
      {std::nullopt, "x:/.//b", "x:/.//b"},
      {"x:/a/b", "..//c", "x:/.//c"},
      {"https://example.com/a", "x:.//h/p", "x:.//h/p"},
  };
  Json peer_cases = Json::array();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto url = Url::parse(c.base.value_or(c.reference));
    ASSERT_TRUE(url) << url.error().message;
    if (c.base) url = url->resolve(c.reference);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->host(), "");
    auto again = Url::parse(url->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text(), c.text);
    EXPECT_EQ(again->host(), "");
    peer_cases.push_back(Json{{"base", c.base ? Json(*c.base) : Json()}, {"reference", c.reference}});
  }
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("npm peers not installed (scripts/deps)");
  std::string failure;
  auto peer = corvanel::testing::run_node_peer("url_peer.mjs", Json{{"cases", peer_cases}}, &failure);
  ASSERT_TRUE(peer) << failure;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*peer)["hrefs"][i], cases[i].text) << cases[i].reference;
}

}  // namespace
}  // namespace corvanel::net
