#include "shell/ui_assets.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kNoneFound =
    "corvanel_shell::serve warning no SPA assets found (resource ui-dist/ or CORVANEL_UI_DIST); the API still serves";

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
  EXPECT_EQ(logs_.text(), "corvanel_shell::serve warning CORVANEL_UI_DIST has no index.html \u2014 ignoring path=" +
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

}  // namespace
}  // namespace corvanel::shell
