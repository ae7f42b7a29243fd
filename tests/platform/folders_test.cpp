#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RoamingAppDataDir, PrefersAnAbsoluteXdgDataHomeElseTheHomeFolder) {
  ScopedEnv home("HOME", "/home/learner");
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/srv/data"));
  }
  for (const char* ignored : {"relative/data", ""}) {
    ScopedEnv data("XDG_DATA_HOME", ignored);
    EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/home/learner/.local/share")) << ignored;
  }
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/home/learner/.local/share"));
}

// Without HOME the home folder comes from the password database.
TEST(Folders, DefaultDataFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> want;
  } cases[] = {
      {"/xdg", "/home/u", fs::path("/xdg/corvanel")},
      {nullptr, "/home/u", fs::path("/home/u/.local/share/corvanel")},
      {"", "/home/u", fs::path("/home/u/.local/share/corvanel")},
      {"relative", "/home/u", fs::path("/home/u/.local/share/corvanel")},
      {"/xdg", nullptr, fs::path("/xdg/corvanel")},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(data_folder_default(), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace corvanel::platform
