#include "notebook/source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanel::notebook {
namespace {

TEST(SessionTitleOrUntitled, Table) {
  struct Case {
    NotebookOrigin source;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{NotebookOriginKind::session, std::nullopt, "   "}, "Untitled session"},
      {{NotebookOriginKind::session, std::nullopt, ""}, "Untitled session"},
      {{NotebookOriginKind::session, std::nullopt, " Cells"}, " Cells"},
      {{NotebookOriginKind::imported_notes, std::nullopt, "/home/me/notes/bio.md"}, "bio.md"},
      {{NotebookOriginKind::imported_notes, std::nullopt, "notes/bio.md/"}, "bio.md"},
      {{NotebookOriginKind::imported_notes, std::nullopt, "bio.md"}, "bio.md"},
      {{NotebookOriginKind::imported_notes, std::nullopt, "notes/.."}, "notes/.."},
      {{NotebookOriginKind::imported_notes, std::nullopt, "/"}, "/"},
      {{NotebookOriginKind::imported_notes, std::nullopt, "dir/caf\xE9.md"}, "caf\uFFFD.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(session_title_or_untitled(c.source), c.label);
}

TEST(ShortDate, DatePartOfTimestamps) {
  EXPECT_EQ(short_date("2026-03-01T10:00:00.000Z"), "2026-03-01");
  EXPECT_EQ(short_date("2026-03-01"), "2026-03-01");
  EXPECT_EQ(short_date("2026"), "2026");
  EXPECT_EQ(short_date(""), "");
  // The eleventh byte inside a character keeps the whole text.
  EXPECT_EQ(short_date("2026-03-0\xC3\xA9x"), "2026-03-0\xC3\xA9x");
}

}  // namespace
}  // namespace corvanel::notebook
