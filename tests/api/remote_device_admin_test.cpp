/*
 * Runs the commands that add, list and revoke devices against a store in a temporary directory,
 * and checks exit codes and exact output. Each command writes its text to the stream it is given
 * and returns 0 on success or 1 on failure. Tests also call the store directly to prepare devices
 * or to use a token.
 */
#include "api/remote/device_admin.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvanel::api::remote {
namespace {

class DeviceAdminTest : public ::testing::Test {
 protected:
  // Takes generic lambdas, so a test can fix a command's other arguments and leave the store and
  // stream to this helper.
  std::pair<int, std::string> run(auto command) {
    std::ostringstream out;
    int code = command(*store_, out);
    return {code, out.str()};
  }

  testing::TempDir dir_;
  // The clock stands still at 2026-01-01T00:00:00.000Z, which makes the printed times predictable.
  // The store is declared after dir_ because its path comes from it.
  std::shared_ptr<RemoteDevices> store_ = open_remote_devices_with_clock(dir_ / "remote-devices.json", [] {
    return std::uint64_t{1'767'225'600'000};
  });
};

TEST_F(DeviceAdminTest, AddListRevoke) {
  auto [none_code, none] = run([](auto& s, auto& o) { return list_devices_command(s, o, "pair --here"); });
  EXPECT_EQ(none_code, 0);
  EXPECT_EQ(none, "No devices. Add one with: pair --here\n");

  auto [add_code, added] = run([](auto& s, auto& o) { return add_device_command(s, "  Laptop ", o); });
  EXPECT_EQ(add_code, 0);
  auto token_at = added.find("  cvd_");
  ASSERT_NE(token_at, std::string::npos);
  // Adding 2 skips the indentation, and 68 is the "cvd_" prefix of 4 characters plus 64 hex
  // digits.
  std::string token = added.substr(token_at + 2, 68);
  EXPECT_EQ(added,
            "Added device Laptop. Its token (shown ONCE \u2014 copy it now):\n\n  " + token +
                "\n\nEnter it in Settings \u2192 Advanced \u2192 Remote server on that device.\n");
  EXPECT_TRUE(store_->verify_device_token(token));
  // The check above only notes the use; this call writes it. Phone's token is never checked, so
  // its row says "never".
  store_->record_last_seen();
  ASSERT_TRUE(store_->register_device("Phone"));

  auto [list_code, listed] = run([](auto& s, auto& o) { return list_devices_command(s, o, "pair --here"); });
  EXPECT_EQ(list_code, 0);
  EXPECT_EQ(listed,
            "Laptop\tcreated 2026-01-01T00:00:00.000Z\tlast seen 2026-01-01T00:00:00.000Z\n"
            "Phone\tcreated 2026-01-01T00:00:00.000Z\tlast seen never\n");

  auto [revoke_code, revoked] = run([](auto& s, auto& o) { return revoke_device_command(s, "laptop", o); });
  EXPECT_EQ(revoke_code, 0);
  EXPECT_EQ(revoked, "Revoked device Laptop. Its token no longer works.\n");
}

TEST_F(DeviceAdminTest, FailuresPrintTheStoreMessageAndExitOne) {
  ASSERT_TRUE(store_->register_device("Laptop"));
  struct Case {
    // Each generic lambda has its own type, so std::function is what lets them share one table.
    std::function<int(RemoteDevices&, std::ostream&)> command;
    const char* output;
  };
  std::vector<Case> cases{
      {[](auto& s, auto& o) { return add_device_command(s, "LAPTOP", o); },
       "a device named \"LAPTOP\" already exists\n"},
      {[](auto& s, auto& o) { return add_device_command(s, "a/b", o); },
       "a device name may use letters, digits, spaces, '-', '_' and '.'\n"},
      {[](auto& s, auto& o) { return add_device_command(s, "", o); }, "a device name is required\n"},
      {[](auto& s, auto& o) { return revoke_device_command(s, "Tablet", o); }, "no device named \"Tablet\"\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(c.command(*store_, out), 1);
    EXPECT_EQ(out.str(), c.output);
  }
}

}  // namespace
}  // namespace corvanel::api::remote
