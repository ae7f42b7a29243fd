#pragma once
// The OpenStax reader the core makes once at start: GitHub's API and raw-file host, the
// OpenStax site and the product's mirror (or the bases given, which tests point at a local
// fake), GITHUB_TOKEN when it is set, valid Unicode and not empty, and a tool client with the
// reader's User-Agent and 20 seconds per request. Never fails.
#include "tools/openstax/reader.h"

#include <boost/asio/any_io_executor.hpp>

#include <optional>

namespace corvanel::tools::http {

openstax::OpenStaxReaderPtr new_openstax_reader(boost::asio::any_io_executor executor,
                                                std::optional<openstax::OpenStaxBases> bases = std::nullopt);

}  // namespace corvanel::tools::http
