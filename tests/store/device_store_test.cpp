#include "store/devices/device_store.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace corvanel::store {
namespace {

// A random generator that cannot deliver refuses the pairing instead of ending the process,
// and leaves the device list as it was.
TEST(DeviceStore, AFailingRandomSourceAnswersMintFailed) {
  testing::TempDir dir;
  bool fail = true;
  auto random = [&fail](std::size_t size) -> std::expected<std::string, std::error_code> {
    if (fail) return std::unexpected(std::make_error_code(std::errc::function_not_supported));
    return std::string(size, '\x01');
  };
  auto store = open_device_store_with_clock(dir.path() / "remote-devices.json", [] { return 0ull; }, random);

  auto refused = store->register_device("Laptop");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::message);
  EXPECT_EQ(refused.error().text(),
            "could not mint a device token: " + std::make_error_code(std::errc::function_not_supported).message());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "remote-devices.json"));
  EXPECT_TRUE(store->list_devices()->empty());

  fail = false;
  auto added = store->register_device("Laptop");
  ASSERT_TRUE(added.has_value());
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "01";
  EXPECT_EQ(added->token, "cvd_" + hex);
  EXPECT_EQ(store->list_devices()->size(), 1u);
}

// A lock file that cannot be taken refuses the change; the reply names the lock file, the
// path-free reason does not.
TEST(DeviceStore, ALockThatCannotBeTakenRefusesWithoutLeakingThePathInTheReason) {
  testing::TempDir dir;
  const auto file = dir.path() / "remote-devices.json";
  auto store = open_device_store_with_clock(file, [] { return 0ull; });
  std::filesystem::create_directory(store->lock_path());

  const std::string cause = std::make_error_code(std::errc::is_a_directory).message();
  auto expect_refused = [&](const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::io);
    EXPECT_EQ(error.text(), "the device list could not be saved: " + store->lock_path().string() + ": " + cause);
    EXPECT_EQ(error.reason(), "the device list could not be saved: " + cause);
  };
  auto added = store->register_device("Laptop");
  ASSERT_FALSE(added.has_value());
  expect_refused(added.error());
  auto revoked = store->revoke_device_token("Laptop");
  ASSERT_FALSE(revoked.has_value());
  expect_refused(revoked.error());
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace corvanel::store
