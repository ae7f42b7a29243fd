#pragma once
// The notebook document served by GET /api/notebook/document: the knowledge map laid out for
// reading. Facts are grouped by discipline and source session, carry the chains that conclude
// in them and where they come from; cited messages are collected once as numbered passages.
//
// Written as compact JSON straight into the answer buffer, every key always present (absent
// optional values as null), keys in the order of the structs below.
//
// Figure parts carry SVG written by a model; whoever serves them to the user interface must
// sanitise them (no scripts, no event handlers).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::notebook {

struct NotebookChainLine {
  std::optional<std::string> topic;  // trimmed; none when blank
  std::string line;
};

enum class NotebookSourceKind { session, notes, removed };

struct NotebookFactSource {
  NotebookSourceKind kind = NotebookSourceKind::session;
  std::string label;
  std::optional<std::string> date;  // YYYY-MM-DD; none for a removed session
  std::optional<std::uint64_t> passage;  // the passage's `n`
  bool embed = false;  // true only where the passage was first made
};

struct NotebookFact {
  std::string name;
  std::string statement;
  std::vector<NotebookChainLine> chains;
  std::vector<NotebookFactSource> sources;
};

struct NotebookCluster {
  std::string label;
  std::vector<NotebookFact> nodes;
};

struct NotebookDiscipline {
  std::string label;
  std::vector<NotebookCluster> clusters;
};

struct NotebookProse {
  std::string markdown;
};
struct NotebookFigure {
  std::string svg;
};
using NotebookEmbed = std::variant<NotebookProse, NotebookFigure>;

struct NotebookPassage {
  std::uint64_t n = 0;  // 1-based position in `passages`
  std::string label;
  std::optional<std::string> date;
  std::string first_node;
  std::vector<NotebookEmbed> parts;
  bool truncated = false;
};

struct NotebookEntry {
  std::string label;
  std::optional<std::string> date;
};

struct NotebookDocument {
  std::string exported_at;  // YYYY-MM-DD
  std::vector<NotebookDiscipline> disciplines;
  std::vector<NotebookPassage> passages;
  std::uint64_t passages_omitted = 0;
  std::vector<NotebookEntry> sessions;
  std::vector<NotebookEntry> notes;
};

// Appends the document to `out`. Fails only on a text that is not valid UTF-8, with a message
// naming the byte; the answer is then a 500 with that text.
std::expected<void, std::string> serialize_notebook_document(const NotebookDocument& document, std::string& out);

}  // namespace corvanel::notebook
