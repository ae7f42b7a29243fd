/*
 * Exercises how attachment paths are confined to their folder, how globs match relative paths, and
 * how the folder is walked. Path resolution and brace expansion return either a value or an error
 * text, so refusals are compared as the exact words or phrases a caller would receive. A glob is
 * first expanded into brace-free alternatives, each of which has an anchored expression, and the
 * set matches a path when one alternative does. The walk hands each file to a visitor and reports
 * why it ended, which is checked separately from what was visited.
 */
#include "tools/fs/fs_fixture.h"
#include "tools/fs/glob.h"
#include "tools/fs/walk.h"

#include <gtest/gtest.h>

namespace corvanel::tools::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::FsCase;

// Refusal goes by the form of the path, not by where it would end up: "a/../b.txt" stays inside
// the folder and "att_1\notes.txt" resembles the file written here, yet both are refused. White
// space is trimmed before the path is quoted, so " ../x \t" is reported as "../x".
TEST(AttachmentSandbox, RefusesEveryFormThatCouldLeaveTheFolderQuotingTheTrimmedPath) {
  FsCase c;
  c.write("att_1/notes.txt", "x");
  struct Case {
    const char* path;
    const char* quoted;
  };
  for (const Case& k : {Case{"/x", "/x"}, {"C:/x", "C:/x"}, {"C:x", "C:x"}, {"\\\\server\\share", "\\\\server\\share"},
                        {"~/x", "~/x"}, {"a/../b.txt", "a/../b.txt"}, {"att_1\\notes.txt", "att_1\\notes.txt"},
                        {"..", ".."}, {" ../x \t", "../x"}}) {
    auto resolved = resolve_attachment_path(c.folder, k.path);
    ASSERT_FALSE(resolved) << k.path;
    EXPECT_EQ(resolved.error(), outside_attachments_text(k.quoted)) << k.path;
  }
  EXPECT_TRUE(outside_attachments_text("x").starts_with("x is outside this session's attachments. Your file tools"));
}

TEST(AttachmentSandbox, ResolvesInsidePathsAndLinks) {
  FsCase c;
  c.write("att_1/notes.txt", "x");
  c.write("att_1/sub/inner.txt", "y");
  // Resolved paths have their links followed, so the expected values must start from the canonical
  // folder; a temporary directory reached through a link would otherwise make equal locations
  // compare unequal.
  const stdfs::path folder = stdfs::canonical(c.folder);
  EXPECT_EQ(*resolve_attachment_path(c.folder, std::nullopt), folder);
  EXPECT_EQ(*resolve_attachment_path(c.folder, "  "), folder);
  EXPECT_EQ(*resolve_attachment_path(c.folder, "./att_1//notes.txt"), folder / "att_1/notes.txt");
  // A missing file still resolves, so success says only that the location is inside the folder,
  // not that there is something to open.
  EXPECT_EQ(*resolve_attachment_path(c.folder, "att_1/missing.txt"), folder / "att_1/missing.txt");

  // A link that stays inside is followed; one that leads out is refused.
  stdfs::create_symlink(c.folder / "att_1/sub", c.folder / "att_1/inside");
  // The target is written beside the folder, so the link leads to a real file and the refusal is
  // about its location, not about a dangling link.
  c.write("../secret.txt", "s");
  stdfs::create_symlink(c.folder.parent_path() / "secret.txt", c.folder / "att_1/out.txt");
  stdfs::create_symlink("/", c.folder / "att_1/root");
  EXPECT_EQ(*resolve_attachment_path(c.folder, "att_1/inside/inner.txt"), folder / "att_1/sub/inner.txt");
  EXPECT_EQ(resolve_attachment_path(c.folder, "att_1/out.txt").error(), outside_attachments_text("att_1/out.txt"));
  EXPECT_EQ(resolve_attachment_path(c.folder, "att_1/root/etc").error(), outside_attachments_text("att_1/root/etc"));
}

// The form of the path is judged before the folder is looked for: "../x" gets the outside text
// even though the folder is missing, while an acceptable path gets the no-attachments text.
TEST(AttachmentSandbox, WithoutAFolderRelativePathsGetTheNoAttachmentsText) {
  corvanel::testing::TempDir temp;
  const stdfs::path missing = temp / "never";
  EXPECT_EQ(resolve_attachment_path(missing, std::nullopt).error(), no_attachments_text());
  EXPECT_EQ(resolve_attachment_path(missing, "att_1/a.txt").error(), no_attachments_text());
  EXPECT_EQ(resolve_attachment_path(missing, "../x").error(), outside_attachments_text("../x"));
}

TEST(GlobMatching, TableOfGlobsAndPaths) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.pdf", "a.pdf", true},           {"*.pdf", "lab/x/b.pdf", true},      {"*.PDF", "a.pdf", false},
      {"lab/*.csv", "lab/a.csv", true},   {"lab/*.csv", "att_1/lab/a.csv", true}, {"lab/*.csv", "lab/old/a.csv", false},
      {"/notes.txt", "notes.txt", true},  {"/notes.txt", "x/notes.txt", false}, {"**/*.md", "a.md", true},
      {"**/*.md", "x/y/a.md", true},      {"docs/**", "a/docs/b/c.txt", true}, {"**", "x/y", true},
      {"", "a", false},                   {"a/", "a", false},                  {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},      {"{*.pdf,lab/*.csv}", "x/lab/a.csv", true},
      {"{*.pdf,lab/*.csv}", "x/y.pdf", true}, {"a{b,{c,d}}", "a{b,{c,d}}", true}, {"a{b,{c,d}}", "ab", false},
      {"a{b", "a{b", true},               {"[ab].txt", "[ab].txt", true},      {"[ab].txt", "a.txt", false},
      {"?.txt", "é.txt", true},           {"?.txt", "ab.txt", false},          {"a.b", "axb", false},
      {"***", "x/y", true},               {"x{,y}", "x", true},
  };
  for (const Case& k : cases) {
    auto set = build_glob_set(k.glob);
    ASSERT_TRUE(set) << k.glob;
    EXPECT_EQ(glob_set_matches(*set, k.path), k.matches) << k.glob << " on " << k.path;
  }
}

TEST(GlobMatching, ExpansionOrderAndTranslations) {
  // The leftmost group varies slowest, so the order of alternatives is fixed.
  EXPECT_EQ(*expand_braces("{a,b}{c,d}"), (std::vector<std::string>{"ac", "ad", "bc", "bd"}));
  EXPECT_EQ(*expand_braces("x{}y"), (std::vector<std::string>{"xy"}));
  EXPECT_EQ(*expand_braces("{a,}"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(glob_expression("lab/*.csv"), "^(?:[^/]+/)*lab/[^/]*\\.csv$");
  EXPECT_EQ(glob_expression("**/*.md"), "^(?:[^/]+/)*[^/]*\\.md$");
  EXPECT_EQ(glob_expression("docs/**"), "^(?:[^/]+/)*docs/.*$");
  EXPECT_EQ(glob_expression("/notes.txt"), "^notes\\.txt$");
}

TEST(GlobMatching, BraceExpansionStopsAtTheCap) {
  std::string glob;
  // Ten groups of ten would give 10^10 alternatives, so the cap must act during expansion rather
  // than on a finished list.
  for (int i = 0; i < 10; ++i) glob += "{0,1,2,3,4,5,6,7,8,9}";
  auto set = build_glob_set(glob);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().find("more than 1000 alternatives") != std::string::npos) << set.error();
  EXPECT_TRUE(set.error().find("simpler glob") != std::string::npos);
  // Exactly a thousand is fine.
  EXPECT_EQ(expand_braces("{0,1,2,3,4,5,6,7,8,9}{0,1,2,3,4,5,6,7,8,9}{0,1,2,3,4,5,6,7,8,9}")->size(), 1000u);
}

TEST(GlobMatching, LongRunsOfGroupsExpandWithoutDepth) {
  // Each group once took a level of recursion (and a copy of all before it): tens of thousands
  // of them ran the stack out.
  std::string singles;
  std::string empties;
  for (int i = 0; i < 40000; ++i) {
    singles += "{a}";
    empties += "{}";
  }
  auto expanded = expand_braces(singles);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(*expanded, (std::vector<std::string>{std::string(40000, 'a')}));
  EXPECT_EQ(*expand_braces(empties), (std::vector<std::string>{""}));
  // Groups that multiply stop at the cap however many follow, and the refusal quotes the glob
  // cut short.
  std::string pairs;
  // Two choices per group pass the cap at the tenth group, since 2^10 is 1024; the remaining
  // groups must not add work.
  for (int i = 0; i < 40000; ++i) pairs += "{a,b}";
  auto refused = expand_braces(pairs);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("glob {a,b}{a,b}")) << refused.error().substr(0, 80);
  EXPECT_TRUE(refused.error().find("\u2026 expands to more than 1000 alternatives") != std::string::npos);
  EXPECT_LT(refused.error().size(), 400u);
  // Bytes count too: a thousand copies of a long literal are refused before they are made.
  auto wide = expand_braces("{0,1,2,3,4,5,6,7,8,9}{0,1,2,3,4,5,6,7,8,9}{0,1,2,3,4,5,6,7,8,9}" + std::string(2000, 'x'));
  // The count of 1000 is allowed, but each result would hold 3 + 2000 bytes, about two million in
  // all, so size alone causes this refusal.
  EXPECT_FALSE(wide);
  // Nested and unclosed groups keep their old, literal reading.
  EXPECT_EQ(*expand_braces("{a,{b}}{c,d}"), (std::vector<std::string>{"{a,{b}}c", "{a,{b}}d"}));
  EXPECT_EQ(*expand_braces("{a,b}{c"), (std::vector<std::string>{"a{c", "b{c"}));
  EXPECT_EQ(*expand_braces("x{"), (std::vector<std::string>{"x{"}));
}

// Collects the relative paths in visiting order. A negative stop_after never stops the walk;
// otherwise the visitor returns false once that many files are seen, so 1 ends it after the first
// file.
std::vector<std::string> walk_all(const stdfs::path& root, WalkOutcome* outcome = nullptr,
                                  base::CancelSignal abort = {}, int stop_after = -1) {
  std::vector<std::string> seen;
  const WalkOutcome result = walk_attachment_dir(
      root, abort, std::chrono::steady_clock::now() + std::chrono::seconds(10),
      [&](const stdfs::path& full, std::string_view relative) {
        // The full path must keep the name's original bytes: the relative form of an invalid name
        // has replacement characters and would not find the file.
        EXPECT_TRUE(stdfs::exists(full)) << full;
        seen.emplace_back(relative);
        return stop_after < 0 || static_cast<int>(seen.size()) < stop_after;
      });
  if (outcome) *outcome = result;
  return seen;
}

// Files of a directory come before its subdirectories, each group ordered without regard to case.
// Skipped directory names are matched with case, so "Library" is left out and "library" kept.
// Links to files and to directories are both passed over.
TEST(AttachmentWalk, OrderNoiseLinksAndInvalidNames) {
  FsCase c;
  c.write("Zeta.md", "");
  c.write("alpha/x.txt", "");
  c.write("beta.txt", "");
  c.write("Gamma/y.txt", "");
  c.write("node_modules/skip.js", "");
  c.write("deep/.git/skip", "");
  c.write(".git", "a file of that name is visited");
  // This directory sits beside a file named ".git", so the test needs a file system that tells
  // case apart.
  c.write(".GIT/kept.txt", "");
  c.write("library/kept.txt", "");
  c.write("Library/skip.txt", "");
  c.write("bad\xff.txt", "");
  c.write("../outside/o.txt", "");
  stdfs::create_symlink(c.folder.parent_path() / "outside", c.folder / "linkdir");
  stdfs::create_symlink(c.folder / "beta.txt", c.folder / "linkfile.txt");
  WalkOutcome outcome{};
  EXPECT_EQ(walk_all(c.folder, &outcome),
            (std::vector<std::string>{".git", "bad\xEF\xBF\xBD.txt", "beta.txt", "Zeta.md", ".GIT/kept.txt",
                                      "alpha/x.txt", "Gamma/y.txt", "library/kept.txt"}));
  EXPECT_EQ(outcome, WalkOutcome::Completed);
}

TEST(AttachmentWalk, StopsOnAbortDeadlineAndVisitor) {
  FsCase c;
  c.write("a.txt", "");
  c.write("b.txt", "");
  base::CancelSignal aborted;
  aborted.cancel();
  WalkOutcome outcome{};
  EXPECT_TRUE(walk_all(c.folder, &outcome, aborted).empty());
  EXPECT_EQ(outcome, WalkOutcome::Aborted);
  // The deadline has already passed, so the walk times out although the visitor would go on.
  EXPECT_EQ(walk_attachment_dir(c.folder, {}, std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                [](const stdfs::path&, std::string_view) { return true; }),
            WalkOutcome::TimedOut);
  EXPECT_EQ(walk_all(c.folder, &outcome, {}, 1), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(outcome, WalkOutcome::Stopped);
  // A root that is a file is not an error: nothing is visited and the walk counts as completed.
  EXPECT_TRUE(walk_all(c.folder / "a.txt", &outcome).empty());
  EXPECT_EQ(outcome, WalkOutcome::Completed);
}

}  // namespace
}  // namespace corvanel::tools::fs
