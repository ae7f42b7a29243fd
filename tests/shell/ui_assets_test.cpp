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

constexpr std::string_view kNoneFound =
    "corvanel_shell::server warning no SPA assets found (resource ui-dist/ or CORVANEL_UI_DIST)";

void make_ui(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "index.html") << "<!doctype html>";
}

class FindUiAssets : public ::testing::Test {
 protected:
  testing::LogCapture logs_;
  testing::TempDir tmp_;
};

TEST_F(FindUiAssets, TheEnvironmentFolderWinsWhenItHoldsIndexHtml) {
  make_ui(tmp_ / "env");
  make_ui(tmp_ / "bin" / "ui-dist");
  EXPECT_EQ(find_ui_assets((tmp_ / "env").string(), tmp_ / "bin"), tmp_ / "env");
  EXPECT_EQ(logs_.text(), "");
}

TEST_F(FindUiAssets, AnEnvironmentFolderWithoutIndexHtmlIsWarnedAboutThenTheProgramFolderIsTried) {
  fs::create_directories(tmp_ / "env");
  make_ui(tmp_ / "bin" / "ui-dist");
  EXPECT_EQ(find_ui_assets((tmp_ / "env").string(), tmp_ / "bin"), tmp_ / "bin" / "ui-dist");
  EXPECT_EQ(logs_.text(), "corvanel_shell::server warning CORVANEL_UI_DIST has no index.html \u2014 ignoring path=" +
                              (tmp_ / "env").string() + "\n");
}

TEST_F(FindUiAssets, NeitherSourceGivesNoneWithOneWarning) {
  EXPECT_EQ(find_ui_assets(std::nullopt, tmp_ / "bin"), std::nullopt);
  EXPECT_EQ(find_ui_assets(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(logs_.text(), std::string(kNoneFound) + "\n" + std::string(kNoneFound) + "\n");
}

TEST_F(FindUiAssets, AnIndexHtmlThatIsAFolderDoesNotCount) {
  fs::create_directories(tmp_ / "bin" / "ui-dist" / "index.html");
  EXPECT_EQ(find_ui_assets(std::nullopt, tmp_ / "bin"), std::nullopt);
  EXPECT_THAT(logs_.text(), HasSubstr("no SPA assets found"));
  EXPECT_THAT(logs_.text(), Not(HasSubstr("CORVANEL_UI_DIST has no")));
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
  std::ofstream(tmp / "secret.html") << "outside";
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
  fs::remove(ui / "index.html");
  EXPECT_EQ(ui_asset_file(ui, "/chat/abc"), std::nullopt);
  EXPECT_EQ(ui_asset_file(ui, "/about"), ui / "about.html");
}

}  // namespace
}  // namespace corvanel::shell
