/*
 * Looks up single texts of a stored chat session and resolves a written reference to a node's id,
 * giving nothing where there is no match.
 */
#include "api/store_hooks.h"

#include "base/unicode.h"

namespace corvanel::api {

std::optional<std::string> lookup_session_title(const store::session::ChatStore& chats, std::string_view chat_id) {
  // A failed load and an absent session both end as nothing, so callers can't tell them apart.
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded) return std::nullopt;
  return std::move((*loaded)->title);
}

std::optional<std::string> lookup_session_discipline(const store::session::ChatStore& chats,
                                                     std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded || !(*loaded)->subject) return std::nullopt;
  return std::move((*loaded)->subject->discipline);
}

namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z fold; other bytes must match exactly, so "É" and "é" differ.
bool equals_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> match_node_reference(std::span<const NodeIdentity> nodes, std::string_view reference) {
  reference = base::trim(reference);
  for (const auto& node : nodes) {
    if (node.id == reference) return std::string(node.id);
  }
  // Runs only after no id matched: with nodes (id "a", name "B") and (id "B", name "C"), "B" gives
  // "B", not "a". Among equal names the first node wins.
  for (const auto& node : nodes) {
    if (equals_ascii_folded(node.name, reference)) return std::string(node.id);
  }
  return std::nullopt;
}

}  // namespace corvanel::api
