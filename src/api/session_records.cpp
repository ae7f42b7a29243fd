#include "api/session_records.h"

namespace corvanel::api {

store::session::TextBlock text_block_from_string(std::string text) {
  store::session::TextBlock block;
  block.text = std::move(text);
  return block;
}

store::session::SessionRecord new_session_record(std::string_view id, std::string_view title,
                                                 std::string_view timestamp) {
  return new_review_session_record(id, std::string(title), timestamp);
}

store::session::SessionRecord new_review_session_record(std::string_view id, std::string title,
                                                        std::string_view timestamp) {
  store::session::SessionRecord record;
  record.id = std::string(id);
  record.title = std::move(title);
  record.created_at = std::string(timestamp);
  record.updated_at = std::string(timestamp);
  return record;
}

}  // namespace corvanel::api
