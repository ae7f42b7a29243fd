#pragma once
// A chat record parsed from the JSON text of its messages (id "c"), for tests of the code that
// reads transcripts. A text that does not parse fails the test and gives an empty record.

#include "store/session/record_json.h"
#include "store/session/transcript.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace corvanel::testing {

inline store::session::SessionRecord session_from_messages(const std::string& messages_json) {
  auto record = store::session::parse_session_record(R"({"id":"c","messages":)" + messages_json + "}");
  EXPECT_TRUE(record) << record.error().text();
  return record ? std::move(*record) : store::session::SessionRecord{};
}

// A reply the endpoint of `provider` and `model` refused for the context size, naming `window`
// and counting `prompt` tokens of a model stated at `stated`: a chat keeps it, through
// `answered_refusal_marker`, once its turn answered the refusal.
inline store::session::AssistantMessage context_refused_reply(std::string provider, std::string model,
                                                             std::optional<std::uint64_t> window,
                                                             std::optional<std::uint64_t> prompt,
                                                             std::optional<std::uint64_t> stated,
                                                             std::optional<std::string> endpoint = std::nullopt,
                                                             std::string id = "msg_refused") {
  store::session::AssistantMessage refused;
  refused.id = std::move(id);
  refused.provider = std::move(provider);
  refused.model = std::move(model);
  refused.stated_window = stated;
  refused.stop_reason = "error";
  refused.context_refusal = store::session::ContextRefusalRecord{window, prompt, stated, std::move(endpoint), {}};
  return refused;
}

}  // namespace corvanel::testing
