#pragma once
// A chat record parsed from the JSON text of its messages (id "c"), for tests of the code that
// reads transcripts. A text that does not parse fails the test and gives an empty record.

#include "store/session/record_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace corvanel::testing {

inline store::session::SessionRecord session_from_messages(const std::string& messages_json) {
  auto record = store::session::parse_session_record(R"({"id":"c","messages":)" + messages_json + "}");
  EXPECT_TRUE(record) << record.error().text();
  return record ? std::move(*record) : store::session::SessionRecord{};
}

}  // namespace corvanel::testing
