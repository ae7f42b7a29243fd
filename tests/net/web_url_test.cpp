/*
 * Checks WebUrl in two ways: against answers written out by hand, and against the whatwg_peer.mjs
 * Node script, which gets the same inputs. The hand-written tests also cover building an address
 * by appending path segments and setting query pairs, and they parse results again to show that
 * serialising is stable. For the peer comparison, the shared case table is sent as one JSON
 * document, each case is parsed here too, and both sides are compared as JSON objects by position
 * in the table.
 */
#include "net/web_url.h"

#include "base/json.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanel::net {
namespace {

// An absent base and an empty one are different cases: without a base the input has to stand
// alone, while an empty string would itself be parsed as a base and fail the case.
struct WebCase {
  std::string input;
  std::optional<std::string> base{};
};

// Inputs where a browser's reading differs from a plain RFC 3986 reading, or where parsers
// commonly slip: host number forms, IPv6 compression, IDNA, percent-encode sets, dot segments,
// opaque paths, file URLs, credentials, ports, relative references.
const std::vector<WebCase>& web_cases() {
  // Built once and returned by reference, so the pass that sends the cases and the pass that
  // compares them see the same order. Where a hex escape is followed by a letter that is also a
  // hex digit, as in the soft hyphen before b, the literal is split in two; otherwise the escape
  // would swallow that letter.
  static const std::vector<WebCase> cases = {
      {"http://2130706433/"}, {"http://0x7f.1/"}, {"http://0177.0.0.1/"}, {"http://127.1/"},
      {"http://0x7F000001/"}, {"http://0.0.0.0/"}, {"http://127.0.0.1./"}, {"http://1.2.3.4.5/"},
      {"http://256.0.0.1/"}, {"http://4294967295/"}, {"http://4294967296/"}, {"http://0x100000000/"},
      {"http://09.1/"}, {"http://1.2.3.09/"}, {"http://0x/"}, {"http://00/"}, {"http://1.2.3.4x/"},
      {"http://foo.09/"}, {"http://foo.0x4/"}, {"http://1.2.3.4.5x/"}, {"http://example.1/"},
      {"http://[::1]/"}, {"http://[::ffff:10.0.0.1]/"}, {"http://[0:0:0:0:0:0:0:1]:8080/x"},
      {"http://[2002:c0a8:0101::1]/"}, {"http://[2001:0:4136:e378:8000:63bf:3fff:fdd2]/"},
      {"http://[64:ff9b::7f00:1]/"}, {"http://[1:0:0:2:0:0:0:3]/"}, {"http://[1:0::]/"},
      {"http://[::1.2.3.4]/"}, {"http://[::1.2.3.04]/"}, {"http://[::1.2.3]/"}, {"http://[1::2::3]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/"}, {"http://[::1/"}, {"http://[::1]x/"}, {"http://[g::1]/"},
      {"http://[FE80::A%25eth0]/"}, {"http://[::127.0.0.1]/"}, {"http://[0::0:0]/"},
      {"HTTP://EXAMPLE.COM:80/"}, {"https://example.com:443/a"}, {"https://example.com:0443/a"},
      {"http://example.com:65535/"}, {"http://example.com:65536/"}, {"http://example.com:8x/"},
      {"http://example.com:/"}, {"ftp://h:21/"}, {"ws://h:80/"}, {"wss://h:443/"}, {"foo://h:80/"},
      {"http://example.com/a/./b/../c"}, {"http://example.com/a/%2e/b/%2E%2e/c"}, {"http://h/a/.."},
      {"http://h/a/..?q"}, {"http://h/../../x"}, {"http://h/a b<c>\"d`{e}^f|g"}, {"http://h/%zz%41"},
      {"http://h/?a b'c\"d<e>f`g{h}"}, {"foo://h/?a b'c"}, {"http://h/#a b<c>`d\"e"}, {"http://h/é?é#é"},
      {"http://h\\a\\b"}, {"foo://h\\a\\b"}, {"http:\\\\h\\a"}, {"http:h/a"}, {"http:/h/a"},
      {"http:///h/a"}, {"http://"}, {"http://user:pa:ss@h/"}, {"http://us er:p@ss@h/"},
      {"http://@h/"}, {"http://:@h/"}, {"http://a@b@h/"}, {"http://user@/"}, {"http://h@:80/"},
      {"https://Bücher.example/"}, {"https://xn--bcher-kva.example/"}, {"https://xn--bcher-kva.EXAMPLE/"},
      {"https://xn--a.example/"}, {"https://xn--/"}, {"https://faß.de/"}, {"https://ＥＸＡＭＰＬＥ.com/"},
      {"https://例え.テスト/"}, {"https://exa%6Dple.com/"}, {"https://exa%mple.com/"}, {"https://a b/"},
      {"https://a<b/"}, {"https://a^b/"}, {"https://a|b/"}, {"https://%00/"}, {"https://a\xC2\xAD" "b/"},
      {"https://\xC2\xAD/"}, {"https://a..b/"}, {"https://-a-.b/"}, {"https://ab--cd.ef/"},
      {"https://\xD7\x90\x31/"}, {"https://a\xE2\x80\x8D/"}, {"https://\xE2\x98\x83.net/"},
      {"https://a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.0.1.2.3.4.5.6.7.8.9/"},
      {"mailto:someone@example.com"}, {"mailto:a b?x#y"}, {"javascript:alert(1) "}, {"data:text/plain,a b ?c"},
      {"urn:isbn:0451450523"}, {"foo:/a/../b"}, {"foo:/.//b"}, {"foo://"}, {"foo://h"}, {"foo://h:x/"},
      {"foo://a b/"}, {"foo://a%zz/"}, {"foo://ü/"}, {"foo://[::1]/"}, {"foo:"}, {"sc://\xC3\xB1.test/"},
      {"file:///C:/a/../../b"}, {"file://localhost/etc/x"}, {"file://HOST/x"}, {"file:C|/x"}, {"file:/x"},
      {"file:///x?q#f"}, {"file://h:80/"}, {"  http://h/ \t\n"}, {"ht\ttp://h/\n"}, {"\x01http://h/\x7f"},
      {"http://h/\x7f"}, {"1http://h/"}, {"", std::nullopt}, {"//h/x"},
      {"/x", "http://h/a/b"}, {"x", "http://h/a/b"}, {"../x", "http://h/a/b/c"}, {"?q", "http://h/a?p#f"},
      {"#g", "http://h/a?p#f"}, {"", "http://h/a?p#f"}, {"//other/x", "https://h/a"}, {"\\\\o\\x", "https://h/a"},
      {"http:x", "http://h/a/b"}, {"https:x", "http://h/a/b"}, {"#f", "mailto:a@b"}, {"x", "mailto:a@b"},
      {"x", "file:///C:/a/b"}, {"/x", "file:///C:/a/b"}, {"..", "file:///C:/"}, {"C|/x", "file:///a"},
      {"?x", "file://h/a"}, {".", "http://h/a/b/"}, {"./..", "http://h/a/b/"}, {"g;x=1/../y", "http://h/b/c/d;p?q"},
      {"//[::1]:99", "http://h/"}, {"foo", "foo:/a/b"}, {"//x", "foo:/a"}, {"a:b", "http://h/"},
      {"http://1.2.3.4:80/", "http://h/"}, {"   ", "http://h/a"}, {"x", "sc://h/a"},
  };
  return cases;
}

// The key names are part of the comparison with the peer: whole objects are compared, so a key
// renamed or added on one side alone makes each successfully parsed case differ.
Json web_result_json(const WebUrl& url) {
  return Json{{"href", url.href()},       {"hostname", std::string(url.hostname())},
              {"port", std::string(url.port())}, {"pathname", std::string(url.pathname())},
              {"search", std::string(url.search())}, {"hash", std::string(url.hash())}};
}

// Folds both kinds of failure, an unusable base and an unusable input, into nullopt and drops the
// error text, since the comparison only asks whether parsing failed.
std::optional<WebUrl> parse_case(const WebCase& c) {
  if (!c.base) {
    auto url = WebUrl::parse(c.input);
    return url ? std::optional(*url) : std::nullopt;
  }
  auto base = WebUrl::parse(*c.base);
  if (!base) return std::nullopt;
  // The base goes in by pointer, so it stays in a local that outlives the call.
  auto url = WebUrl::parse(c.input, &*base);
  return url ? std::optional(*url) : std::nullopt;
}

TEST(WebUrl, ReadsAddressesAsBrowsersDo) {
  struct Expect {
    std::string input;
    std::string href;  // empty: fails
  };
  const std::vector<Expect> table = {
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://[::ffff:10.0.0.1]/", "http://[::ffff:a00:1]/"},
      {"http://[0:0:1:0:0:0:0:1]/", "http://[0:0:1::1]/"},
      {"HTTP://Example.COM:80/a/./b/../c", "http://example.com/a/c"},
      {"https://Bücher.example/a b?x y#z w", "https://xn--bcher-kva.example/a%20b?x%20y#z%20w"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"http://h/é", "http://h/%C3%A9"},
      {"http://h/\xFF\xE9?\xC3#\xF0\x9F", "http://h/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},
      {"http://4294967296/", ""},
      {"http://1.2.3.09/", ""},
      {"http://exa mple/", ""},
      {"http://example.com:65536/", ""},
      {"no scheme", ""},
  };
  for (const auto& e : table) {
    auto url = WebUrl::parse(e.input);
    if (e.href.empty()) {
      EXPECT_FALSE(url) << e.input;
      // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
      if (!url) {
        EXPECT_FALSE(url.error().empty());
      }
    } else {
      // ASSERT_TRUE leaves the whole test on failure, because the lines below dereference the
      // result.
      ASSERT_TRUE(url) << e.input << ": " << url.error();
      EXPECT_EQ(url->href(), e.href) << e.input;
      // What it serialises to reads back as itself.
      auto again = WebUrl::parse(url->href());
      ASSERT_TRUE(again) << url->href();
      EXPECT_EQ(again->href(), url->href());
    }
  }
  // The host counts as an IP address even though it was written in hexadecimal shorthand.
  auto ip = WebUrl::parse("http://0x7f.1:8080/");
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->host_is_ip());
  EXPECT_EQ(ip->port_number(), 8080);
  EXPECT_TRUE(ip->is_special());
  // No slash follows the scheme's colon, so the path is opaque: one string rather than a list of
  // segments.
  auto opaque = WebUrl::parse("mailto:a@b");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->is_special());
}

TEST(WebUrl, BuildsPathSegmentsAndFormQueries) {
  // Parsing gives this address the path "/", whose one segment is empty. The first append fills
  // that segment, which is why the result has /works and not //works.
  auto url = WebUrl::parse("https://api.example.org");
  ASSERT_TRUE(url);
  url->append_path_segment("works");
  // The slash, question mark, hash, percent sign and backslash are all escaped, so none can end
  // the segment or pass for an existing escape; the colon stays as it is.
  url->append_path_segment("doi:10.1000/a b?c#d%e\\f");
  // A dot segment leaves the path as it was: it is neither added nor does it remove the segment
  // before it.
  url->append_path_segment("..");
  // Queries use form encoding, unlike paths: a space becomes +, so a real plus must become %2B,
  // and ~ and ' are escaped while * is not.
  std::vector<std::pair<std::string, std::string>> pairs = {{"search", "a b&c=d+é"}, {"select", "id,doi!~*'()"}};
  url->set_query_pairs(pairs);
  EXPECT_EQ(url->href(),
            "https://api.example.org/works/doi:10.1000%2Fa%20b%3Fc%23d%25e%5Cf"
            "?search=a+b%26c%3Dd%2B%C3%A9&select=id%2Cdoi%21%7E*%27%28%29");
  // The built address reads back unchanged: each segment stayed one segment.
  auto again = WebUrl::parse(url->href());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->href(), url->href());
  auto trailing = WebUrl::parse("https://h/a/");
  ASSERT_TRUE(trailing);
  trailing->append_path_segment("b");
  EXPECT_EQ(trailing->href(), "https://h/a/b");
  // An empty list must not leave a bare question mark at the end.
  trailing->set_query_pairs({});
  EXPECT_EQ(trailing->href(), "https://h/a/b");
  // Here a space becomes %20, not the + of form queries, and é is escaped as its two UTF-8 bytes.
  EXPECT_EQ(net::percent_encode_component("a b/c?é"), "a%20b%2Fc%3F%C3%A9");
}

TEST(WebUrl, AgreesWithWhatwgUrl) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("npm peers not installed (scripts/deps)");
  Json cases = Json::array();
  // A missing base is sent as a default Json value, which keeps it apart from an empty string.
  for (const auto& c : web_cases()) cases.push_back(Json{{"input", c.input}, {"base", c.base ? Json(*c.base) : Json()}});
  std::string failure;
  // One run of the peer answers the whole table, so Node is not started for each case.
  auto peer = corvanel::testing::run_node_peer("whatwg_peer.mjs", Json{{"cases", cases}}, &failure);
  ASSERT_TRUE(peer) << failure;
  const auto& results = (*peer)["results"];
  // Results carry no input of their own here and are matched by index, so the peer must answer in
  // the order sent.
  for (std::size_t i = 0; i < web_cases().size(); ++i) {
    const auto& c = web_cases()[i];
    auto ours = parse_case(c);
    // A failed parse becomes a default Json value, so agreeing that an input is invalid also
    // counts as a match.
    Json mine = ours ? web_result_json(*ours) : Json();
    // EXPECT rather than ASSERT lets one run list every disagreement.
    EXPECT_EQ(mine, results[i]) << "input: " << c.input << " base: " << c.base.value_or("(none)");
  }
}

}  // namespace
}  // namespace corvanel::net
