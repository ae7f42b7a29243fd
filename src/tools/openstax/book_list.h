#pragma once
// One book of the cached OpenStax book list, as the subject inference and the subjects route
// hand it around.
#include <string>

namespace corvanel::tools::openstax {

struct BookEntry {
  std::string id;
  std::string title;

  bool operator==(const BookEntry&) const = default;
};

}  // namespace corvanel::tools::openstax
