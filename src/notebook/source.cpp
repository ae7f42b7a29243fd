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

}  // namespace

std::string session_title_or_untitled(const NotebookOrigin& origin) {
  if (origin.kind == NotebookOriginKind::imported_notes) {
    const auto name = last_path_component(origin.label);
    return name ? base::repair_utf8(*name) : origin.label;
  }
  return base::trim(origin.label).empty() ? "Untitled session" : origin.label;
}

NotebookOriginMap notebook_import_origins(const store::graph::SourcesDoc& sources) {
  NotebookOriginMap origins;
  for (const auto& [key, entry] : sources) {
    origins.emplace(key, NotebookOrigin{NotebookOriginKind::imported_notes, entry.imported_at, entry.file_path});
  }
  return origins;
}

std::string short_date(std::string_view timestamp) {
  const bool cut = timestamp.size() > 10 && (static_cast<unsigned char>(timestamp[10]) & 0xC0) != 0x80;
  return std::string(cut ? timestamp.substr(0, 10) : timestamp);
}

}  // namespace corvanel::notebook
