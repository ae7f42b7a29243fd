#include "notebook/document.h"
#include "notebook/source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanel::notebook {
namespace {

TEST(SessionTitleOrUntitled, Table) {
  struct Case {
    NotebookSource source;
    std::string label;
  };
  const std::vector<Case> cases = {
      {SessionSource{"   "}, "Untitled session"},
      {SessionSource{""}, "Untitled session"},
      {SessionSource{" Cells"}, " Cells"},
      {NotesSource{"/home/me/notes/bio.md"}, "bio.md"},
      {NotesSource{"notes/bio.md/"}, "bio.md"},
      {NotesSource{"bio.md"}, "bio.md"},
      {NotesSource{"notes/.."}, "notes/.."},
      {NotesSource{"/"}, "/"},
      {NotesSource{"dir/caf\xE9.md"}, "caf\uFFFD.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(session_title_or_untitled(c.source), c.label);
}

TEST(NotebookNotes, UndatedFirstThenDateThenLabel) {
  std::vector<NotebookNote> notes = {
      {"b", "2025-01-01"}, {"z undated", std::nullopt}, {"a", "2025-01-01"}, {"c", "2024-12-31"}};
  sort_notebook_notes(notes);
  std::vector<std::string> labels;
  for (const auto& n : notes) labels.push_back(n.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"z undated", "c", "a", "b"}));
}

}  // namespace
}  // namespace corvanel::notebook
