#pragma once
// The read-only view of the learner's knowledge map that agents look through: which sessions
// gave birth to propositions, which propositions one session gave birth to, and which
// propositions match a search pattern. A proposition's birth session is the chat of the first
// provenance point of its node's first line; an imported notes file counts as a session too.
//
// Every operation re-reads the graph files on the calling task, takes no lock and caches
// nothing: the files are replaced whole by their writers, so each read sees a whole file. One
// shared instance serves the identity audits and the chat turns at once.
#include "store/graph/store.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Only held by pointer here: the chat store's header brings the whole session record.
namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::agents::graphmap {

struct MapProposition {
  std::string id;
  std::string name;
  std::string statement;
  std::vector<std::string> aliases;
  std::optional<std::string> born_in;
  std::optional<std::string> discipline;
  bool operator==(const MapProposition&) const = default;
};

struct MapSession {
  std::string id;
  std::string name;
  std::string kind;                        // "chat" or "file"
  std::optional<std::string> created;      // the smallest createdAt of its propositions
  std::optional<std::string> last_active;  // the largest
  std::uint64_t count = 0;                 // propositions born in it, at least 1
  bool operator==(const MapSession&) const = default;
};

// Failures carry the display text of the store error that stopped the read.
template <class T>
using MapResult = std::expected<T, std::string>;

class GraphMap {
 public:
  virtual ~GraphMap() = default;
  // Most recently active first; sessions without a dated proposition last; ties by id.
  virtual MapResult<std::vector<MapSession>> birth_sessions() const = 0;
  // Nothing when no proposition was born in the session (matched byte for byte).
  virtual MapResult<std::optional<std::vector<MapProposition>>> session_propositions(std::string_view session) const = 0;
  // Case-insensitive glob over names, statements and aliases; a pattern without `*` is
  // wrapped in stars.
  virtual MapResult<std::vector<MapProposition>> find_propositions(std::string_view pattern) const = 0;
};

using GraphMapPtr = std::shared_ptr<const GraphMap>;

// A chat's title; nothing when the chat is absent, unreadable, newer than this build or
// untitled. Never fails.
using ChatTitleLookup = std::function<std::optional<std::string>(std::string_view chat_id)>;

ChatTitleLookup chat_title_lookup(std::shared_ptr<const store::session::ChatStore> chats);

class StoreGraphMap final : public GraphMap {
 public:
  StoreGraphMap(std::shared_ptr<const store::graph::GraphStore> graph, ChatTitleLookup chat_title)
      : graph_(std::move(graph)), chat_title_(std::move(chat_title)) {}

  MapResult<std::vector<MapSession>> birth_sessions() const override;
  MapResult<std::optional<std::vector<MapProposition>>> session_propositions(std::string_view session) const override;
  MapResult<std::vector<MapProposition>> find_propositions(std::string_view pattern) const override;

 private:
  std::shared_ptr<const store::graph::GraphStore> graph_;
  ChatTitleLookup chat_title_;
};

// The pattern as the search uses it: trimmed, lower-cased (full Unicode mapping), wrapped as
// *pattern* when it holds no `*`, split into characters.
std::u32string compile_map_pattern(std::string_view pattern);
// Whether the lower-cased text matches the compiled pattern as a whole: `*` any run of
// characters, `?` exactly one, every other character itself. A `*` of the pattern is always a
// wildcard, also where the text holds a `*`.
bool map_glob_matches(const std::u32string& pattern, std::string_view text);

// The name shown for an imported notes file: the last component of its path (`/` and `\`
// both separate), or the whole path when it has none (a path ending in `..`, say).
std::string source_file_name(std::string_view file_path);

}  // namespace corvanel::agents::graphmap
