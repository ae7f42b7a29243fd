#pragma once
// A knowledge source whose answers the test sets, and which notes what it was asked.
#include "kb/knowledge_source.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvanel::kb::testing {

class ScriptedKnowledge final : public KnowledgeSource {
 public:
  KbKnowledgeMap map;
  std::vector<KbSessionSummary> sessions;
  std::map<std::string, KbSessionDetail> details;
  std::map<std::string, std::string> session_markdown;
  std::string notebook = "# Notebook";
  std::optional<std::string> failure;  // every read fails with it

  std::vector<std::string> asked() const {
    std::lock_guard hold(mutex_);
    return asked_;
  }

  std::string debug_form() const override { return "ScriptedKnowledge"; }
  std::expected<KbKnowledgeMap, std::string> read_knowledge_map() const override {
    note("map");
    if (failure) return std::unexpected(*failure);
    return KbKnowledgeMap{map.facts, map.arguments};
  }
  std::expected<std::vector<KbSessionSummary>, std::string> list_kb_sessions() const override {
    note("sessions");
    if (failure) return std::unexpected(*failure);
    return sessions;
  }
  std::expected<std::optional<KbSessionDetail>, std::string> read_kb_session(std::string_view id) const override {
    note("session:" + std::string(id));
    if (failure) return std::unexpected(*failure);
    auto found = details.find(std::string(id));
    if (found == details.end()) return std::optional<KbSessionDetail>();
    return std::optional<KbSessionDetail>(found->second);
  }
  std::expected<std::optional<std::string>, std::string> read_session_markdown(std::string_view id) const override {
    note("markdown:" + std::string(id));
    if (failure) return std::unexpected(*failure);
    auto found = session_markdown.find(std::string(id));
    if (found == session_markdown.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  std::expected<std::string, std::string> read_notebook_markdown(const std::optional<std::string>& discipline) const override {
    note("notebook:" + discipline.value_or("(all)"));
    if (failure) return std::unexpected(*failure);
    return notebook;
  }
  bool is_known_discipline(std::string_view key) const override {
    return key == "unsorted" || key == "biology" || key == "physics" || key == "chemistry";
  }

 private:
  void note(std::string what) const {
    std::lock_guard hold(mutex_);
    asked_.push_back(std::move(what));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

}  // namespace corvanel::kb::testing
