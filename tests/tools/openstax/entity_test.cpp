#include "tools/openstax/entity.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvanel::tools::openstax {
namespace {

TEST(DecodeEntities, TableOfReferences) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"plain text", "plain text"},
      {"a &lt; b &gt; c", "a < b > c"},
      {"&amp;&quot;&apos;", "&\"'"},
      {"x&nbsp;y", "x\xC2\xA0y"},  // the no-break space, not an ASCII space
      {"salt & pepper", "salt & pepper"},
      {"salt &pepper", "salt &pepper"},  // no ";" at all
      {"a & b; c", "a & b; c"},          // the body holds a space
      {"&mdash;", " "},
      {"&x;", " "},
      {"&AMP;", " "},  // names are case-sensitive
      {"&;", "&;"},    // an empty body
      {"&lt-x;", "&lt-x;"},
      {"&#65;&#x41;&#X41;", "AAA"},
      {"&#+65;&#x+41;", "AA"},
      {"&#-65;", "&#-65;"},
      {"&#;&#x;&#+;", "&#;&#x;&#+;"},
      {"&#6a;", "&#6a;"},
      {"&#xG1;", "&#xG1;"},
      {"&#55296;", " "},    // a surrogate
      {"&#1114112;", " "},  // one above U+10FFFF
      {"&#xD7FF;&#xE000;", "\xED\x9F\xBF\xEE\x80\x80"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#4294967295;", " "},
      {"&#4294967296;", "&#4294967296;"},  // too large for 32 bits
      {"&#x100000000;", "&#x100000000;"},
      {std::string("&#0;"), std::string(1, '\0')},
      {"&&amp;", "&&"},
      {"&amp;lt;", "&lt;"},  // decoded once only
      {"&#38;#38;", "&#38;"},
      {"&" + std::string(33, 'a') + ";", " "},
      {"&" + std::string(34, 'a') + ";", "&" + std::string(34, 'a') + ";"},
      {"&#0000000000000000000000000000065;", "A"},  // 33 bytes of body, leading zeros
      {"end &", "end &"},
      {"&lt", "&lt"},
      {"caf\xC3\xA9&eacute;", "caf\xC3\xA9 "},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(decode_entities(input), expected) << input;
  }
}

TEST(DecodeEntities, ManyAmpersandsWithoutSemicolonStayLiteral) {
  // The ";" is looked for only within the longest body, so this stays fast and literal.
  const std::string text = std::string(200000, '&') + ";";
  const auto decoded = decode_entities(text);
  EXPECT_EQ(decoded, text);
}

TEST(DecodeEntities, AppendsAfterExistingText) {
  std::string out = "x=";
  append_decoded_entities("&lt;1&gt;", out);
  EXPECT_EQ(out, "x=<1>");
}

}  // namespace
}  // namespace corvanel::tools::openstax
