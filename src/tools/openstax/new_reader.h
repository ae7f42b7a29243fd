#pragma once
// The reader the core makes at start: GitHub's API and raw-file host, the OpenStax site and the
// product's mirror (or the bases given, which tests point at a local fake), GITHUB_TOKEN when it
// is set and not empty, a client with the reader's User-Agent and a 20-second limit per request.
#include "tools/openstax/reader.h"

#include <boost/asio/any_io_executor.hpp>

#include <optional>

namespace corvanel::tools::openstax {

OpenStaxReaderPtr new_openstax_reader(boost::asio::any_io_executor executor,
                                      std::optional<OpenStaxBases> bases = std::nullopt);

// The bases of a test run, "API RAW SITE MIRROR" separated by white space (a mirror of "-":
// none); none for any other form.
std::optional<OpenStaxBases> parse_openstax_test_bases(std::string_view text);

}  // namespace corvanel::tools::openstax
