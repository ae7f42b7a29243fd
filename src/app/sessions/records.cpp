/*
 * Builds the starting values for sessions: a plain text block, a new record, and the model
 * settings a new chat copies from the strong slot.
 */
#include "app/sessions/records.h"

#include "store/session/record_json.h"

namespace corvanel::app {

store::session::TextBlock text_block_from_string(std::string text) {
  store::session::TextBlock block;
  block.text = std::move(text);
  return block;
}

store::session::SessionRecord new_session_record(std::string_view id, std::string_view title,
                                                 std::string_view timestamp) {
  // The title is copied here because the other function takes it by value and moves it into the
  // record.
  return new_review_session_record(id, std::string(title), timestamp);
}

store::session::SessionRecord new_review_session_record(std::string_view id, std::string title,
                                                        std::string_view timestamp) {
  store::session::SessionRecord record;
  record.id = std::string(id);
  record.title = std::move(title);
  // Both times start from the same text, so a new record has equal creation and update times.
  record.created_at = std::string(timestamp);
  record.updated_at = std::string(timestamp);
  return record;
}

std::optional<store::session::SessionModelSettings> new_chat_model_settings(
    const store::settings::SettingsView& settings) {
  // The slot may be absent or hold something other than an object; neither reaches the reader.
  if (!settings.strong_slot || !settings.strong_slot->is_object()) return std::nullopt;
  auto read = store::session::session_model_settings_from_json_value(*settings.strong_slot);
  // A level or extra members without a model are not copied: the chat would name no model.
  if (!read || !read->model) return std::nullopt;
  return std::move(*read);
}

}  // namespace corvanel::app
