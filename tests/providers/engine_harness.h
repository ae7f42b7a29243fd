#pragma once
// Runs an engine call to its end on a runtime and gathers its events.
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "engine/engine.h"
#include "engine/reply_bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvanel::providers::testing {

inline std::vector<engine::EngineEvent> run_to_end(base::Runtime& rt, const engine::Engine& engine,
                                                   engine::EngineRequest request) {
  auto events = engine.run(std::move(request));
  auto gather = [](engine::EngineEvents events) -> boost::asio::awaitable<std::vector<engine::EngineEvent>> {
    std::vector<engine::EngineEvent> out;
    for (;;) {
      // A safety net against a hung test, not a timing assertion.
      auto next = co_await base::with_timeout(events.receive(), std::chrono::seconds(60));
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
    co_return out;
  };
  return rt.block_on(gather(std::move(events)));
}

inline std::string texts(const std::vector<engine::EngineEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (auto* t = std::get_if<engine::TextDelta>(&e.value)) out += t->text;
  }
  return out;
}

inline const engine::Failed& failed_of(const std::vector<engine::EngineEvent>& events) {
  static const engine::Failed none{{}, {"no Failed event", engine::EngineErrorKind::other}};
  if (events.empty() || !std::holds_alternative<engine::Failed>(events.back().value)) return none;
  return std::get<engine::Failed>(events.back().value);
}

inline const engine::Done* done_of(const std::vector<engine::EngineEvent>& events) {
  if (events.empty()) return nullptr;
  return std::get_if<engine::Done>(&events.back().value);
}

// Started first, exactly one terminal event, last.
inline void expect_well_formed(const std::vector<engine::EngineEvent>& events) {
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<engine::Started>(events.front().value));
  std::size_t terminals = 0;
  for (const auto& e : events) terminals += e.is_terminal() ? 1 : 0;
  EXPECT_EQ(terminals, 1u);
  EXPECT_TRUE(events.back().is_terminal());
}

// A reply streamed far past its `max_tokens`: one text part, cut within the last part's room
// below the bound, ending as a length stop with what came.
inline void expect_cut_at_reply_bound(const std::vector<engine::EngineEvent>& events, std::uint32_t max_tokens) {
  expect_well_formed(events);
  const engine::Done* done = done_of(events);
  ASSERT_NE(done, nullptr) << failed_of(events).error.message;
  EXPECT_EQ(done->stop_reason, engine::StopReason::length);
  ASSERT_EQ(done->reply.parts.size(), 1u);
  const std::string& kept = std::get<engine::TextPart>(done->reply.parts[0]).text;
  EXPECT_LE(kept.size(), engine::reply_byte_bound(max_tokens));
  EXPECT_GT(kept.size(), engine::reply_byte_bound(max_tokens) - engine::kReplyPartBytes - 4);
  EXPECT_EQ(kept, texts(events));
}

}  // namespace corvanel::providers::testing
