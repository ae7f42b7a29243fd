#pragma once
// A source the notebook names: a chat session (by its title) or an imported notes file (by
// its path).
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

}  // namespace corvanel::notebook
