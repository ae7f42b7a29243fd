#pragma once
// One book of the OpenStax book list, as subject inference and the subject routes hand it
// around: the record the data folder keeps (store/book_list.h), under the catalogue's name.
#include "store/book_list.h"

namespace corvanel::tools::openstax {

using store::book_entry_json;
using store::BookEntry;

}  // namespace corvanel::tools::openstax
