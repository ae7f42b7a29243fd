#pragma once
// A request's messages as the turns a wire sends, so that every request alternates user and
// assistant: each message reduced to the parts the wire sends, a message with none left out,
// and consecutive messages of one role (the summary and the first learner message of a kept
// tail, two learner messages around a failed reply that sent nothing) merged into one turn,
// their parts in order; a user turn's tool results come first, as a wire's results answer the
// assistant turn before them. Many local chat templates refuse two messages of one role in a
// row; hosted APIs join them themselves. The parts are the request's own, not copied.
//
//   for (const WireTurn& turn : wire_turns(request.messages, sends_without_thinking)) write_turn(turn);
#include "engine/engine.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::providers {

struct WireTurn;

// The parts of one turn, iterated as `const EnginePart&`.
class WireParts {
  struct Entry {
    const engine::EnginePart* part;
    std::size_t message;  // the index of the request's message that holds it
  };

 public:
  class iterator {
   public:
    using value_type = engine::EnginePart;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const engine::EnginePart& operator*() const { return *at_->part; }
    const engine::EnginePart* operator->() const { return at_->part; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator&) const = default;

   private:
    friend class WireParts;
    explicit iterator(const Entry* at) : at_(at) {}
    const Entry* at_ = nullptr;
  };

  iterator begin() const { return iterator(entries_.data()); }
  iterator end() const { return iterator(entries_.data() + entries_.size()); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const engine::EnginePart& front() const { return *entries_.front().part; }
  // The turn's texts as one: a message's own texts joined as they are, those of merged
  // messages apart by a blank line.
  std::string joined_text() const;
  // Whether the parts come from more than one of the request's messages.
  bool merged() const;

 private:
  friend std::vector<WireTurn> wire_turns(const std::vector<engine::EngineMessage>&,
                                          const std::function<bool(const engine::EnginePart&, engine::MessageRole)>&);
  std::vector<Entry> entries_;
};

struct WireTurn {
  engine::MessageRole role = engine::MessageRole::user;
  WireParts parts;
};

// `sends`: whether the wire sends the part of a message of that role (a message none of whose
// parts it sends is no turn).
std::vector<WireTurn> wire_turns(const std::vector<engine::EngineMessage>& messages,
                                 const std::function<bool(const engine::EnginePart&, engine::MessageRole)>& sends);

// The images a user turn's tool results hold, in order. The chat-completions and Responses wires
// take images only in user content: each goes as an image part of the user message that follows
// the turn's tool results, once, and the result's text says so where the image stood
// (kResultImageFollowsText).
std::vector<const engine::ToolResultImage*> result_images(const WireParts& parts);
inline constexpr std::string_view kResultImageFollowsText = "[image attached after the tool results]";

// What the chat-completions and Responses wires send of a message: a reply's texts that say
// something and its calls; a user message's texts, images and tool results. Thinking never goes
// back on them.
bool sends_without_thinking(const engine::EnginePart& part, engine::MessageRole role);

}  // namespace corvanel::providers
