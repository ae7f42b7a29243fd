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

}  // namespace corvanel::notebook
