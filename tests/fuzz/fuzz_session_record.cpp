// The chats file reader on any bytes. A record that reads must write a file that reads back to
// the same record (the same text again), and its API value must be buildable.
#include "fuzz/fuzz_check.h"
#include "store/session/record_json.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = store::session::parse_session_record(fuzz::as_text(data, size));
  if (!record) {
    FUZZ_REQUIRE(!record.error().cause_text().empty());
    return 0;
  }
  std::string text = store::session::encode_session_record(*record);
  auto back = store::session::parse_session_record(text);
  FUZZ_REQUIRE(back.has_value());
  FUZZ_REQUIRE(store::session::encode_session_record(*back) == text);
  // What the store writes (the text and a line feed) reads too.
  FUZZ_REQUIRE(store::session::parse_session_record(text + "\n").has_value());
  Json value = store::session::session_record_to_json_value(*record);
  FUZZ_REQUIRE(value.is_object());
  for (const auto& message : record->messages) {
    if (auto id = store::session::stored_message_id(message)) FUZZ_REQUIRE(store::session::find_message(*record, *id));
  }
  return 0;
}
