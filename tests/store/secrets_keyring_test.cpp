// The secret store against a real Secret Service: GNOME Keyring in a private session bus that
// the test starts itself (tests/store/keyring_session.sh, through dbus-run-session), in a
// throw-away home folder. Skips, saying why, where the keyring cannot be started.
#include "store/secrets/chunked.h"
#include "store/secrets/keyring_backend.h"
#include "store/secrets/secret_backend.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvanel::store::secrets {
namespace {

using ::testing::HasSubstr;

constexpr const char* kInsideFlag = "CORVANEL_INSIDE_KEYRING_SESSION";

TEST(RealKeyring, InsideSession) {
  if (!std::getenv(kInsideFlag)) GTEST_SKIP() << "runs only inside the private keyring session";
  testing::LogCapture logs;
  SecretStore store = open_secret_store();
  ASSERT_NE(store, nullptr) << logs.text();
  EXPECT_EQ(store->secret_backend_name(), "Secret Service");

  KeyringBackend keyring;
  auto missing = keyring.keyring_get_text(kAppService, "test/missing");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(keyring.keyring_delete_entry(kAppService, "test/missing"));

  EXPECT_TRUE(write_app_secret_verified(store, "test/short", "sk-ünïcode-1234"));
  EXPECT_EQ(*read_app_secret(store, "test/short"), "sk-ünïcode-1234");
  const std::string long_value(9000, 't');
  EXPECT_TRUE(write_app_secret_verified(store, "test/long", long_value));
  EXPECT_EQ(*read_app_secret(store, "test/long"), long_value);
  auto first_piece = keyring.keyring_get_text(kAppService, "test/long#a1");
  ASSERT_TRUE(first_piece && *first_piece);
  EXPECT_EQ(first_piece->value().size(), kKeyringEntryLimit);
  // Another service's entry of the same account stays apart.
  EXPECT_TRUE(keyring.keyring_set_text("io.corvanel.other", "test/short", "other"));
  EXPECT_EQ(*read_app_secret(store, "test/short"), "sk-ünïcode-1234");

  EXPECT_TRUE(delete_app_secret(store, "test/long"));
  EXPECT_FALSE(*read_app_secret(store, "test/long"));
  EXPECT_FALSE(*keyring.keyring_get_text(kAppService, "test/long#a1"));
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("sk-ünïcode")));
}

TEST(RealKeyring, SuiteInAPrivateSession) {
  if (std::getenv(kInsideFlag)) GTEST_SKIP() << "already inside";
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "CORVANEL_SOURCE_DIR is not set (run through ctest)";
  if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "dbus-run-session is not installed (scripts/deps installs it): real keychain not tested";
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = std::string(kInsideFlag) + "=1 sh '" + source +
                              "/tests/store/keyring_session.sh' '" + self.string() +
                              "' --gtest_filter=RealKeyring.InsideSession 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) GTEST_SKIP() << "the keyring could not be started in this environment: " << output;
  EXPECT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace corvanel::store::secrets
