/*
 * Turns books into JSON rows in their given order; an empty list gives an empty array, not null.
 */
#include "tools/openstax/book_list.h"

namespace corvanel::tools::openstax {

Json book_entry_json(const std::vector<BookEntry>& books) {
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
