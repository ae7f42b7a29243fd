#pragma once
// The OpenStax reader: book tables of contents and module text for the teaching agent's
// tools. Its operations come with the OpenStax tools; until then a host may already hand
// one to the core (CoreConfig::openstax_reader), which keeps it for them.
#include <memory>

namespace corvanel::tools::openstax {

class OpenStaxReader {
 public:
  virtual ~OpenStaxReader() = default;
};

using OpenStaxReaderPtr = std::shared_ptr<OpenStaxReader>;

}  // namespace corvanel::tools::openstax
