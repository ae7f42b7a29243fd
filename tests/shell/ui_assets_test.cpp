/*
 * Builds small UI folders in a temporary directory and checks two lookups on them. The first,
 * find_ui_assets, picks the folder to serve from an environment value or the program's own folder,
 * and its result is compared together with the exact log text, since the warnings are part of what
 * it promises. The second, ui_asset_file, maps a request path to a file inside a chosen folder.
 * Where wording differs by program, a test loops over kPrograms, with a new log capture and
 * directory for each turn so that nothing carries over.
 */
#include "shell/ui_assets.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string_view>
#include <utility>

namespace corvanel::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The unnamed stream is destroyed at the end of its statement, so index.html is written and closed
// before a lookup can see it.
void make_ui(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "index.html") << "<!doctype html>";
}

// Each program warns in its own words and under its own target: the server says that it goes
// on serving the API, the desktop program keeps the shell's words.
struct ProgramWords {
  UiAssetsFor program;
  std::string target;
  std::string none_found;
};

const ProgramWords kPrograms[] = {
    {UiAssetsFor::server, "corvanel_shell::serve",
     "no SPA assets found (resource ui-dist/ or CORVANEL_UI_DIST); the API still serves"},
    {UiAssetsFor::desktop, "corvanel_shell::server", "no SPA assets found (resource ui-dist/ or CORVANEL_UI_DIST)"},
};

std::string program_name(UiAssetsFor program) { return program == UiAssetsFor::server ? "server" : "desktop"; }

TEST(FindUiAssets, TheEnvironmentFolderWinsWhenItHoldsIndexHtml) {
  for (const auto& words : kPrograms) {
    testing::LogCapture logs;
    testing::TempDir tmp;
    make_ui(tmp / "env");
    make_ui(tmp / "bin" / "ui-dist");
    // Both folders qualify here, so the answer shows which source is asked first.
    EXPECT_EQ(find_ui_assets(words.program, (tmp / "env").string(), tmp / "bin"), tmp / "env");
    EXPECT_EQ(logs.text(), "") << program_name(words.program);
  }
}

TEST(FindUiAssets, AnEnvironmentFolderWithoutIndexHtmlIsWarnedAboutThenTheProgramFolderIsTried) {
  for (const auto& words : kPrograms) {
    testing::LogCapture logs;
    testing::TempDir tmp;
    fs::create_directories(tmp / "env");
    make_ui(tmp / "bin" / "ui-dist");
    EXPECT_EQ(find_ui_assets(words.program, (tmp / "env").string(), tmp / "bin"), tmp / "bin" / "ui-dist");
    // The whole log is compared, so a second line saying that no assets were found would fail the
    // test: the fallback succeeded.
    EXPECT_EQ(logs.text(), words.target + " warning CORVANEL_UI_DIST has no index.html \u2014 ignoring path=" +
                               (tmp / "env").string() + "\n");
  }
}

TEST(FindUiAssets, NeitherSourceGivesNoneWithOneWarningInTheProgramsOwnWords) {
  for (const auto& words : kPrograms) {
    testing::LogCapture logs;
    testing::TempDir tmp;
    // The folder `bin` is never created, so a missing program folder must act like having none at
    // all.
    EXPECT_EQ(find_ui_assets(words.program, std::nullopt, tmp / "bin"), std::nullopt);
    EXPECT_EQ(find_ui_assets(words.program, std::nullopt, std::nullopt), std::nullopt);
    const std::string line = words.target + " warning " + words.none_found + "\n";
    // Two calls give two lines: the warning is repeated, not held back after the first time.
    EXPECT_EQ(logs.text(), line + line);
  }
}

TEST(FindUiAssets, AnIndexHtmlThatIsAFolderDoesNotCount) {
  testing::LogCapture logs;
  testing::TempDir tmp;
  // create_directories makes index.html itself a folder, so a bare test for existence would
  // wrongly take it.
  fs::create_directories(tmp / "bin" / "ui-dist" / "index.html");
  EXPECT_EQ(find_ui_assets(UiAssetsFor::server, std::nullopt, tmp / "bin"), std::nullopt);
  EXPECT_THAT(logs.text(), HasSubstr("no SPA assets found"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("CORVANEL_UI_DIST has no")));
}

TEST(UiAssetFile, ThePathThenWithHtmlThenItsIndexThenTheFolderIndex) {
  testing::TempDir tmp;
  const fs::path ui = tmp / "ui";
  make_ui(ui);
  fs::create_directories(ui / "assets");
  fs::create_directories(ui / "docs" / "guide");
  fs::create_directories(ui / "settings");  // a folder without index.html
  std::ofstream(ui / "assets" / "app.js") << "js";
  std::ofstream(ui / "about.html") << "about";
  std::ofstream(ui / "docs" / "index.html") << "docs";
  std::ofstream(ui / "docs" / "guide.html") << "guide page";
  // This sits beside `ui`, not in it. If "/../secret" could climb out, adding ".html" would find a
  // real file, and the case below would show it.
  std::ofstream(tmp / "secret.html") << "outside";
  // For example, "/about" has no file of that exact name, so about.html answers; "/docs" has no
  // docs.html, so the index in its folder does; "/settings" has neither and ends at the top
  // index.html.
  const std::pair<std::string_view, fs::path> cases[] = {
      {"/", ui / "index.html"},
      {"", ui / "index.html"},
      {"/assets/app.js", ui / "assets" / "app.js"},
      {"/about", ui / "about.html"},
      {"/docs", ui / "docs" / "index.html"},
      {"/docs/", ui / "docs" / "index.html"},
      {"/docs/guide", ui / "docs" / "guide.html"},  // the file wins over the folder of that name
      {"/settings", ui / "index.html"},
      {"/chat/abc/review", ui / "index.html"},      // a deep link: the page's router takes it
      {"/../secret", ui / "index.html"},            // leaving the folder names no file of its own
      {"/%2e%2e/secret.html", ui / "index.html"},
  };
  for (const auto& [path, file] : cases) EXPECT_EQ(ui_asset_file(ui, path), file) << path;
  // Without the top index.html the last fallback is gone, so an unknown path gives nothing, while
  // a page with its own file is still found.
  fs::remove(ui / "index.html");
  EXPECT_EQ(ui_asset_file(ui, "/chat/abc"), std::nullopt);
  EXPECT_EQ(ui_asset_file(ui, "/about"), ui / "about.html");
}

}  // namespace
}  // namespace corvanel::shell
