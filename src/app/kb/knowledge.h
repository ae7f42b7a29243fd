#pragma once
// StoreKnowledge: the knowledge-base server's window on the data folder, over the graph,
// chat and review stores. Every answer is what the current files give; a session that is
// missing, newer than this build or unreadable is simply absent. Failed reads answer the store
// error's text without server paths.
//
// The knowledge map's facts are kept between calls, each part while the files it came from are
// unchanged (store/file_stamp.h): the map model the graph store keeps, each chat's share of the
// marks (app/sessions/lookups.h, shared with the review routes when they hand over their keep),
// what the facts take of each session, sources.json, and the built records themselves, rebuilt
// when any of these changed or a fact's review state (judged at each call) did.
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

class NodeSessionFoldKeep;
// What StoreKnowledge keeps between calls (knowledge.cpp).
class KbMapKeep;

class StoreKnowledge final : public kb::KnowledgeSource {
 public:
  // `fold`: the chats' shares of the marks kept with another reader of the same folder (the
  // review routes'); null: a keep of its own.
  StoreKnowledge(std::shared_ptr<const store::graph::GraphStore> graph, std::shared_ptr<const store::session::ChatStore> chats,
                 std::shared_ptr<store::review::ReviewStore> review, std::shared_ptr<NodeSessionFoldKeep> fold = nullptr);

  std::string debug_form() const override;
  std::expected<kb::KbKnowledgeMap, std::string> read_knowledge_map() const override;
  std::expected<std::shared_ptr<const kb::KbKnowledgeMap>, std::string> read_shared_knowledge_map() const override;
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

 private:
  std::shared_ptr<NodeSessionFoldKeep> fold_;
  std::shared_ptr<KbMapKeep> keep_;
};

}  // namespace corvanel::app
