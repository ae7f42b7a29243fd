#pragma once
// Where the notebook's facts come from: a chat session (by its title) or an imported notes file
// (by its path), with the date it was made or imported.
#include "store/graph/files.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::notebook {

enum class NotebookOriginKind { session, imported_notes };

struct NotebookOrigin {
  NotebookOriginKind kind = NotebookOriginKind::session;
  std::optional<std::string> date;  // a session's createdAt, a source's importedAt, as stored
  std::string label;                // a session's title, a source's file path
  bool operator==(const NotebookOrigin&) const = default;
};

// Chat id or imported source id to its origin.
using NotebookOriginMap = std::map<std::string, NotebookOrigin, std::less<>>;

// Imported notes: the last component of the path (whole when it has none); a session: its title
// unless it is blank, then "Untitled session".
std::string session_title_or_untitled(const NotebookOrigin& origin);

// One imported-notes origin per entry of the map's sources; the extraction runs are dropped.
NotebookOriginMap notebook_import_origins(const store::graph::SourcesDoc& sources);

// The date part of a stored timestamp: its first ten bytes when it is longer and the eleventh
// byte begins a character, else the whole text.
std::string short_date(std::string_view timestamp);

}  // namespace corvanel::notebook
