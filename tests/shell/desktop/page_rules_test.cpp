/*
 * Checks the functions that judge a page's address and those that build the text handed to the
 * page: drag-and-drop payloads and injected scripts. Addresses run through a table against one
 * origin, while payloads and scripts are compared with their exact text or searched for the guards
 * they must contain. The drop test needs real entries on disk, because folders are told from files
 * by looking at each path.
 */
#include "shell/desktop/page_rules.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvanel::shell::desktop {
namespace {

TEST(UrlMatchesOrigin, OnlyTheWindowsOwnOriginAndBlobOrAbout) {
  const std::string origin = "http://127.0.0.1:51234";
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:51234/", true},
      {"http://127.0.0.1:51234/sessions/abc?x=1#top", true},
      {"HTTP://127.0.0.1:51234/a", true},
      {"about:blank", true},
      {"blob:http://127.0.0.1:51234/7a9e", true},
      {"blob:https://evil.example/7a9e", true},
      {"http://localhost:51234/", false},
      {"https://127.0.0.1:51234/", false},
      {"http://127.0.0.1:51235/", false},
      {"http://127.0.0.1/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_matches_origin(c.address, origin), c.allowed) << c.address;
  EXPECT_EQ(core_origin(51234), origin);
}

TEST(DropPayload, ListsEveryPathAndTheFoldersAmongThem) {
  testing::TempDir dir;
  const auto file = dir.path() / "notes.txt";
  const auto folder = dir.path() / "chapter";
  const auto gone = dir.path() / "gone";
  std::filesystem::create_directory(folder);
  { std::ofstream(file) << "x"; }
  std::filesystem::create_directory(gone);
  std::filesystem::remove(gone);  // deleted before it is examined: a path, no folder
  // All three go into "paths", but "dirs" holds just the folder: notes.txt is a file, and the
  // deleted entry must not raise an error.
  const std::vector<std::string> paths{file.string(), folder.string(), gone.string()};
  EXPECT_EQ(drop_payload(paths).dump(),
            Json({{"kind", "drop"}, {"paths", paths}, {"dirs", {folder.string()}}}).dump());
  EXPECT_EQ(drag_enter_payload(paths).dump(), Json({{"kind", "enter"}, {"paths", paths}}).dump());
  EXPECT_EQ(drag_over_payload().dump(), R"({"kind":"over"})");
  EXPECT_EQ(drag_leave_payload().dump(), R"({"kind":"leave"})");
}

TEST(LocalInitScript, HandsTheTokenOnlyToTheCoresOrigin) {
  const std::string token(64, 'a');
  EXPECT_EQ(local_init_script("http://127.0.0.1:8123", token),
            "(() => { if (window.location.origin === \"http://127.0.0.1:8123\") { window.__CORVANEL__ = "
            "{\"baseUrl\":\"\",\"token\":\"" + token + "\"}; } })();");
  // A quote in the origin cannot end the string it stands in.
  EXPECT_NE(local_init_script("http://x\"); alert(1); (\"", token).find(R"(\"); alert(1); (\")"), std::string::npos);
}

TEST(ShellBridgeScript, ChecksTheTopFrameAndItsOriginOrScheme) {
  const auto page = shell_bridge_script("http://127.0.0.1:8123");
  EXPECT_NE(page.find("window.top !== window || window.location.origin !== \"http://127.0.0.1:8123\""), std::string::npos);
  const auto verify = shell_bridge_script("cvverify:");
  EXPECT_NE(verify.find("window.location.protocol !== \"cvverify:\""), std::string::npos);
  EXPECT_NE(page.find("crypto.getRandomValues"), std::string::npos);
  // The script tests that the page's function exists before calling it, so an event that arrives
  // before the bridge is set up does nothing instead of raising an error.
  EXPECT_EQ(emit_event_script("corvanel://drag", Json{{"kind", "over"}}),
            R"(window.__corvanelShellEmit && window.__corvanelShellEmit("corvanel://drag", {"kind":"over"});)");
}

}  // namespace
}  // namespace corvanel::shell::desktop
