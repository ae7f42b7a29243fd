#pragma once
// A knowledge source with nothing in it: for tests of the knowledge-base integration's switch,
// token and lifecycle, which never read what the server serves.
#include "kb/knowledge_source.h"

#include <optional>
#include <string>
#include <vector>

namespace corvanel::testing {

class EmptyKnowledge final : public kb::KnowledgeSource {
 public:
  std::string debug_form() const override { return "EmptyKnowledge"; }
  std::expected<kb::KbKnowledgeMap, std::string> read_knowledge_map() const override { return kb::KbKnowledgeMap{}; }
  std::expected<std::vector<kb::KbSessionSummary>, std::string> list_kb_sessions() const override {
    return std::vector<kb::KbSessionSummary>{};
  }
  std::expected<std::optional<kb::KbSessionDetail>, std::string> read_kb_session(std::string_view) const override {
    return std::optional<kb::KbSessionDetail>();
  }
  std::expected<std::optional<std::string>, std::string> read_session_markdown(std::string_view) const override {
    return std::optional<std::string>();
  }
  std::expected<std::string, std::string> read_notebook_markdown(const std::optional<std::string>&) const override {
    return std::string("# Notebook");
  }
  bool is_known_discipline(std::string_view) const override { return false; }
};

}  // namespace corvanel::testing
