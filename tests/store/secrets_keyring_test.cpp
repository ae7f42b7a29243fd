// The secret store against a real Secret Service: GNOME Keyring in a private session bus that
// the test starts itself (tests/store/keyring_session.sh, through dbus-run-session), in a
// throw-away home folder. Skips, saying why, where the keyring cannot be started. The same
// binary, run again inside a bus without a Secret Service and without any bus, shows the
// failures that only such a place gives.
#include "store/secrets/chunked.h"
#include "store/secrets/keyring_backend.h"
#include "store/secrets/secret_backend.h"
#include "support/log_capture.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>

namespace corvanel::store::secrets {
namespace {

using ::testing::HasSubstr;

// run_self_inside sets this on the child's command line. The tests that need a prepared place skip
// unless it is set, and the two tests that launch children skip when it is set, so a child never
// launches children of its own.
constexpr const char* kInsideFlag = "CORVANEL_INSIDE_KEYRING_SESSION";
constexpr std::string_view kNoAccess = "the system keychain is unavailable: no storage access: ";

// A success gives a fixed text, so a call that works where a failure is expected fails the
// comparison with a readable message instead of asking a result that holds no error for one.
std::string error_text(const SecretText& got) { return got ? std::string("no error") : got.error().text(); }
std::string error_text(const SecretDone& got) { return got ? std::string("no error") : got.error().text(); }

TEST(KeyringFailures, LibsecretAndDBusErrorsToTheStoreTexts) {
  struct Case {
    KeyringFailure failure;
    // Passed on as the second argument of keyring_failure_error. It does not turn every failure
    // into missing access: the last row sets it with a file error and still expects a platform
    // failure.
    bool no_bus;
    std::string text;
  };
  // GLib error codes are unique only within their domain, so a failure carries its domain's name
  // beside the number, and the table needs both to pick a text.
  const std::string io = "g-io-error-quark", dbus = "g-dbus-error-quark", secret = "secret-error";
  const Case cases[] = {
      {{secret, SECRET_ERROR_IS_LOCKED, "Cannot create an item in a locked collection"}, false,
       "the system keychain is unavailable: no storage access: Cannot create an item in a locked collection"},
      {{secret, SECRET_ERROR_NO_SUCH_OBJECT, "No such secret item at path: /x"}, false,
       "the system keychain is unavailable: entry not found"},
      {{secret, SECRET_ERROR_PROTOCOL, "Received invalid secret from the secret storage"}, false,
       "the system keychain is unavailable: platform failure: Received invalid secret from the secret storage"},
      {{dbus, G_DBUS_ERROR_SERVICE_UNKNOWN, "The name org.freedesktop.secrets was not provided by any .service files"},
       false,
       "the system keychain is unavailable: no storage access: The name org.freedesktop.secrets was not provided by "
       "any .service files"},
      {{dbus, G_DBUS_ERROR_NAME_HAS_NO_OWNER, "no owner"}, false, std::string(kNoAccess) + "no owner"},
      {{dbus, G_DBUS_ERROR_ACCESS_DENIED, "refused"}, false, std::string(kNoAccess) + "refused"},
      {{dbus, G_DBUS_ERROR_SPAWN_CHILD_EXITED, "exited with status 1"}, false,
       std::string(kNoAccess) + "exited with status 1"},
      {{dbus, G_DBUS_ERROR_UNKNOWN_OBJECT, "Object does not exist at path"}, false,
       "the system keychain is unavailable: platform failure: Object does not exist at path"},
      {{dbus, G_DBUS_ERROR_INVALID_ARGS, "bad"}, false, "the system keychain is unavailable: platform failure: bad"},
      {{io, G_IO_ERROR_FAILED, "Cannot autolaunch D-Bus without X11 $DISPLAY"}, true,
       std::string(kNoAccess) + "Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {{io, G_IO_ERROR_FAILED, "something else"}, false,
       "the system keychain is unavailable: platform failure: something else"},
      {{io, G_IO_ERROR_CONNECTION_REFUSED, "Could not connect: Connection refused"}, false,
       std::string(kNoAccess) + "Could not connect: Connection refused"},
      {{io, G_IO_ERROR_CLOSED, "The connection is closed"}, false, std::string(kNoAccess) + "The connection is closed"},
      {{"g-file-error-quark", 4, "other"}, true, "the system keychain is unavailable: platform failure: other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyring_failure_error(c.failure, c.no_bus).text(), c.text) << c.failure.domain << " " << c.failure.code;
  }
  // The code alone does not decide. The same number under the D-Bus domain means something else,
  // and taking it for a missing entry would hide a real failure as an absent secret.
  EXPECT_TRUE(keyring_failure_is_missing_entry({secret, SECRET_ERROR_NO_SUCH_OBJECT, "gone"}));
  EXPECT_FALSE(keyring_failure_is_missing_entry({dbus, SECRET_ERROR_NO_SUCH_OBJECT, "gone"}));

  EXPECT_EQ(invalid_keyring_attribute("account", "api-key/openai"), std::nullopt);
  // The explicit length 3 keeps the NUL and the b in the view. Without it the view would end after
  // the a, which is a valid attribute.
  EXPECT_EQ(invalid_keyring_attribute("account", std::string_view("a\0b", 3))->text(),
            "the system keychain is unavailable: invalid account: it holds a NUL character");
  // The byte FF occurs nowhere in valid UTF-8, so this one byte is enough to spoil the name.
  EXPECT_EQ(invalid_keyring_attribute("service", "io.\xFF")->text(),
            "the system keychain is unavailable: invalid service: it is not UTF-8");
}

// Runs this binary with one test inside what `wrapper` sets up; the exit code (77: the place
// could not be made here) and the output.
std::pair<int, std::string> run_self_inside(const std::string& wrapper, const std::string& test) {
  // The link gives the running binary's own path, whatever the working directory or the name it
  // was started by.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The assignment stands before the wrapper, so the wrapper inherits the flag and hands it on to
  // the test binary. The wrapper is pasted in as shell words, so callers quote the paths inside it
  // themselves. With the wrapper "env -u DISPLAY" the shell sees the flag, then env -u DISPLAY,
  // then the quoted binary and its filter. Standard error is joined to standard output because
  // popen reads only the latter.
  const std::string command = std::string(kInsideFlag) + "=1 " + wrapper + " '" + self.string() +
                              "' --gtest_filter=" + test + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  // The loop reads until fread returns 0 at the end of the output. Draining the pipe before pclose
  // matters: a child blocked on a full pipe would not reach its exit.
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // Waits for the command to end and gives a wait status, not an exit code, so it has to be
  // unpacked. A command ended by a signal has no exit code and becomes -1, which callers take
  // neither for success nor for the 77 of a place that could not be made.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Started by SuiteInAPrivateSession. The store and the bare KeyringBackend below reach the same
// Secret Service, so what is written through the store can be inspected entry by entry underneath
// it.
TEST(RealKeyring, InsideSession) {
  if (!std::getenv(kInsideFlag)) GTEST_SKIP() << "runs only inside the private keyring session";
  // Captured before the store opens, so that a failed opening can print its reason and the check
  // for leaked secrets further down covers the opening as well.
  testing::LogCapture logs;
  SecretStore store = open_secret_store();
  ASSERT_NE(store, nullptr) << logs.text();
  EXPECT_EQ(store->secret_backend_name(), "Secret Service");

  KeyringBackend keyring;
  auto missing = keyring.keyring_get_text(kAppService, "test/missing");
  ASSERT_TRUE(missing) << missing.error().text();
  // Two layers: the outer result says that the call worked, the inner optional whether an entry
  // exists. A missing entry is a success with nothing inside, and deleting one succeeds too.
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(keyring.keyring_delete_entry(kAppService, "test/missing"));

  EXPECT_TRUE(write_app_secret_verified(store, "test/short", "sk-ünïcode-1234"));
  EXPECT_EQ(*read_app_secret(store, "test/short"), "sk-ünïcode-1234");
  // Longer than one keychain entry may be, so the store has to split it. The read must give back
  // the joined value, not a piece.
  const std::string long_value(9000, 't');
  EXPECT_TRUE(write_app_secret_verified(store, "test/long", long_value));
  EXPECT_EQ(*read_app_secret(store, "test/long"), long_value);
  // Looks below the store at the first piece, which must be filled to exactly kKeyringEntryLimit
  // bytes.
  auto first_piece = keyring.keyring_get_text(kAppService, "test/long#a1");
  ASSERT_TRUE(first_piece && *first_piece);
  EXPECT_EQ(first_piece->value().size(), kKeyringEntryLimit);
  // Another service's entry of the same account stays apart.
  EXPECT_TRUE(keyring.keyring_set_text("io.corvanel.other", "test/short", "other"));
  EXPECT_EQ(*read_app_secret(store, "test/short"), "sk-ünïcode-1234");

  EXPECT_TRUE(delete_app_secret(store, "test/long"));
  EXPECT_FALSE(*read_app_secret(store, "test/long"));
  // Deleting the account must also remove its pieces. A piece left behind would keep part of the
  // secret in the keychain while the store reports it as absent.
  EXPECT_FALSE(*keyring.keyring_get_text(kAppService, "test/long#a1"));
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("sk-ünïcode")));

  // An account libsecret would cut at its NUL names no other entry.
  EXPECT_EQ(error_text(keyring.keyring_set_text(kAppService, std::string_view("test/short\0x", 12), "v")),
            "the system keychain is unavailable: invalid account: it holds a NUL character");
  // The refused name has 12 bytes: ten for test/short, the NUL and the x. Cut at the NUL it would
  // name the entry written earlier, and this read would then give "v".
  EXPECT_EQ(*read_app_secret(store, "test/short"), "sk-ünïcode-1234");
}

// A locked collection, with no prompt that could unlock it: every call says so, none reads as
// a missing entry or a done delete.
TEST(RealKeyring, LockedInsideSession) {
  if (!std::getenv(kInsideFlag)) GTEST_SKIP() << "runs only inside the private keyring session";
  KeyringBackend keyring;
  // Written while the collection is still open, since no item can be created once it is locked.
  // The later read and delete need an entry that really exists.
  ASSERT_TRUE(keyring.keyring_set_text(kAppService, "test/kept", "value"));
  // With --print-reply dbus-send waits for the answer, so the lock request has been handled before
  // the next call, and an error reply shows in the exit status.
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);
  EXPECT_EQ(error_text(keyring.keyring_set_text(kAppService, "test/new", "value")),
            std::string(kNoAccess) + "Cannot create an item in a locked collection");
  // Reading and deleting expect a different text from writing, but the same prefix, so callers can
  // see all three as missing access.
  EXPECT_EQ(error_text(keyring.keyring_get_text(kAppService, "test/kept")),
            std::string(kNoAccess) + "the entry's collection is locked");
  EXPECT_EQ(error_text(keyring.keyring_delete_entry(kAppService, "test/kept")),
            std::string(kNoAccess) + "the entry's collection is locked");
  // An entry that is in no collection is still simply missing.
  auto missing = keyring.keyring_get_text(kAppService, "test/missing");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);
}

// A session bus on which no Secret Service runs or can be started.
TEST(RealKeyring, InsideBareBus) {
  // The bus answers here, but nobody owns the secrets name. This is the live counterpart of the
  // table row for an unknown service.
  if (!std::getenv(kInsideFlag)) GTEST_SKIP() << "runs only inside a bus without a Secret Service";
  KeyringBackend keyring;
  EXPECT_EQ(error_text(keyring.keyring_get_text(kAppService, "test/any")),
            std::string(kNoAccess) + "The name org.freedesktop.secrets was not provided by any .service files");
}

// No session bus at all.
TEST(RealKeyring, InsideNoBus) {
  if (!std::getenv(kInsideFlag)) GTEST_SKIP() << "runs only without a session bus";
  // Checks the surroundings first: if some bus could still be found, the failure below would not
  // show what the test is about.
  ASSERT_TRUE(no_session_bus_reason().has_value());
  KeyringBackend keyring;
  // Only the prefix is compared, as the rest of the text is not fixed by this test.
  EXPECT_THAT(error_text(keyring.keyring_set_text(kAppService, "test/any", "v")), ::testing::StartsWith(kNoAccess));
}

// Runs the two keyring tests in separate child processes, each through its own run of the session
// script. The second locks the login collection, which would break the writes of the first if they
// shared a session.
TEST(RealKeyring, SuiteInAPrivateSession) {
  if (std::getenv(kInsideFlag)) GTEST_SKIP() << "already inside";
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "CORVANEL_SOURCE_DIR is not set (run through ctest)";
  if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0) {
    CORVANEL_SKIP_UNLESS_CI("dbus-run-session is not installed (scripts/deps installs it): real keychain not tested");
  }
  const std::string session = "sh '" + std::string(source) + "/tests/store/keyring_session.sh'";
  auto [code, output] = run_self_inside(session, "RealKeyring.InsideSession");
  // Checked before the exit code is compared with 0, so a keyring that could not be started is
  // reported as such and not as a failed test.
  if (code == 77) CORVANEL_SKIP_UNLESS_CI("the keyring could not be started in this environment: " + output);
  EXPECT_EQ(code, 0) << output;
  // An exit code of 0 is not enough: Google Test also returns 0 when the filter matches nothing or
  // the test is skipped. The summary line proves that one test really ran and passed.
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test"));

  // Without a display no unlock prompt can be shown, so the locked collection stays locked.
  std::tie(code, output) = run_self_inside("env -u DISPLAY -u WAYLAND_DISPLAY " + session, "RealKeyring.LockedInsideSession");
  if (code == 77) CORVANEL_SKIP_UNLESS_CI("the keyring could not be started in this environment: " + output);
  EXPECT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test"));
}

TEST(RealKeyring, WithoutASecretServiceOrABus) {
  if (std::getenv(kInsideFlag)) GTEST_SKIP() << "already inside";
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "CORVANEL_SOURCE_DIR is not set (run through ctest)";
  if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0) {
    CORVANEL_SKIP_UNLESS_CI("dbus-run-session is not installed (scripts/deps installs it)");
  }
  // No 77 is handled here, since no keyring has to start. The closing -- ends the options of
  // dbus-run-session, so what follows is the command to run.
  auto [code, output] = run_self_inside(
      "dbus-run-session --config-file='" + std::string(source) + "/tests/store/bare_session_bus.conf' --",
      "RealKeyring.InsideBareBus");
  EXPECT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test"));

  // An empty runtime folder, so no socket named "bus" can be found there. Removing the address and
  // DISPLAY as well takes away the other ways to a bus.
  testing::TempDir runtime;
  std::tie(code, output) = run_self_inside("env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR='" +
                                               runtime.path().string() + "'",
                                           "RealKeyring.InsideNoBus");
  EXPECT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace corvanel::store::secrets
