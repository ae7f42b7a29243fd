#pragma once
// StoreKnowledge: the knowledge-base server's window on the data folder, over the graph,
// chat and review stores. Every call reads the current files and keeps nothing; a session
// that is missing, newer than this build or unreadable is simply absent. Failed reads answer
// the store error's text without server paths.
#include "kb/knowledge_source.h"

#include <memory>

namespace corvanel::store::graph {
class GraphStore;
}
namespace corvanel::store::session {
class ChatStore;
}
namespace corvanel::store::review {
struct ReviewStore;
}

namespace corvanel::app {

class StoreKnowledge final : public kb::KnowledgeSource {
 public:
  StoreKnowledge(std::shared_ptr<const store::graph::GraphStore> graph, std::shared_ptr<const store::session::ChatStore> chats,
                 std::shared_ptr<store::review::ReviewStore> review)
      : graph(std::move(graph)), chats(std::move(chats)), review(std::move(review)) {}

  std::string debug_form() const override;
  std::expected<kb::KbKnowledgeMap, std::string> read_knowledge_map() const override;
  std::expected<std::vector<kb::KbSessionSummary>, std::string> list_kb_sessions() const override;
  std::expected<std::optional<kb::KbSessionDetail>, std::string> read_kb_session(std::string_view id) const override;
  std::expected<std::optional<std::string>, std::string> read_session_markdown(std::string_view id) const override;
  std::expected<std::string, std::string> read_notebook_markdown(
      const std::optional<std::string>& discipline) const override;
  bool is_known_discipline(std::string_view key) const override;

  const std::shared_ptr<const store::graph::GraphStore> graph;
  const std::shared_ptr<const store::session::ChatStore> chats;
  // The reads take its in-process lock (and nothing else of it is changed).
  const std::shared_ptr<store::review::ReviewStore> review;
};

}  // namespace corvanel::app
