#pragma once
// A source the notebook names: a chat session (by its title) or an imported notes file (by
// its path).
#include "store/graph/files.h"

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace corvanel::notebook {

struct SessionSource {
  std::string title;
};
struct NotesSource {
  std::string path;
};
using NotebookSource = std::variant<SessionSource, NotesSource>;

// A notes file: the last component of its path (whole when it has none); a session: its title
// unless it is blank, then "Untitled session".
std::string session_title_or_untitled(const NotebookSource& source);

// What the notebook needs of an imported notes file: where it came from and when.
struct ImportedNotesOrigin {
  std::string file_path;
  std::optional<std::string> imported_at;
  bool operator==(const ImportedNotesOrigin&) const = default;
};

// Source key to origin, one per entry of the map's sources; the extraction runs are dropped.
std::map<std::string, ImportedNotesOrigin> notebook_import_origins(const store::graph::SourcesDoc& sources);

}  // namespace corvanel::notebook
