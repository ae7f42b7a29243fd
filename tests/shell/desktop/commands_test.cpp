/*
 * Checks what a desktop command must pass before it runs, and the arithmetic behind widening and
 * zooming a window. Access depends on the window's label together with its capability, while
 * arguments are checked against the command found by name in the command table. Both checks return
 * the refusal as text, so the tests compare whole sentences.
 */
#include "shell/desktop/commands.h"

#include <gtest/gtest.h>

namespace corvanel::shell::desktop {
namespace {

TEST(CommandTable, ThirteenCommandsTheMainWindowGetsTwelve) {
  ASSERT_EQ(command_table().size(), 13u);
  const auto main = main_window_capability("main-remote", "http://127.0.0.1:1");
  const auto verify = verification_capability();
  // The two capabilities split the table with no overlap: verify_report belongs to the
  // verification window and the other twelve to the main one. The last two checks swap the labels,
  // so holding the right capability under the wrong window label is refused as well. A new command
  // needs a place in this split and a new count above.
  for (const auto& command : command_table()) {
    const bool is_report = command.name == "verify_report";
    EXPECT_EQ(check_command_access(main, "main", command).has_value(), !is_report) << command.name;
    EXPECT_EQ(check_command_access(verify, "verify-0", command).has_value(), is_report) << command.name;
    EXPECT_FALSE(check_command_access(main, "verify-0", command).has_value()) << command.name;
    EXPECT_FALSE(check_command_access(verify, "main", command).has_value()) << command.name;
  }
  EXPECT_EQ(check_command_access(verify, "main", *find_command("verify_report")).error(),
            "verify_report is not allowed in this window");
  EXPECT_EQ(find_command("no_such_command"), nullptr);
  // A permission is the command's name with underscores turned into hyphens, after "allow-".
  EXPECT_EQ(allow_permission("remote_disconnect"), "allow-remote-disconnect");
  EXPECT_EQ(main.permissions.front(), "allow-widen-window");
}

TEST(CommandArgs, RefusedBeforeTheBodyRuns) {
  // A key that is absent is reported as missing, while a required key holding null is reported as
  // the wrong type. An optional one such as token may be absent or null, but a value of another
  // type is still refused. Keys the command doesn't know, such as "extra", are let through.
  struct Case {
    const char* command;
    Json args;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"set_zoom", {{"factor", 1.25}}, ""},
      {"set_zoom", {{"factor", "big"}}, "invalid args for command set_zoom: factor must be a number"},
      {"set_zoom", Json::object(), "invalid args for command set_zoom: missing factor"},
      {"set_zoom", {{"factor", nullptr}}, "invalid args for command set_zoom: factor must be a number"},
      {"widen_window", {{"width", 900}, {"extra", true}}, ""},
      {"remote_save", {{"url", "https://a"}, {"deviceName", "laptop"}}, ""},
      {"remote_save", {{"url", "https://a"}, {"deviceName", "laptop"}, {"token", nullptr}}, ""},
      {"remote_save", {{"url", "https://a"}, {"deviceName", "laptop"}, {"token", 5}},
       "invalid args for command remote_save: token must be a string"},
      {"remote_disconnect", {{"forget", "yes"}}, "invalid args for command remote_disconnect: forget must be a boolean"},
      {"open_attachment", {{"chatId", "c"}, {"attachmentId", "a"}, {"name", "n.pdf"}}, ""},
      {"open_attachment", {{"chatId", "c"}, {"name", "n.pdf"}}, "invalid args for command open_attachment: missing attachmentId"},
      {"verify_report", {{"payload", Json::array()}}, "invalid args for command verify_report: payload must be an object"},
      {"open_logs_folder", Json::array(), "invalid args for command open_logs_folder: the arguments must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // find_command gives null for an unknown name, so each command in the table above has to exist
    // for this dereference.
    auto checked = check_command_args(*find_command(c.command), c.args);
    if (c.refusal.empty())
      EXPECT_TRUE(checked.has_value()) << checked.error();
    else
      EXPECT_EQ(checked.error(), c.refusal);
  }
}

TEST(WindowCommands, WidenNeverNarrowsAndZoomIsHeld) {
  // The wanted width is logical and is first held between 640 and 4096; the current size is in
  // physical pixels and is divided by the scale. At scale 1.5, 1200 by 900 is 800 by 600 logical,
  // so 1000 widens it to 1000 by 600 and 800 leaves it alone. The height is always kept.
  EXPECT_EQ(widened_size(500, 1, 1180, 780), std::nullopt);          // raised to 640: not wider
  EXPECT_EQ(widened_size(5000, 1, 1180, 780), (LogicalSize{4096, 780}));
  EXPECT_EQ(widened_size(1000, 1.5, 1200, 900), (LogicalSize{1000, 600}));
  EXPECT_EQ(widened_size(800, 1.5, 1200, 900), std::nullopt);          // equal is not wider
  // Zoom is held to 0.25 through 3.0, and a factor inside that range passes unchanged.
  EXPECT_DOUBLE_EQ(clamped_zoom(0.1), 0.25);
  EXPECT_DOUBLE_EQ(clamped_zoom(5), 3.0);
  EXPECT_DOUBLE_EQ(clamped_zoom(1.25), 1.25);
}

}  // namespace
}  // namespace corvanel::shell::desktop
