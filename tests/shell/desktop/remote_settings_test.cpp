/*
 * Checks the rules for what a user types to reach a server, and the storage behind them. The
 * validators trim the input and return either a cleaned value or one sentence for the user, and
 * they are driven by tables that sit on both sides of each limit. The file tests cover the
 * settings, which are read back strictly but written in one layout, and the device token, which
 * lives in the keychain if there is one and otherwise in a file. Log captures check that failures
 * are noted without the token.
 */
#include "shell/desktop/remote_settings.h"

#include "store/secrets/chunked.h"
#include "support/fake_keyring.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::shell::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kNamesAndPasswords =
    "Leave names and passwords out of the address \u2014 the device token is the credential.";
const std::string kTokenShape = "That doesn't look like a device token \u2014 paste the whole token, with no spaces.";
const std::string kNameRule = "The device name must be 64 characters or fewer, on one line.";

TEST(ServerAddressCheck, NormalisesOrGivesTheFirstFailingSentence) {
  struct Case {
    std::string typed;
    std::optional<ServerAddress> address;
    std::string refusal;
  };
  const Case cases[] = {
      {"  HTTPS://192.168.1.20:8700/  ", ServerAddress{"https://192.168.1.20:8700", "192.168.1.20", true}, ""},
      {"https://10.0.0.5:443/", ServerAddress{"https://10.0.0.5", "10.0.0.5", true}, ""},
      {"http://[fd00::1]:8700", ServerAddress{"http://[fd00::1]:8700", "fd00::1", false}, ""},
      {"https://Study.Example.org/corvanel///", ServerAddress{"https://study.example.org/corvanel", "study.example.org", true}, ""},
      {"\u3000https://host.ts.net:8700\u00a0", ServerAddress{"https://host.ts.net:8700", "host.ts.net", true}, ""},
      {"   ", std::nullopt, "Enter the server's address."},
      {"192.168.1.20:8700", std::nullopt, "That isn't a web address \u2014 it should look like https://host:port."},
      {"study.example:8700", std::nullopt, "The address must start with http:// or https://."},
      {"no address", std::nullopt, "That isn't a web address \u2014 it should look like https://host:port."},
      {"https://[::1", std::nullopt, "That isn't a web address \u2014 it should look like https://host:port."},
      {"ftp://files.example.org", std::nullopt, "The address must start with http:// or https://."},
      {"https://me@host:8700", std::nullopt, kNamesAndPasswords},
      {"https://:secret@host:8700", std::nullopt, kNamesAndPasswords},
      {"https://host:8700/?", std::nullopt, "The address can't contain ? or # parts."},
      {"https://host:8700/#", std::nullopt, "The address can't contain ? or # parts."},
      {"https://host:8700/?a=1", std::nullopt, "The address can't contain ? or # parts."},
  };
  for (const auto& c : cases) {
    auto checked = validate_server_address(c.typed);
    if (c.address) {
      ASSERT_TRUE(checked) << c.typed << ": " << checked.error();
      EXPECT_EQ(*checked, *c.address) << c.typed << " -> " << checked->base;
    } else {
      ASSERT_FALSE(checked) << c.typed;
      EXPECT_EQ(checked.error(), c.refusal) << c.typed;
    }
  }
}

TEST(PlainHttpRule, AllowsPrivateAddressesLocalhostAndTailnetNamesOnly) {
  for (std::string host : {"localhost", "LOCALHOST.", "localhost..", "10.1.2.3", "127.0.0.1", "100.64.0.1",
                           "100.127.255.255", "172.31.0.1", "172.16.0.1", "169.254.1.1", "192.168.1.1",
                           "::ffff:192.168.1.1", "fe80::1", "fd00::1", "::1", "laptop.tail1234.ts.net",
                           "Laptop.TS.NET."})
    EXPECT_TRUE(plain_http_allowed(host)) << host;
  for (std::string host : {"100.63.255.255", "100.128.0.1", "172.32.0.1", "0.0.0.0", "::", "2001:db8::1",
                           "8.8.8.8", "::ffff:8.8.8.8", "example.com", "ts.net", ".ts.net", "evilts.net",
                           "localhost.example.com"})
    EXPECT_FALSE(plain_http_allowed(host)) << host;
}

TEST(DeviceNameCheck, TrimsAndHoldsToSixtyFourCharactersOnOneLine) {
  const std::string sixty_four_wide(64, 'x');
  std::string sixty_four_accented;
  for (int i = 0; i < 64; ++i) sixty_four_accented += "\u00e9";  // two bytes each: characters count
  struct Case {
    std::string typed;
    std::optional<std::string> name;
    std::string refusal;
  };
  // Trimming comes first, so a newline at the end is dropped while one in the middle is refused.
  // The accented name is 128 bytes long but has 64 characters and passes; one more character, as
  // in the row with "y", is too many.
  const Case cases[] = {
      {"  my laptop \n", "my laptop", ""},
      {sixty_four_wide, sixty_four_wide, ""},
      {sixty_four_accented, sixty_four_accented, ""},
      {sixty_four_wide + "y", std::nullopt, kNameRule},
      {"my\tlaptop", std::nullopt, kNameRule},
      {"two\nlines", std::nullopt, kNameRule},
      {"bell\u0085", "bell", ""},  // U+0085 is white space, trimmed at the end
      {"a\u0085b", std::nullopt, kNameRule},
      {"    ", std::nullopt, "Enter the device name the token was issued for."},
  };
  for (const auto& c : cases) {
    auto checked = validate_device_name(c.typed);
    if (c.name) {
      ASSERT_TRUE(checked) << c.typed << ": " << checked.error();
      EXPECT_EQ(*checked, *c.name);
    } else {
      ASSERT_FALSE(checked) << c.typed;
      EXPECT_EQ(checked.error(), c.refusal) << c.typed;
    }
  }
}

TEST(DeviceTokenCheck, SixteenToFiveHundredTwelveBytesWithoutSpaces) {
  struct Case {
    std::string pasted;
    bool passes;
  };
  // The length is that of the trimmed token: the row ending in a newline is pasted as 69 bytes and
  // kept as 68. The rows with a character in the middle are 65 or 66 bytes long, well within the
  // limits, so it is the space, the no-break space or the delete character that gets them refused.
  const Case cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"cvd_" + std::string(64, 'f') + "\n", true},
      {"cvd_" + std::string(30, 'f') + " " + std::string(30, 'f'), false},
      {"cvd_" + std::string(30, 'f') + "\u00a0" + std::string(30, 'f'), false},
      {"cvd_" + std::string(30, 'f') + "\x7f" + std::string(30, 'f'), false},
      {"  \t", false},
  };
  for (const auto& c : cases) {
    auto checked = validate_device_token(c.pasted);
    // The message gives the length and not the text, since the pasted value stands for a
    // credential.
    EXPECT_EQ(checked.has_value(), c.passes) << c.pasted.size() << " bytes";
    if (checked) {
      EXPECT_EQ(*checked, trim_white_space(c.pasted));
    } else {
      EXPECT_EQ(checked.error(), kTokenShape);
    }
  }
}

class RemoteFiles : public ::testing::Test {
 protected:
  std::filesystem::path config_file() const { return dir.path() / "remote-server.json"; }
  testing::TempDir dir;
};

TEST_F(RemoteFiles, SettingsReadLenientlyAndWriteInTheirFixedLayout) {
  testing::LogCapture logs;
  EXPECT_FALSE(read_remote_config(dir.path()));
  EXPECT_EQ(logs.text(), "") << "a missing file is no news";

  // The order of the keys is free, unknown ones are ignored, and a missing "active" means false.
  testing::write_file(config_file(), R"({"deviceName": "phone", "url": "https://a.example", "extra": [1]})");
  auto read = read_remote_config(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (RemoteConfig{"https://a.example", "phone", false}));

  // Leniency ends here: a value of the wrong type, a repeated key, text after the object, a number
  // for "active" and a list in place of an object each make the whole file unreadable. No part of
  // it is used.
  for (std::string broken : {R"({"url": 5, "deviceName": "phone"})", R"({"url": "u", "url": "v", "deviceName": "p"})",
                             R"({"url": "u", "deviceName": "p"} x)", R"({"url": "u", "deviceName": "p", "active": 1})",
                             R"(["u"])"}) {
    testing::write_file(config_file(), broken);
    EXPECT_FALSE(read_remote_config(dir.path())) << broken;
  }
  EXPECT_THAT(logs.text(), HasSubstr("corvanel_shell::remote warning remote-server.json is unreadable; running locally error="));

  ASSERT_TRUE(write_remote_config(dir.path(), RemoteConfig{"http://192.168.1.20:8700", "phone", true}));
  // The layout is compared byte for byte: two spaces of indent, the keys in this order and no
  // newline at the end.
  EXPECT_EQ(testing::read_file(config_file()),
            "{\n  \"url\": \"http://192.168.1.20:8700\",\n  \"deviceName\": \"phone\",\n  \"active\": true\n}");
  EXPECT_EQ(read_remote_config(dir.path()), (RemoteConfig{"http://192.168.1.20:8700", "phone", true}));
}

TEST_F(RemoteFiles, WithoutAKeychainTheTokenLivesInItsFileAlone) {
  DeviceTokenStore store{dir.path(), nullptr};
  const auto file = dir.path() / "remote-device-token";
  EXPECT_FALSE(read_device_token(store));
  testing::write_file(file, "\n");
  EXPECT_FALSE(read_device_token(store)) << "only a newline is no token";
  ASSERT_TRUE(save_device_token(store, "cvd_0123456789abcdef"));
  EXPECT_EQ(testing::read_file(file), "cvd_0123456789abcdef");
  // Exactly read and write for the owner: the mask keeps all the permission bits, so one more for
  // the group or for others would fail the comparison.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A token file edited by hand may have gained blanks or a Windows line ending, and reading trims
  // them.
  testing::write_file(file, "  cvd_0123456789abcdef\r\n");
  EXPECT_EQ(read_device_token(store), "cvd_0123456789abcdef");
  remove_device_token(store);
  EXPECT_FALSE(std::filesystem::exists(file));
  remove_device_token(store);  // nothing left to remove: still fine
}

TEST_F(RemoteFiles, AKeychainIsPreferredAndNeverSilentlyReplacedByTheFile) {
  auto keyring = std::make_shared<testing::FakeKeyring>();
  DeviceTokenStore store{dir.path(), std::make_shared<store::secrets::Chunked>(keyring, 2560)};
  const auto file = dir.path() / "remote-device-token";
  // Put in place to prove that the file is left out of account: it must be neither read as a
  // fallback nor changed by a save, and it stays until the removal at the end.
  testing::write_file(file, "cvd_from_the_file_0000");
  EXPECT_FALSE(read_device_token(store)) << "the file is not consulted while a keychain exists";

  ASSERT_TRUE(save_device_token(store, "cvd_in_the_keychain_00"));
  EXPECT_EQ(read_device_token(store), "cvd_in_the_keychain_00");
  EXPECT_EQ(testing::read_file(file), "cvd_from_the_file_0000") << "a keychain save leaves the file alone";

  testing::LogCapture logs;
  // A keychain that fails to read gives no token and a warning. The file still holds one at this
  // point, and it is not used in its place.
  keyring->fail_reads_of = "";
  EXPECT_FALSE(read_device_token(store));
  EXPECT_THAT(logs.text(), HasSubstr("warning the device token could not be read from the keychain reason="));
  keyring->fail_reads_of.reset();

  // A refused write comes back to the caller as an error, so the user learns that nothing was
  // saved. It is not made good by writing the file.
  keyring->fail_writes_of = "remote-client/";
  auto refused = save_device_token(store, "cvd_another_token_000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The system keychain refused the token \u2014 unlock it and try again.");
  keyring->fail_writes_of.reset();
  // The token of 40 bytes is over this limit of 20. It gets a sentence of its own, because
  // unlocking the keychain and trying again, as advised above, would not help.
  keyring->entry_limit = 20;
  auto store_small = DeviceTokenStore{dir.path(), std::make_shared<store::secrets::Chunked>(keyring, 2560)};
  auto too_long = save_device_token(store_small, std::string(40, 'k'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "That token is too long for the system keychain.");
  EXPECT_THAT(logs.text(), HasSubstr("warning the device token could not be saved to the keychain reason="));
  EXPECT_THAT(logs.text(), Not(HasSubstr("kkkkkkkk"))) << "no token in the logs";

  // The empty entry is written past save_device_token, under the name the store reads, so that the
  // reading side is tested by itself.
  ASSERT_TRUE(store::secrets::write_app_secret(store.keychain, "remote-client/device-token", ""));
  EXPECT_FALSE(read_device_token(store)) << "an empty entry is no token";

  // The two places are cleared independently: a keychain that refuses the removal is noted in the
  // log and must not keep the file from being deleted.
  keyring->fail_deletes_of = "";
  remove_device_token(store);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the file goes even when the keychain refuses";
  EXPECT_THAT(logs.text(), HasSubstr("warning the device token could not be removed from the keychain reason="));
}

}  // namespace
}  // namespace corvanel::shell::desktop
