/*
 * Groups a request's messages into alternating turns and reads text and images back out of them.
 * wire_turns filters the parts through the caller's predicate and stores pointers to them with
 * their message index; joined_text and merged use that index to tell merged messages apart.
 * Because the entries point into the request's messages, those must outlive the turns and stay
 * unchanged.
 */
#include "providers/wire_turns.h"

#include <algorithm>

namespace corvanel::providers {

using engine::EnginePart;

std::string WireParts::joined_text() const {
  std::size_t bytes = 0;
  for (const Entry& entry : entries_) {
    if (const auto* text = std::get_if<engine::TextPart>(entry.part)) bytes += text->text.size() + 2;
  }
  std::string joined;
  joined.reserve(bytes);
  // Moves only past texts that are not empty, so an empty one adds no separator: "a", "" and "b"
  // from three messages give "a\n\nb".
  const Entry* last = nullptr;
  for (const Entry& entry : entries_) {
    const auto* text = std::get_if<engine::TextPart>(entry.part);
    if (text == nullptr) continue;
    if (last != nullptr && last->message != entry.message && !text->text.empty()) joined += "\n\n";
    joined += text->text;
    if (!text->text.empty()) last = &entry;
  }
  return joined;
}

bool WireParts::merged() const {
  // front() is read only inside the predicate, which never runs for an empty list, so no parts
  // answers false.
  return std::ranges::any_of(entries_, [this](const Entry& entry) { return entry.message != entries_.front().message; });
}

std::vector<WireTurn> wire_turns(const std::vector<engine::EngineMessage>& messages,
                                 const std::function<bool(const EnginePart&, engine::MessageRole)>& sends) {
  std::vector<WireTurn> turns;
  turns.reserve(messages.size());
  // The parts of the open user turn other than its tool results, which go after them.
  std::vector<WireParts::Entry> after_results;
  // Must run before a new turn is pushed and once after the loop, since it appends to whichever
  // turn is last.
  auto close_turn = [&] {
    if (turns.empty() || after_results.empty()) return;
    auto& entries = turns.back().parts.entries_;
    entries.insert(entries.end(), after_results.begin(), after_results.end());
    after_results.clear();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const engine::EngineMessage& message = messages[i];
    bool opened = false;
    for (const EnginePart& part : message.parts) {
      if (!sends(part, message.role)) continue;
      if (!opened) {
        opened = true;
        // Reached only at a message's first sent part, so a message with none neither opens a turn
        // nor splits its neighbours.
        if (turns.empty() || turns.back().role != message.role) {
          close_turn();
          turns.push_back(WireTurn{message.role, {}});
        }
      }
      const WireParts::Entry entry{&part, i};
      if (message.role == engine::MessageRole::user && !std::holds_alternative<engine::ToolResultPart>(part)) {
        after_results.push_back(entry);
      } else {
        turns.back().parts.entries_.push_back(entry);
      }
    }
  }
  close_turn();
  return turns;
}

std::vector<const engine::ToolResultImage*> result_images(const WireParts& parts) {
  std::vector<const engine::ToolResultImage*> images;
  for (const EnginePart& part : parts) {
    const auto* result = std::get_if<engine::ToolResultPart>(&part);
    if (result == nullptr) continue;
    for (const auto& item : result->content) {
      if (const auto* image = std::get_if<engine::ToolResultImage>(&item)) images.push_back(image);
    }
  }
  return images;
}

bool sends_without_thinking(const EnginePart& part, engine::MessageRole role) {
  if (const auto* text = std::get_if<engine::TextPart>(&part)) {
    return role == engine::MessageRole::user || !text->text.empty();
  }
  return !std::holds_alternative<engine::ThinkingPart>(part);
}

}  // namespace corvanel::providers
