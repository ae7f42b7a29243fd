/*
 * Answers questions about the stored knowledge graph: which sessions its propositions came from,
 * which propositions a session gave rise to, and which match a pattern. Each query reads the node
 * lines again and passes a read failure on as text, so no results are kept between calls. Session
 * names come from the sources document or from the title lookup given to the map, with the id as
 * the fallback. Pattern queries compile the pattern once and then test it against each node's
 * texts.
 */
#include "agents/tools/graphmap/graph_map.h"

#include "base/unicode.h"
#include "store/graph/files.h"
#include "store/session/store.h"

#include <algorithm>
#include <map>

namespace corvanel::agents::graphmap {
namespace {

MapProposition proposition_of(const store::graph::GraphNode& node) {
  return MapProposition{node.id, node.name, node.statement, node.aliases, node.first_chat, node.discipline};
}

bool sorts_before(std::string_view a, std::string_view b) { return base::compare_bytes(a, b) < 0; }

}  // namespace

ChatTitleLookup chat_title_lookup(std::shared_ptr<const store::session::ChatStore> chats) {
  // The closure shares ownership of the store, so it can outlive the caller's pointer. A failed
  // load, a missing record and an empty title all give none, and the caller then keeps the id as
  // the name.
  return [chats = std::move(chats)](std::string_view chat_id) -> std::optional<std::string> {
    auto record = chats->load_session(chat_id);
    if (!record || !*record || (*record)->title.empty()) return std::nullopt;
    return std::move((*record)->title);
  };
}

std::string source_file_name(std::string_view file_path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= file_path.size()) {
    std::size_t end = file_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = file_path.size();
    std::string_view component = file_path.substr(start, end - start);
    // Skipping empty and "." components makes trailing separators harmless: "notes\bio.pdf/" gives
    // "bio.pdf". A path ending in ".." has no file name and is returned whole.
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  if (components.empty() || components.back() == "..") return base::repair_utf8(file_path);
  return base::repair_utf8(components.back());
}

std::u32string compile_map_pattern(std::string_view pattern) {
  std::string lowered = base::to_lower(base::trim(pattern));
  // Without a star the pattern may match anywhere: "redox" becomes "*redox*". With one, the ends
  // are anchored, so "redox*" matches just at the start; "?" alone doesn't anchor. An empty
  // pattern becomes "**" and matches every text.
  if (lowered.find('*') == std::string::npos) lowered = "*" + lowered + "*";
  return base::decode_utf8(lowered);
}

// The pattern must already be lower case, as compile_map_pattern leaves it; the text is lowered
// here.
bool map_glob_matches(const std::u32string& pattern, std::string_view text) {
  const std::u32string chars = base::decode_utf8(base::to_lower(text));
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (t < chars.size()) {
    // The star is tried first: taking it as a literal when the text holds a `*` would miss
    // matches such as `*b` against `*ab`.
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p;
      mark = t;
      ++p;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == chars[t])) {
      ++p;
      ++t;
    } else if (star) {
      // On a mismatch the latest star takes one more character and matching resumes behind it. For
      // "*ab" against "aab", the 'b' fails at index 1, mark moves from 0 to 1, and "ab" then
      // matches from there. Earlier stars need no retry, as the latest one can absorb whatever
      // they would.
      p = *star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

MapResult<std::vector<MapSession>> StoreGraphMap::birth_sessions() const {
  auto nodes = store::graph::read_node_lines(*graph_);
  if (!nodes) return std::unexpected(nodes.error().text());
  auto sources = store::graph::read_sources_doc(*graph_);
  if (!sources) return std::unexpected(sources.error().text());

  std::map<std::string, MapSession, std::less<>> rows;
  for (const auto& node : nodes->records) {
    if (!node.first_chat) continue;
    const std::string& id = *node.first_chat;
    auto row = rows.find(id);
    if (row == rows.end()) {
      MapSession session{id, id, "chat", std::nullopt, std::nullopt, 0};
      auto source = sources->find(id);
      // The "src_" prefix marks a file even when the sources document has no entry for it; its
      // name then stays the id. Chat titles are looked up once per session, when its row is
      // created.
      if (source != sources->end() || id.starts_with("src_")) {
        session.kind = "file";
        if (source != sources->end()) session.name = source_file_name(source->second.file_path);
      } else if (auto title = chat_title_(id)) {
        session.name = std::move(*title);
      }
      row = rows.emplace(id, std::move(session)).first;
    }
    MapSession& session = row->second;
    ++session.count;
    if (node.created_at) {
      const std::string& at = *node.created_at;
      // Times are compared as bytes and not parsed, so this is the order in time as long as they
      // are written in one sortable format. A node without a time still counts towards the
      // session.
      if (!session.created || sorts_before(at, *session.created)) session.created = at;
      if (!session.last_active || sorts_before(*session.last_active, at)) session.last_active = at;
    }
  }

  std::vector<MapSession> sessions;
  sessions.reserve(rows.size());
  for (auto& [id, session] : rows) sessions.push_back(std::move(session));
  std::ranges::stable_sort(sessions, [](const MapSession& a, const MapSession& b) {
    // Sessions with a time come before those without, the latest first, and equal ones go by id.
    // After this line both times are present or both absent, which makes reading b's time below
    // valid.
    if (a.last_active.has_value() != b.last_active.has_value()) return a.last_active.has_value();
    if (a.last_active && *a.last_active != *b.last_active) return sorts_before(*b.last_active, *a.last_active);
    return sorts_before(a.id, b.id);
  });
  return sessions;
}

MapResult<std::optional<std::vector<MapProposition>>> StoreGraphMap::session_propositions(std::string_view session) const {
  auto nodes = store::graph::read_node_lines(*graph_);
  if (!nodes) return std::unexpected(nodes.error().text());
  std::vector<MapProposition> born;
  for (const auto& node : nodes->records) {
    // A node without a first chat equals no session, not even an empty name.
    if (node.first_chat == session) born.push_back(proposition_of(node));
  }
  // No match is a successful result holding none, distinct from a failed read.
  if (born.empty()) return std::optional<std::vector<MapProposition>>{};
  return std::optional<std::vector<MapProposition>>{std::move(born)};
}

MapResult<std::vector<MapProposition>> StoreGraphMap::find_propositions(std::string_view pattern) const {
  auto nodes = store::graph::read_node_lines(*graph_);
  if (!nodes) return std::unexpected(nodes.error().text());
  const std::u32string compiled = compile_map_pattern(pattern);
  std::vector<MapProposition> hits;
  for (const auto& node : nodes->records) {
    // The tests form one condition, so a node matching by name and alias is listed once, in file
    // order.
    bool hit = map_glob_matches(compiled, node.name) || map_glob_matches(compiled, node.statement) ||
               std::ranges::any_of(node.aliases, [&](const std::string& alias) { return map_glob_matches(compiled, alias); });
    if (hit) hits.push_back(proposition_of(node));
  }
  return hits;
}

}  // namespace corvanel::agents::graphmap
