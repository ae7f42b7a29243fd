#pragma once
// One book of the cached OpenStax book list, as the subject inference and the subjects route
// hand it around, and the list's JSON form.
#include "base/json.h"

#include <string>
#include <utility>
#include <vector>

namespace corvanel::tools::openstax {

struct BookEntry {
  std::string id;
  std::string title;

  bool operator==(const BookEntry&) const = default;
};

// [{"id", "title"}, ...] in the list's order: the subjects route's "books" and the cache
// file's "books" array.
inline Json book_entry_json(const std::vector<BookEntry>& books) {
  Json rows = Json::array();
  for (const BookEntry& book : books) {
    Json row = Json::object();
    row["id"] = book.id;
    row["title"] = book.title;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvanel::tools::openstax
