#pragma once
// The long chat the turn and extraction benchmarks work on: learner turns, assistant steps with
// thinking, prose and a send_to_user call, their results and the replies, with words that
// exercise escaping (quotes, line breaks, non-ASCII).
#include "store/session/record.h"

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace corvanel::bench {

// Words of the vocabulary until at least `bytes` bytes.
inline std::string sample_words(std::mt19937& rng, std::size_t bytes) {
  static const char* vocabulary[] = {"light", "reaction", "chlorophyll", "ATP", "électron", "membrane", "the",
                                     "of", "energy", "stroma", "\"quoted\"", "line\nbreak", "Calvin", "cycle"};
  std::string out;
  while (out.size() < bytes) {
    out += vocabulary[rng() % std::size(vocabulary)];
    out += ' ';
  }
  return out;
}

// `messages` messages in rounds of four: the learner, a step delivering prose through
// send_to_user, its result, the reply.
inline store::session::SessionRecord sample_teaching_chat(std::size_t messages, std::mt19937& rng) {
  using namespace store::session;
  SessionRecord r;
  r.id = "chat_bench";
  for (std::size_t i = 0; r.messages.size() < messages; ++i) {
    const std::string n = std::to_string(i);
    r.messages.emplace_back(UserMessage{"msg_u" + n, sample_words(rng, 300), "2026-01-02T03:04:05.000Z", {}});
    AssistantMessage step;
    step.id = "msg_a" + n;
    step.content.emplace_back(ThinkingBlock{sample_words(rng, 600), {}});
    step.content.emplace_back(TextBlock{sample_words(rng, 400), {}});
    step.content.emplace_back(ToolCallBlock{"call_" + n, "send_to_user",
                                            Json{{"message", sample_words(rng, 900)}, {"final", false}}, {}});
    step.provider = "anthropic";
    step.model = "claude-sonnet";
    step.usage = Json{{"inputTokens", 1200 + i}, {"outputTokens", 300}, {"cacheReadTokens", 0}};
    step.stop_reason = "toolUse";
    r.messages.emplace_back(std::move(step));
    ToolResultMessage result;
    result.id = "msg_r" + n;
    result.tool_call_id = "call_" + n;
    result.tool_name = "send_to_user";
    result.content.emplace_back(TextBlock{"Delivered to the learner.", {}});
    result.details = Json{{"delivered", true}};
    r.messages.emplace_back(std::move(result));
    AssistantMessage reply;
    reply.id = "msg_b" + n;
    reply.content.emplace_back(TextBlock{sample_words(rng, 200), {}});
    reply.stop_reason = "stop";
    r.messages.emplace_back(std::move(reply));
  }
  r.messages.resize(messages);
  return r;
}

}  // namespace corvanel::bench
