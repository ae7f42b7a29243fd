// The desktop start-up's autostart of the remote listener from remote-listener.json.
#include "api/remote/listener.h"
#include "api/remote/remote_state.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::api {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Members are destroyed in reverse order, so the runtime outlives the state and the directory that
// its tasks may still use.
class RemoteAutostart : public ::testing::Test {
 protected:
  void SetUp() override { state = new_app_state(core_config(dir.path()), std::string(64, 'e')); }
  // Stopping goes through the runtime while it still exists, and it also runs for tests where
  // nothing was started.
  void TearDown() override { runtime.block_on(remote::stop_remote_server(*state->remote)); }

  void write_record(std::string_view text) { std::ofstream(state->remote->record_path, std::ios::binary) << text; }
  // Both calls block, so the status is read only after the start attempt has ended and shows its
  // outcome.
  Json autostart_then_status() {
    runtime.block_on(remote::autostart_remote_server(state));
    return runtime.block_on(remote::remote_server_status(*state->remote));
  }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
};

TEST_F(RemoteAutostart, WithoutARecordOrWithAutostartOffNothingStartsOrLogs) {
  for (const std::string_view record : {"", R"({"host":"127.0.0.1","port":8700,"autostart":false})", "{broken"}) {
    SCOPED_TRACE(record);
    // An empty entry writes nothing, so it stands for a missing record only while it comes first:
    // later entries leave their file in the same directory.
    if (!record.empty()) write_record(record);
    testing::LogCapture logs;
    const Json status = autostart_then_status();
    EXPECT_EQ(status["serving"], false);
    EXPECT_TRUE(status["error"].is_null());
    EXPECT_THAT(logs.text(), Not(HasSubstr("corvanel_api::remote")));
  }
}

TEST_F(RemoteAutostart, StartsOnAPrivateAddressWithoutRewritingTheRecord) {
  // The spaces after the colons are part of the check: the final byte comparison would catch even
  // a rewrite that kept the values.
  const std::string record =
      R"({"host": "127.0.0.1", "port": )" + std::to_string(testing::free_loopback_port()) + R"(, "autostart": true})";
  write_record(record);
  testing::LogCapture logs;
  const Json status = autostart_then_status();
  EXPECT_EQ(status["serving"], true);
  EXPECT_EQ(status["tls"], false);
  EXPECT_THAT(logs.text(), HasSubstr("remote server listening"));
  EXPECT_EQ(read_file(state->remote->record_path), record);
}

TEST_F(RemoteAutostart, APublicAddressIsRefusedLoggedAndShownInTheStatus) {
  write_record(R"({"host": "192.0.2.1", "port": 8700, "autostart": true})");
  testing::LogCapture logs;
  const Json status = autostart_then_status();
  EXPECT_EQ(status["serving"], false);
  // This stops the test before the null error would be read as a string below.
  ASSERT_TRUE(status["error"].is_string());
  EXPECT_THAT(logs.text(), HasSubstr("corvanel_api::remote::server warning remote server autostart failed error=\"" +
                                     status["error"].get<std::string>() + "\""));
}

}  // namespace
}  // namespace corvanel::api
