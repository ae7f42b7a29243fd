// The service-level secret operations and the start-up probe, over a keychain that misbehaves.
#include "store/secrets/chunked.h"
#include "store/secrets/keyring_backend.h"
#include "store/secrets/secret_backend.h"
#include "support/fake_keyring.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>

namespace corvanel::store::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeKeyring;

// Puts a chunked store over a new fake into `store` and returns the fake. Both share its
// ownership, so a test can change its behaviour or read raw entries while the store is using it.
std::shared_ptr<FakeKeyring> keyring_in(SecretStore& store) {
  auto keyring = std::make_shared<FakeKeyring>();
  store = std::make_shared<Chunked>(keyring, kKeyringEntryLimit);
  return keyring;
}

TEST(SecretErrors, TextsNameTheirCase) {
  EXPECT_EQ(SecretError::unavailable("x").text(), "the system keychain is unavailable: x");
  EXPECT_EQ(SecretError::unreadable("a/b", "why").text(), "a keychain entry is unreadable (a/b): why");
  EXPECT_EQ(SecretError::too_large("a", 5, 4).text(), "a keychain entry is too large (a): 5 bytes, limit 4");
  EXPECT_EQ(SecretError::no_store().text(), "no system keychain is in use (credentials stay in protected files)");
}

TEST(AppSecrets, WithoutAStoreReadsAreAbsentWritesFailDeletesSucceed) {
  // An empty pointer stands for running without a keychain. Reads and deletes treat that as
  // nothing stored, but a write must fail, or the caller would believe that the secret had been
  // kept.
  const SecretStore none;
  auto read = read_app_secret(none, "api-key/X");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_EQ(write_app_secret(none, "api-key/X", "v").error().text(),
            "no system keychain is in use (credentials stay in protected files)");
  // The missing store has to be reported as such. A read-back would find nothing and blame a
  // mismatch instead.
  EXPECT_TRUE(write_app_secret_verified(none, "api-key/X", "v").error().is<SecretError::NoStore>());
  EXPECT_TRUE(delete_app_secret(none, "api-key/X"));
}

TEST(AppSecrets, VerifiedWriteCatchesASilentStore) {
  SecretStore store;
  auto keyring = keyring_in(store);
  EXPECT_TRUE(write_app_secret_verified(store, "api-key/X", "sk-secret"));
  EXPECT_EQ(keyring->raw(kAppService, "api-key/X"), "sk-secret");
  // The write itself reports no error from here on, so only the comparison after reading back can
  // notice the loss. The expected text is the one from that comparison.
  keyring->forget_writes = true;
  auto silent = write_app_secret_verified(store, "api-key/Y", "sk-other");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(),
            "a keychain entry is unreadable (api-key/Y): the value read back does not match what was written");
  // Switched off again so that the next failure can only come from the read. Account W still
  // works, which shows that the failing read is tied to Z.
  keyring->forget_writes = false;
  keyring->fail_reads_of = "api-key/Z";
  EXPECT_TRUE(write_app_secret_verified(store, "api-key/W", "w"));
  EXPECT_FALSE(write_app_secret_verified(store, "api-key/Z", "z"));
}

TEST(SecretProbe, AWorkingStoreIsKeptAndLeavesNoProbeEntry) {
  SecretStore store;
  auto keyring = keyring_in(store);
  testing::LogCapture logs;
  // The probe hands back the very store it was given, not a new one, so the pointers are compared.
  EXPECT_EQ(probe_secret_store(store), store);
  EXPECT_TRUE(keyring->accounts(kAppService).empty());
  EXPECT_THAT(logs.text(), HasSubstr("credentials are stored in the system keychain backend=\"fake keychain\""));
}

// One way to break the fake, the reason that must reach the log, and what remains in the keychain
// afterwards.
struct ProbeFailure {
  const char* name;
  std::function<void(FakeKeyring&)> break_it;
  const char* reason;
  // True only where the delete itself fails. In the other cases the entry was never stored or has
  // been removed again, even after a failed read.
  bool probe_entry_left;
};

TEST(SecretProbe, FailuresDropTheStoreWithTheirReason) {
  const ProbeFailure cases[] = {
      {"silent", [](FakeKeyring& k) { k.forget_writes = true; },
       "a keychain entry is unreadable (probe/startup): the probe value did not read back", false},
      {"write fails", [](FakeKeyring& k) { k.fail_writes_of = ""; },
       "the system keychain is unavailable: platform failure: write", false},
      // A read failure still deletes the probe entry.
      {"read fails", [](FakeKeyring& k) { k.fail_reads_of = "probe/startup"; },
       "the system keychain is unavailable: platform failure: read", false},
      {"delete fails", [](FakeKeyring& k) { k.fail_deletes_of = ""; },
       "the system keychain is unavailable: platform failure: delete", true},
  };
  for (const auto& c : cases) {
    // A new store and fake for each case, so neither the damage nor a leftover probe entry carries
    // over to the next one.
    SecretStore store;
    auto keyring = keyring_in(store);
    c.break_it(*keyring);
    testing::LogCapture logs;
    EXPECT_EQ(probe_secret_store(store), nullptr) << c.name;
    EXPECT_THAT(logs.text(), HasSubstr("the system keychain failed its startup check; credentials stay in "
                                       "protected files backend=\"fake keychain\" reason=\"" +
                                       std::string(c.reason) + "\""))
        << c.name;
    // Asks the fake directly, below the dropped store, whether the probe's entry is still there.
    EXPECT_EQ(keyring->raw(kAppService, kProbeAccount).has_value(), c.probe_entry_left) << c.name;
  }
}

// A keychain whose writes wait for the test: the Secret Service waiting for a prompt that no
// prompter will ever show.
class StalledKeyring final : public store::secrets::KeyringEntries {
 public:
  std::string debug_description() const override { return "StalledKeyring"; }
  std::string_view backend_name() const override { return "stalled keychain"; }
  // Success with an empty optional: an absent entry, not an error. Only writes block, so the probe
  // gets stuck at its write.
  SecretText keyring_get_text(std::string_view, std::string_view) override { return std::optional<std::string>(); }
  SecretDone keyring_set_text(std::string_view, std::string_view, std::string_view) override {
    // Blocks the calling thread until release() is called. The probe therefore has to wait for it
    // from another thread to be able to give up.
    gate_.wait();
    return {};
  }
  SecretDone keyring_delete_entry(std::string_view, std::string_view) override { return {}; }
  // To be called at most once, since setting a promise's value a second time throws.
  void release() { released_.set_value(); }

 private:
  // Must stay declared before gate_, whose initialiser takes its future from this promise. Members
  // are initialised in declaration order.
  std::promise<void> released_;
  std::shared_future<void> gate_ = released_.get_future().share();
};

TEST(SecretProbe, AKeychainThatNeverAnswersIsGivenUpAfterTheLimit) {
  auto keyring = std::make_shared<StalledKeyring>();
  SecretStore store = std::make_shared<Chunked>(keyring, kKeyringEntryLimit);
  testing::LogCapture logs;
  // Returns while the write is still blocked. A limit of 50 ms keeps the test short, and the same
  // number must appear in the log text.
  EXPECT_EQ(probe_secret_store(store, std::chrono::milliseconds(50)), nullptr);
  EXPECT_THAT(logs.text(), HasSubstr("the system keychain did not answer its startup check within 50 ms; "
                                     "credentials stay in protected files backend=\"stalled keychain\""));
  keyring->release();  // the probe's own thread ends
}

TEST(SecretProbe, ACandidateThatCouldNotBeBuiltGivesNoStore) {
  testing::LogCapture logs;
  // The probe also accepts the error of a failed construction in place of a store, and turns it
  // into a logged reason and a null store.
  EXPECT_EQ(probe_secret_store(std::unexpected(SecretError::unavailable("no bus"))), nullptr);
  EXPECT_THAT(logs.text(), HasSubstr("no system keychain; credentials stay in protected files"));
}

// Without any session bus the Secret Service is unreachable: the probe fails quickly and
// cleanly and the process runs with protected files.
TEST(SecretProbe, NoSessionBusFailsTheProbeCleanly) {
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_display = std::getenv("DISPLAY");
  // Copied at once, because setenv may invalidate what getenv returned. The saved pointers are
  // used afterwards only to tell a variable that was set from one that was not.
  const std::string bus = saved_bus ? saved_bus : "";
  const std::string display = saved_display ? saved_display : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvanel-test-bus", 1);
  ::unsetenv("DISPLAY");
  testing::LogCapture logs;
  // An address is set, though a dead one, so the attempt gets as far as the startup check. With no
  // hint of a bus at all the log has a different text, as WithoutASessionBusThereIsNoStore
  // expects.
  EXPECT_EQ(open_secret_store(), nullptr);
  EXPECT_THAT(logs.text(), HasSubstr("the system keychain failed its startup check"));
  EXPECT_THAT(logs.text(), HasSubstr("backend=\"Secret Service\""));
  if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // No else branch is needed: DISPLAY was cleared above, which already matches a variable that was
  // unset before.
  if (saved_display) ::setenv("DISPLAY", display.c_str(), 1);
}

// Sets or clears environment variables for one test and puts the old values back.
class KeyringEnvironment {
 public:
  void set(const char* name, const char* value) {
    // Only the first call for a name saves the old value. XDG_CACHE_HOME is set twice in one test
    // below, and saving again would restore that test's own folder instead of the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A null value clears the variable, which GLib may treat differently from an empty one.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~KeyringEnvironment() {
    for (const auto& [name, value] : saved_) set_back(name, value);
  }

 private:
  static void set_back(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // The value each variable had before its first change; nullopt means it was unset and is to be
  // cleared again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// GLib finds a session bus through the address variable, a "bus" socket in the user's runtime
// folder (else the cache folder) or an X display; with none of them the keychain is known to be
// unreachable without loading the Secret Service client.
TEST(SecretProbe, SessionBusHintsDecideWhetherTheKeychainIsTried) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directories(dir / "bus-run");
  // A plain empty file is enough: the check looks for the path and does not connect to it.
  testing::write_file(dir / "bus-run" / "bus", "");
  // Kept as named strings because the table below stores their c_str() pointers, which must stay
  // valid through the loop and the checks after it.
  const std::string run = (dir / "run").string(), bus_run = (dir / "bus-run").string();
  struct Case {
    const char* name;
    const char* bus_address;
    const char* display;
    const char* runtime_dir;
    bool reachable;
  };
  // Each reachable row has exactly one hint, so each hint is shown to be enough by itself. The
  // first row has none: its runtime folder exists but holds no "bus".
  const Case cases[] = {
      {"nothing", nullptr, nullptr, run.c_str(), false},
      {"address", "unix:path=/nonexistent/bus", nullptr, run.c_str(), true},
      {"display", nullptr, ":0", run.c_str(), true},
      {"socket in the runtime folder", nullptr, nullptr, bus_run.c_str(), true},
  };
  for (const Case& c : cases) {
    // Built anew in each round, so its destructor restores the environment before the next case
    // sets its own.
    KeyringEnvironment env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.bus_address);
    env.set("DISPLAY", c.display);
    env.set("XDG_RUNTIME_DIR", c.runtime_dir);
    auto reason = no_session_bus_reason();
    EXPECT_EQ(!reason.has_value(), c.reachable) << c.name;
  }
  KeyringEnvironment env;
  env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  env.set("DISPLAY", nullptr);
  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("XDG_CACHE_HOME", bus_run.c_str());
  EXPECT_FALSE(no_session_bus_reason()) << "the cache folder stands in for a missing runtime folder";
  env.set("XDG_CACHE_HOME", run.c_str());
  // The folder in the message is the one that was really searched, here the cache folder.
  EXPECT_EQ(no_session_bus_reason(),
            "no session bus (DBUS_SESSION_BUS_ADDRESS and DISPLAY are unset and " + run + "/bus does not exist)");
}

TEST(SecretProbe, WithoutASessionBusThereIsNoStore) {
  testing::TempDir dir;
  KeyringEnvironment env;
  env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  env.set("DISPLAY", nullptr);
  // The folder is declared before the environment object, so the variable is put back before the
  // folder it names is removed.
  env.set("XDG_RUNTIME_DIR", dir.path().c_str());
  testing::LogCapture logs;
  EXPECT_EQ(open_secret_store(), nullptr);
  // The expected text stops before the details in brackets, which contain the temporary folder's
  // path.
  EXPECT_THAT(logs.text(), HasSubstr("no system keychain; credentials stay in protected files reason=\"the system "
                                     "keychain is unavailable: no session bus"));
}

}  // namespace
}  // namespace corvanel::store::secrets
