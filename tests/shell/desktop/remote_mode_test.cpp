/*
 * Checks remote mode from the saved files to the page: the decision at start, the script that
 * hands the connection to the page, and the status, save, connect and disconnect commands. The
 * commands work on two files, the settings and the device token, and report through an answer and
 * a relaunch flag. What is saved and what is in use are kept apart: a command changes the files,
 * while the endpoint passed to it describes the running shell until it relaunches. Tests put file
 * contents in place directly and then look at the answer, the files and the logs.
 */
#include "shell/desktop/remote_mode.h"

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::shell::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 68 bytes with no spaces, so it passes the token check, and distinct enough to search for in the
// logs.
const std::string kGoodToken = "cvd_" + std::string(64, 'a');

class RemoteModeTest : public ::testing::Test {
 protected:
  // Writes the text as it is, past the checks of the save command, so that a test can start from
  // settings that command would refuse or from broken JSON.
  void save_settings(const std::string& json) { testing::write_file(dir.path() / "remote-server.json", json); }
  void save_token(const std::string& token) { testing::write_file(dir.path() / "remote-device-token", token); }
  std::optional<RemoteConfig> settings() const { return read_remote_config(dir.path()); }

  // Must be declared before the state, whose initializer takes its path from here.
  testing::TempDir dir;
  // The store has no keychain, so the token lives in its file and the commands report "file" as
  // the storage.
  ShellDataState state{dir.path(), DeviceTokenStore{dir.path(), nullptr}};
};

TEST_F(RemoteModeTest, TheStartDecidesFromTheSavedSettings) {
  testing::LogCapture logs;
  EXPECT_FALSE(decide_remote_mode(state)) << "no settings";
  save_settings(R"({"url": "http://192.168.1.20:8700", "deviceName": "phone", "active": false})");
  EXPECT_FALSE(decide_remote_mode(state)) << "inactive";
  // Having no settings, or inactive ones, is the normal local case and must leave no line in the
  // log.
  EXPECT_EQ(logs.text(), "");

  // An active but unusable address also means running locally, this time with a warning that gives
  // the reason.
  save_settings(R"({"url": "ftp://192.168.1.20", "deviceName": "phone", "active": true})");
  EXPECT_FALSE(decide_remote_mode(state));
  EXPECT_THAT(logs.text(), HasSubstr("warning the saved remote server address is invalid; running locally "
                                     "reason=\"The address must start with http:// or https://.\""));

  save_token(kGoodToken);
  // The address is checked again when it is read, so the slash saved here is gone from the
  // endpoint.
  save_settings(R"({"url": "http://192.168.1.20:8700/", "deviceName": "phone", "active": true})");
  auto endpoint = decide_remote_mode(state);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(*endpoint, (RemoteEndpoint{"http://192.168.1.20:8700", "192.168.1.20", false, "phone", kGoodToken, std::nullopt}));
  EXPECT_THAT(logs.text(), HasSubstr("info remote mode: using a Corvanel server instead of the local core "
                                     "server=http://192.168.1.20:8700"));

  // Two faults at once: plain http to a public address, and a name of 65 characters, one over the
  // limit. The name is merely emptied, while the address still gives an endpoint, marked as
  // blocked. Returning none would look like "no remote server" and start the local core instead.
  save_settings(R"({"url": "http://203.0.113.9:8700", "deviceName": ")" + std::string(65, 'n') + R"(", "active": true})");
  auto blocked = decide_remote_mode(state);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->token, "") << "the token stays home";
  EXPECT_EQ(blocked->device_name, "") << "a refused name becomes empty";
  EXPECT_EQ(blocked->blocked, std::string(kPlainHttpRefusal));
  EXPECT_THAT(logs.text(), HasSubstr("warning plain http to a non-private host is refused; the token stays home "
                                     "server=http://203.0.113.9:8700"));
  // The capture has run since the start of the test, so this also covers the case above where the
  // token was in use.
  EXPECT_THAT(logs.text(), Not(HasSubstr(kGoodToken)));

  // A missing token does not block the endpoint. It comes back with an empty token.
  std::filesystem::remove(dir.path() / "remote-device-token");
  save_settings(R"({"url": "https://study.example.org", "deviceName": "phone", "active": true})");
  auto tokenless = decide_remote_mode(state);
  ASSERT_TRUE(tokenless);
  EXPECT_EQ(tokenless->token, "");
  EXPECT_FALSE(tokenless->blocked);
}

TEST_F(RemoteModeTest, TheHandOverScriptNamesItsOriginAndTheServer) {
  RemoteEndpoint endpoint{"http://192.168.1.20:8700", "192.168.1.20", false, "phone", kGoodToken, std::nullopt};
  EXPECT_EQ(remote_init_script("corvanel://localhost", endpoint),
            "(() => { if (window.location.origin === \"corvanel://localhost\") { window.__CORVANEL__ = "
            "{\"baseUrl\":\"http://192.168.1.20:8700\",\"token\":\"" + kGoodToken +
                "\",\"remote\":{\"name\":\"192.168.1.20\",\"url\":\"http://192.168.1.20:8700\",\"deviceName\":\"phone\","
                "\"clientVersion\":\"1.0.1\",\"apiCompat\":1,\"blocked\":null}}; } })();");
  // decide_remote_mode gives a blocked endpoint an empty token, but here one is set by hand. The
  // script must leave it out on its own account and not rely on its caller.
  endpoint.blocked = "refused";
  endpoint.token = "should not appear";
  const auto blocked = remote_init_script("corvanel://localhost", endpoint);
  EXPECT_THAT(blocked, HasSubstr("\"token\":\"\""));
  EXPECT_THAT(blocked, HasSubstr("\"blocked\":\"refused\""));
  EXPECT_THAT(blocked, Not(HasSubstr("should not appear")));
}

TEST_F(RemoteModeTest, EveryCommandChecksTheWindowFirstAndThenTheStartedShell) {
  const Json no_args = Json::object();
  // Three of these calls also lack a state, and the save has no arguments either. That the
  // window's sentence comes back all the same proves that this check runs first.
  for (auto outcome : {remote_status_command("verify-1", &state, std::nullopt),
                       remote_save_command("other", nullptr, std::nullopt, no_args),
                       remote_connect_command("other", nullptr),
                       remote_disconnect_command("other", nullptr, std::nullopt, no_args)}) {
    ASSERT_FALSE(outcome.answer);
    EXPECT_EQ(outcome.answer.error(), kOnlyMainRemote);
  }
  // The save needs a usable address and name here, because they are judged before the state. With
  // empty arguments it would fail on those and never reach kStillStarting.
  Json save{{"url", "https://h.example"}, {"deviceName", "phone"}};
  for (auto outcome : {remote_status_command("main", nullptr, std::nullopt),
                       remote_save_command("main", nullptr, std::nullopt, save),
                       remote_connect_command("main", nullptr),
                       remote_disconnect_command("main", nullptr, std::nullopt, no_args)}) {
    ASSERT_FALSE(outcome.answer);
    EXPECT_EQ(outcome.answer.error(), kStillStarting);
  }
  // The address is judged before the shell's state is asked for.
  auto early = remote_save_command("main", nullptr, std::nullopt, Json{{"url", "ftp://x"}, {"deviceName", "p"}});
  EXPECT_EQ(early.answer.error(), "The address must start with http:// or https://.");
}

TEST_F(RemoteModeTest, SaveStoresTheCheckedFormsAndKeepsTheMode) {
  // Each field carries something to clean: spaces, capitals and a final slash in the address,
  // spaces around the name, a newline after the token. The files must hold the cleaned forms.
  auto first = remote_save_command(
      "main", &state, std::nullopt,
      Json{{"url", "  HTTPS://Study.Example.org:8700/ "}, {"deviceName", " phone "}, {"token", kGoodToken + "\n"}});
  ASSERT_TRUE(first.answer) << first.answer.error();
  EXPECT_FALSE(first.relaunch);
  EXPECT_EQ(settings(), (RemoteConfig{"https://study.example.org:8700", "phone", false}));
  EXPECT_EQ(*first.answer, (Json{{"mode", "local"},
                                 {"config", {{"url", "https://study.example.org:8700"}, {"deviceName", "phone"}, {"active", false}}},
                                 {"tokenSaved", true},
                                 {"storage", "file"},
                                 {"server", nullptr}}));
  EXPECT_EQ(testing::read_file(dir.path() / "remote-device-token"), kGoodToken);

  // Active settings are put in place to show that a save changes the address and the name but not
  // the mode. The token of three blanks counts as none given, so the stored one stays.
  save_settings(R"({"url": "https://old.example", "deviceName": "old", "active": true})");
  auto again = remote_save_command("main", &state, std::nullopt,
                                   Json{{"url", "https://new.example"}, {"deviceName", "phone"}, {"token", "   "}});
  ASSERT_TRUE(again.answer);
  EXPECT_EQ(settings(), (RemoteConfig{"https://new.example", "phone", true})) << "active stays";
  EXPECT_TRUE((*again.answer)["tokenSaved"].get<bool>()) << "a blank token keeps the saved one";

  struct Refused {
    Json args;
    std::string sentence;
  };
  // Each case has one bad field, and the first two carry a well-formed new token. If the token
  // were written before the address and the name had passed, the file would hold the b's
  // afterwards. The third would change the settings if they were written before the token was
  // checked.
  const Refused refused[] = {
      {Json{{"url", "http://203.0.113.9"}, {"deviceName", "p"}, {"token", "cvd_" + std::string(64, 'b')}},
       std::string(kPlainHttpRefusal)},
      {Json{{"url", "https://ok.example"}, {"deviceName", "  "}, {"token", "cvd_" + std::string(64, 'b')}},
       "Enter the device name the token was issued for."},
      {Json{{"url", "https://ok.example"}, {"deviceName", "p"}, {"token", "short"}},
       "That doesn't look like a device token \u2014 paste the whole token, with no spaces."},
  };
  for (const auto& c : refused) {
    auto outcome = remote_save_command("main", &state, std::nullopt, c.args);
    ASSERT_FALSE(outcome.answer) << c.args.dump();
    EXPECT_EQ(outcome.answer.error(), c.sentence);
  }
  EXPECT_EQ(settings(), (RemoteConfig{"https://new.example", "phone", true})) << "nothing refused was stored";
  EXPECT_EQ(testing::read_file(dir.path() / "remote-device-token"), kGoodToken);

  // Settings that cannot be read do not stop a save. They count as absent, so the new file starts
  // out inactive.
  save_settings("{broken");
  auto over_corrupt = remote_save_command("main", &state, std::nullopt, Json{{"url", "https://a.example"}, {"deviceName", "p"}});
  ASSERT_TRUE(over_corrupt.answer);
  EXPECT_EQ(settings(), (RemoteConfig{"https://a.example", "p", false}));
}

TEST_F(RemoteModeTest, ConnectNeedsAUsableAddressAndATokenThenRelaunches) {
  auto none = remote_connect_command("main", &state);
  EXPECT_EQ(none.answer.error(), kSaveAddressFirst);
  // Broken settings get the same sentence as missing ones, since both leave no address to connect
  // to.
  save_settings("not json");
  EXPECT_EQ(remote_connect_command("main", &state).answer.error(), kSaveAddressFirst);

  // A token is present, so the refusal comes from the address alone. "active" is left out, which
  // reads as false, and a refused connect must leave it so.
  save_settings(R"({"url": "http://8.8.8.8:8700", "deviceName": "p"})");
  save_token(kGoodToken);
  EXPECT_EQ(remote_connect_command("main", &state).answer.error(), kPlainHttpRefusal);
  EXPECT_EQ(settings(), (RemoteConfig{"http://8.8.8.8:8700", "p", false}));

  std::filesystem::remove(dir.path() / "remote-device-token");
  // Plain http is allowed to localhost in any letter case, so this address passes and the check
  // goes on to the token, which has just been removed.
  save_settings(R"({"url": "HTTP://LOCALHOST:8700/", "deviceName": "p"})");
  EXPECT_EQ(remote_connect_command("main", &state).answer.error(), kSaveTokenFirst);

  save_token(kGoodToken);
  // Started only now, so that the whole log can be compared with a single line, free of the
  // warnings from the broken file above.
  testing::LogCapture logs;
  auto connected = remote_connect_command("main", &state);
  ASSERT_TRUE(connected.answer);
  EXPECT_TRUE(connected.relaunch);
  EXPECT_EQ(*connected.answer, Json(nullptr));
  EXPECT_EQ(settings(), (RemoteConfig{"HTTP://LOCALHOST:8700/", "p", true})) << "stored as read, not normalised";
  EXPECT_EQ(logs.text(), "corvanel_shell::remote info relaunching into remote mode\n");
}

TEST_F(RemoteModeTest, DisconnectRelaunchesOnlyFromRemoteMode) {
  // Stands for the endpoint the shell is running with. Passing it or std::nullopt decides whether
  // a disconnect has to relaunch, whatever the settings file says.
  const RemoteEndpoint in_use{"http://127.0.0.1:8700", "127.0.0.1", false, "p", kGoodToken, std::nullopt};
  save_settings(R"({"url": "http://127.0.0.1:8700", "deviceName": "p", "active": true})");
  save_token(kGoodToken);
  {
    testing::LogCapture logs;
    auto local = remote_disconnect_command("main", &state, std::nullopt, Json::object());
    EXPECT_EQ(local.answer, Json(nullptr));
    EXPECT_FALSE(local.relaunch);
    EXPECT_EQ(logs.text(), "");
    // The saved mode is switched off even when the shell already runs locally, so the next start
    // stays local too.
    EXPECT_EQ(settings()->active, false);
  }
  // The first disconnect cleared the flag, so it is set again to show that leaving remote mode
  // clears it as well.
  save_settings(R"({"url": "http://127.0.0.1:8700", "deviceName": "p", "active": true})");
  testing::LogCapture logs;
  // A null "forget" counts as not asked for: the address, the name and the token file all stay,
  // ready for a later connect.
  auto leave = remote_disconnect_command("main", &state, in_use, Json{{"forget", nullptr}});
  EXPECT_TRUE(leave.relaunch);
  EXPECT_EQ(settings(), (RemoteConfig{"http://127.0.0.1:8700", "p", false}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "remote-device-token"));
  EXPECT_THAT(logs.text(), HasSubstr("info relaunching on this computer's own data"));

  // The settings are already inactive by now, yet the relaunch is still asked for, because the
  // endpoint in use decides it. Forgetting removes both files.
  auto forget = remote_disconnect_command("main", &state, in_use, Json{{"forget", true}});
  EXPECT_TRUE(forget.relaunch);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "remote-device-token"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "remote-server.json"));

  // With both files gone the shell is still in remote mode until it relaunches, so the mode and
  // the server come from the endpoint while the config is null.
  auto status = remote_status_command("main", &state, in_use);
  EXPECT_EQ(*status.answer, (Json{{"mode", "remote"},
                                  {"config", nullptr},
                                  {"tokenSaved", false},
                                  {"storage", "file"},
                                  {"server", {{"name", "127.0.0.1"}, {"url", "http://127.0.0.1:8700"}}}}));
}

}  // namespace
}  // namespace corvanel::shell::desktop
