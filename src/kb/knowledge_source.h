#pragma once
// The knowledge-base server's one window on the learner's data: a read-only interface whose
// operations each answer records as the current files give them, or the failed read's text. The application's store-backed implementation is app::StoreKnowledge;
// tests script their own. Every operation blocks: call it on the blocking pool.
//
//   read_kb_resource(source, "corvanel://notebook")     // the whole notebook
//   read_kb_resource(source, "corvanel://session/c1")   // one session, or no resource
#include "kb/annotation_row.h"
#include "kb/fact_records.h"
#include "kb/session_summary.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::kb {

// What the search derives from one map (its texts lowered), made by the first search of the
// map and kept with it, for a map that is shared and never changed. A copy of a map starts
// without it.
struct KbSearchIndex;
class KbSearchKeep {
 public:
  KbSearchKeep() = default;
  KbSearchKeep(const KbSearchKeep&) {}
  KbSearchKeep& operator=(const KbSearchKeep&);
  // The kept index, made by `make` when there is none yet.
  std::shared_ptr<const KbSearchIndex> get(const std::function<std::shared_ptr<const KbSearchIndex>()>& make) const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const KbSearchIndex> index_;
};

// All facts in the order of the node file, and the chains among them in the order of the
// chain file (a chain naming an unknown fact is left out).
struct KbKnowledgeMap {
  std::vector<KbFact> facts;
  std::vector<KbChain> arguments;
  KbSearchKeep search;
};

// One dialogue turn of a session: {"index", "id", "role", "text", "time"?}.
struct KbMessage {
  std::uint64_t index = 0;
  std::string id;
  std::string role;  // "learner" or "tutor"
  std::string text;
  std::optional<std::string> time;

  template <class V>
  void fields(V& v) {
    v("index", index);
    v("id", id);
    v("role", role);
    v("text", text);
    v("time", time);
  }
};

struct KbSessionDetail {
  KbSessionSummary session;
  std::vector<KbMessage> messages;
  std::vector<KbAnnotation> highlights;
  std::vector<KbAnnotation> bookmarks;
  std::vector<std::string> attachments;  // sent ones; a folder's name ends in "/"
};

class KnowledgeSource {
 public:
  virtual ~KnowledgeSource() = default;
  // The implementation and what it reads, for logs and tests.
  virtual std::string debug_form() const = 0;
  virtual std::expected<KbKnowledgeMap, std::string> read_knowledge_map() const = 0;
  // The same map, shared: an implementation may answer the one it built before while the files
  // it was built from are unchanged (the answer is always the map read_knowledge_map gives now).
  // By default read_knowledge_map's answer.
  virtual std::expected<std::shared_ptr<const KbKnowledgeMap>, std::string> read_shared_knowledge_map() const;
  // Most recently active first.
  virtual std::expected<std::vector<KbSessionSummary>, std::string> list_kb_sessions() const = 0;
  // None for an id that names no readable session (unsafe, missing, newer, unreadable).
  virtual std::expected<std::optional<KbSessionDetail>, std::string> read_kb_session(std::string_view id) const = 0;
  virtual std::expected<std::optional<std::string>, std::string> read_session_markdown(std::string_view id) const = 0;
  // The notebook of one discipline ("unsorted": facts without one) or, with none, the whole map.
  virtual std::expected<std::string, std::string> read_notebook_markdown(
      const std::optional<std::string>& discipline) const = 0;
  // "unsorted" or a key of the discipline table, exactly as written there.
  virtual bool is_known_discipline(std::string_view key) const = 0;
};

using KnowledgeSourcePtr = std::shared_ptr<const KnowledgeSource>;

inline constexpr std::string_view kNotebookResource = "corvanel://notebook";
inline constexpr std::string_view kSessionResourcePrefix = "corvanel://session/";

// The resource's Markdown, none when the address names no resource, or the failure text.
// Addresses are compared byte for byte: exactly "corvanel://notebook" reads the whole
// notebook; "corvanel://session/" and a non-empty rest (taken as it is) reads that session.
std::expected<std::optional<std::string>, std::string> read_kb_resource(KnowledgeSourcePtr source, std::string address);

Json kb_message_to_json(const KbMessage& message);

}  // namespace corvanel::kb
