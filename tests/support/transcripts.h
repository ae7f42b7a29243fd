#pragma once
// Small session transcripts for tests, written as the stored JSON and read through the session
// codec, so a test sees exactly what a chats file would give.
//
//   auto record = session_with({
//       assistant("a1", {tool_call("c1", "quiz", {{"question", "?"}})}),
//       tool_result("r1", "c1", "quiz", {{"answer", 2}}),
//   });
#include "base/json.h"
#include "store/session/record.h"

#include <optional>
#include <string>
#include <vector>

namespace corvanel::testing {

// An assistant message; `stop_reason` empty leaves it out, `error` adds an errorMessage.
Json assistant(std::string id, std::vector<Json> blocks, std::string stop_reason = "toolUse", bool error = false);
Json text_block(std::string text);
Json tool_call(std::string id, std::string name, Json arguments = Json::object());
// A tool result; `details` null leaves them out.
Json tool_result(std::string id, std::string call_id, std::string tool_name, Json details = nullptr,
                 bool is_error = false);
Json user(std::string id, std::string text);
Json marker(std::string id, std::string custom_type);

// The id of every record session_with makes.
inline const std::string kChat = "chat_test";

// A session record with these messages (and `kind` when given), read through the codec.
store::session::SessionRecord session_with(std::vector<Json> messages, std::optional<std::string> kind = std::nullopt);

}  // namespace corvanel::testing
