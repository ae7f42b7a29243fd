#include "notebook/source.h"

#include "base/unicode.h"

#include <optional>
#include <string_view>

namespace corvanel::notebook {
namespace {

// The last component, ignoring empty and "." ones; none when the path ends in ".." or has none.
std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

struct SourceLabel {
  std::string operator()(const SessionSource& session) const {
    return base::trim(session.title).empty() ? "Untitled session" : session.title;
  }
  std::string operator()(const NotesSource& notes) const {
    const auto name = last_path_component(notes.path);
    return name ? base::repair_utf8(*name) : notes.path;
  }
};

}  // namespace

std::string session_title_or_untitled(const NotebookSource& source) { return std::visit(SourceLabel{}, source); }

std::map<std::string, ImportedNotesOrigin> notebook_import_origins(const store::graph::SourcesDoc& sources) {
  std::map<std::string, ImportedNotesOrigin> origins;
  for (const auto& [key, entry] : sources) origins.emplace(key, ImportedNotesOrigin{entry.file_path, entry.imported_at});
  return origins;
}

}  // namespace corvanel::notebook
