#pragma once
// The OpenStax reader's bases as the server's test build reads them from
// CORVANEL_TEST_OPENSTAX_BASES: "API RAW SITE MIRROR", white space between them, a mirror of
// "-" for none. Anything else reads as nothing.
#include "base/unicode.h"
#include "tools/openstax/reader.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::testing {

inline std::optional<tools::openstax::OpenStaxBases> parse_openstax_test_bases(std::string_view text) {
  const auto words = base::split_white_space(text);
  if (words.size() != 4) return std::nullopt;
  tools::openstax::OpenStaxBases bases{std::string(words[0]), std::string(words[1]), std::string(words[2]), std::nullopt};
  if (words[3] != "-") bases.mirror_base = std::string(words[3]);
  return bases;
}

}  // namespace corvanel::testing
