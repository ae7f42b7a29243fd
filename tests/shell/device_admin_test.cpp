/*
 * Runs the device command in-process and compares its exit code and the text it prints. Actions
 * and names go in through ServeOptions, and the result comes back through a string stream. The
 * fixture gives each test its own temporary data folder, so the device list lives on between the
 * runs of one test but not from one test to the next. A test that needs a paired device therefore
 * adds it first, through the same command.
 */
#include "shell/device_admin.h"

#include "support/patterns.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvanel::shell {
namespace {

using Kind = DeviceAction::Kind;

class DeviceAdminCommand : public ::testing::Test {
 protected:
  struct Outcome {
    int code;
    std::string out;
  };
  // Builds new options for each call, so one run affects the next only through the files in tmp_.
  Outcome run(Kind kind, std::string name = {}) {
    ServeOptions options;
    options.data_dir = tmp_.path();
    options.device_action = {kind, std::move(name)};
    std::ostringstream out;
    int code = run_device_admin(options, out);
    return {code, out.str()};
  }
  // What a fresh folder lists: the command that pairs into this folder, not the usual one.
  std::string no_devices() const {
    return "No devices. Add one with: " + pairing_program_word() + " --serve --data-dir " + tmp_.path().string() +
           " --add-device <name>\n";
  }
  testing::TempDir tmp_;
};

TEST_F(DeviceAdminCommand, AFreshFolderListsNoDevices) {
  auto listed = run(Kind::list);
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, no_devices());
}

TEST_F(DeviceAdminCommand, AddingPrintsTheTrimmedNameAndTheTokenOnceThenTheDeviceIsListedAsNeverSeen) {
  auto added = run(Kind::add, "  my phone  ");
  EXPECT_EQ(added.code, 0);
  // The token cannot be known beforehand, so the text is matched as a pattern: "cvd_" and 64
  // lowercase hex digits. Dots and parentheses meant literally are escaped.
  const std::string shape =
      "Added device my phone\\. Its token \\(shown ONCE \u2014 copy it now\\):\n\n  cvd_[0-9a-f]{64}\n\n"
      "Enter it in Settings \u2192 Advanced \u2192 Remote server on that device\\.\n";
  EXPECT_TRUE(corvanel::testing::matches(added.out, shape)) << added.out;

  auto listed = run(Kind::list);
  EXPECT_EQ(listed.code, 0);
  const std::string row = "my phone\tcreated \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\tlast seen never\n";
  EXPECT_TRUE(corvanel::testing::matches(listed.out, row)) << listed.out;
}

TEST_F(DeviceAdminCommand, AddingCreatesAMissingDataFolderPrivate) {
  ServeOptions options;
  // Both "new" and "data" are missing, so parent folders have to be created too.
  options.data_dir = tmp_.path() / "new" / "data";
  options.device_action = {Kind::add, "phone"};
  std::ostringstream out;
  ASSERT_EQ(run_device_admin(options, out), 0) << out.str();
  auto perms = std::filesystem::status(*options.data_dir).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(DeviceAdminCommand, StoreRefusalsArePrintedToTheOutputWithExitCodeOne) {
  // The stored "Phone" makes the first case below a duplicate that differs only in case. The
  // refusal quotes the name as typed, "phone".
  ASSERT_EQ(run(Kind::add, "Phone").code, 0);
  struct Case {
    Kind kind;
    std::string name;
    std::string out;
  };
  const Case cases[] = {
      {Kind::add, "phone", "a device named \"phone\" already exists\n"},
      {Kind::add, "", "a device name is required\n"},
      {Kind::add, std::string(65, 'x'), "a device name is at most 64 characters\n"},
      {Kind::add, "a/b", "a device name may use letters, digits, spaces, '-', '_' and '.'\n"},
      {Kind::revoke, "tablet", "no device named \"tablet\"\n"},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.kind, c.name);
    EXPECT_EQ(outcome.code, 1) << c.name;
    EXPECT_EQ(outcome.out, c.out) << c.name;
  }
}

TEST_F(DeviceAdminCommand, RevokingFindsTheDeviceWithoutRegardToCase) {
  ASSERT_EQ(run(Kind::add, "Laptop").code, 0);
  // The spaces are trimmed as well, and the answer gives the name as it was stored, "Laptop".
  auto revoked = run(Kind::revoke, " laptop ");
  EXPECT_EQ(revoked.code, 0);
  EXPECT_EQ(revoked.out, "Revoked device Laptop. Its token no longer works.\n");
  EXPECT_EQ(run(Kind::list).out, no_devices());
}

TEST_F(DeviceAdminCommand, AnUnreadableListFailsWithExitCodeOne) {
  // Puts broken JSON where the command keeps its list; the temporary stream closes, and so
  // flushes, before the run reads it.
  std::ofstream(tmp_ / "remote-devices.json") << "{not json";
  auto listed = run(Kind::list);
  EXPECT_EQ(listed.code, 1);
  EXPECT_THAT(listed.out, ::testing::StartsWith("the device list is unreadable: "));
}

}  // namespace
}  // namespace corvanel::shell
