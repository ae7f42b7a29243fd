/*
 * Pins the paired-device store: name rules, tokens, the JSON list on disk, revocation, last-seen
 * times and the signals that end a device's streams. The file is the shared state, so tests often
 * change it through one store, or by hand, and look at it through another. A token check only
 * queues a last-seen time in memory; record_last_seen, called directly or by the watcher, writes
 * it later. Time is virtual for the stored timestamps, while the tests of the watcher and of
 * waiting processes also use real time.
 */
#include "api/remote/devices.h"

#include "base/async/runtime.h"
#include "base/crypto.h"
#include "platform/file_lock.h"
#include "store/integration_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvanel::api::remote {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

using namespace std::chrono_literals;

// The counter sits behind a shared pointer, so advancing it after a store was opened still reaches
// that store's clock.
struct VirtualClock {
  std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>(1'767'225'600'000);
  MillisClock clock() const {
    // Captures a copy of the pointer, not this object, so the returned function stays valid on its
    // own.
    return [ms = ms] { return ms->load(); };
  }
  void advance(std::uint64_t by) { *ms += by; }
};

class DeviceStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "remote-devices.json"; }
  // Each call builds a separate store over the same file. Two of them stand for two programs, and
  // a fresh one shows what is on disk rather than what another store remembers.
  std::shared_ptr<RemoteDevices> open() const { return open_remote_devices_with_clock(file(), clock_.clock()); }

  testing::TempDir dir_;
  VirtualClock clock_;
};

struct NameCase {
  const char* input;
  const char* stored;  // nullptr: refused with `message`
  const char* message;
};

// Prints the input in quotes, so that leading and trailing spaces show in a failure message.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class DeviceNameRule : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceNameRule, TrimsAndChecks) {
  auto result = check_device_name(GetParam().input);
  if (GetParam().stored) {
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, GetParam().stored);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StoreError::Kind::invalid_argument);
    EXPECT_EQ(result.error().text(), GetParam().message);
  }
}

// The cases keep bare pointers into these strings, so they must live as long as the tests; a
// temporary string would leave the pointers dangling.
const std::string k64(64, 'x');
const std::string k65(65, 'x');
const std::string k65_bad = std::string(64, 'x') + "/";
constexpr const char* kCharRule = "a device name may use letters, digits, spaces, '-', '_' and '.'";

// Trimming covers Unicode spaces such as U+3000 as well as ASCII ones, and letters and digits of
// other scripts are allowed. A tab is trimmed at the ends but refused inside a name. Length is
// checked before characters: k65_bad breaks both rules and gets the length message. A name that is
// empty after trimming counts as missing, and a byte that is not valid UTF-8 falls under the
// character rule.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceNameRule,
    ::testing::Values(NameCase{"  Laptop  ", "Laptop", nullptr},
                      NameCase{"\u3000\u2003Laptop\n", "Laptop", nullptr},
                      NameCase{"Work laptop-2_b.c", "Work laptop-2_b.c", nullptr},
                      NameCase{"\u041d\u043e\u0443\u0442\u0431\u0443\u043a", "\u041d\u043e\u0443\u0442\u0431\u0443\u043a", nullptr},
                      NameCase{"\u03bb\u03ac\u03c0\u03c4\u03bf\u03c0", "\u03bb\u03ac\u03c0\u03c4\u03bf\u03c0", nullptr},
                      NameCase{"Pixel \u0663\u2167\u00bd", "Pixel \u0663\u2167\u00bd", nullptr},
                      NameCase{k64.c_str(), k64.c_str(), nullptr},
                      NameCase{k65.c_str(), nullptr, "a device name is at most 64 characters"},
                      NameCase{k65_bad.c_str(), nullptr, "a device name is at most 64 characters"},
                      NameCase{"", nullptr, "a device name is required"},
                      NameCase{" \t ", nullptr, "a device name is required"},
                      NameCase{"a/b", nullptr, kCharRule},
                      NameCase{"a\tb", nullptr, kCharRule},
                      NameCase{"emoji \U0001F600", nullptr, kCharRule},
                      NameCase{"bad\xff", nullptr, kCharRule}));

// The shape is "cvd_" followed by exactly 64 hex digits in either case, so 63 digits, 65 digits or
// a "g" fail. It says nothing about whether the token belongs to a device.
TEST(DeviceTokens, ShapeTest) {
  std::string hex(64, 'a');
  EXPECT_TRUE(is_device_token_shaped("cvd_" + hex));
  EXPECT_TRUE(is_device_token_shaped("cvd_" + std::string(64, 'F')));
  EXPECT_FALSE(is_device_token_shaped("cvd_" + hex.substr(1)));
  EXPECT_FALSE(is_device_token_shaped("cvd_" + hex + "a"));
  EXPECT_FALSE(is_device_token_shaped("cvx_" + hex));
  EXPECT_FALSE(is_device_token_shaped("cvd_" + std::string(63, 'a') + "g"));
  // The well-known SHA-256 test value for "abc", which also fixes the output as lower-case hex.
  EXPECT_EQ(token_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(DeviceStoreTest, PairingStoresOnlyTheHashOwnerOnly) {
  auto store = open();
  auto added = store->register_device("  Laptop  ");
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->name, "Laptop");
  EXPECT_EQ(added->token.size(), 68u);
  EXPECT_TRUE(added->token.starts_with("cvd_"));
  EXPECT_TRUE(is_device_token_shaped(added->token));

  std::string text = read_file(file());
  // The prefix is cut off before the search, so a token stored without it would be found too.
  EXPECT_EQ(text.find(added->token.substr(4)), std::string::npos);
  EXPECT_NE(text.find(token_sha256_hex(added->token)), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps only the permission bits; 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto rows = store->list_devices();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].to_json().dump(),
            R"({"name":"Laptop","createdAt":"2026-01-01T00:00:00.000Z","lastSeenAt":null})");
}

// "Laptop" and "laptop" collide, but U+00D6 and U+00F6 are not folded together, so the last two
// names are separate devices and the list ends with three.
TEST_F(DeviceStoreTest, NamesFoldOnlyAsciiCase) {
  auto store = open();
  ASSERT_TRUE(store->register_device("Laptop"));
  auto again = store->register_device("laptop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StoreError::Kind::already_exists);
  EXPECT_EQ(again.error().text(), R"(a device named "laptop" already exists)");
  EXPECT_TRUE(store->register_device("LAPT\u00d6P"));
  EXPECT_TRUE(store->register_device("lapt\u00f6p"));
  EXPECT_EQ(store->list_devices()->size(), 3u);
}

TEST_F(DeviceStoreTest, RevokeMatchesIgnoringAsciiCase) {
  auto store = open();
  ASSERT_TRUE(store->register_device("Laptop"));
  auto revoked = store->revoke_device_token("  LAPTOP ");
  ASSERT_TRUE(revoked);
  // The reply carries the name as it was stored, not as the caller typed it.
  EXPECT_EQ(revoked->name, "Laptop");
  // Removing the last device leaves a valid file with an empty list; the file is not deleted.
  EXPECT_EQ(read_file(file()), "{\n  \"devices\": []\n}");

  auto unknown = store->revoke_device_token(" Phone\" ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), StoreError::Kind::not_found);
  // The message shows the trimmed name with its quote escaped, so the quoted part stays
  // unambiguous.
  EXPECT_EQ(unknown.error().text(), R"(no device named "Phone\"")");
}

// The note a revocation of unknown durability leaves in the list: the retry is told the device
// was revoked (once, the note then goes); other writes of the list keep it; a new device of the
// name is not the revoked one.
TEST_F(DeviceStoreTest, ARevocationNotedAsUnflushedIsToldAsDoneToItsRetryOnce) {
  auto store = open();
  ASSERT_TRUE(store->register_device("Phone"));
  std::string text = read_file(file());
  // Replaces the file's last brace, the one closing the outer object, so the new key lands beside
  // "devices".
  text.replace(text.rfind('}'), 1, ",\n  \"revokedUnflushed\": [\"Laptop\", \"Tablet\"]\n}");
  write_file(file(), text);

  auto retried = store->revoke_device_token(" laptop ");
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->name, "Laptop");
  // Laptop was never registered here, so success can only come from the note, and this flag marks
  // it as an earlier revocation.
  EXPECT_TRUE(retried->earlier);
  auto again = store->revoke_device_token("Laptop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), R"(no device named "Laptop")");

  ASSERT_TRUE(store->register_device("tablet"));  // another device, of a noted name
  // Laptop left the note with its retry and Tablet with this registration, ignoring case, so the
  // emptied key is gone from the file.
  EXPECT_EQ(read_file(file()).find("revokedUnflushed"), std::string::npos) << read_file(file());
  auto revoked = store->revoke_device_token("Tablet");
  ASSERT_TRUE(revoked);
  // This one removed a listed device now, so it is not reported as an earlier revocation.
  EXPECT_FALSE(revoked->earlier);
}

TEST_F(DeviceStoreTest, UnreadableFileRefusesChangesUntilRepaired) {
  auto store = open();
  ASSERT_TRUE(store->register_device("Laptop"));
  std::string good = read_file(file());
  write_file(file(), "{\"devices\": [");

  // The three calls run before the first check, so each meets the broken file, and reading fails
  // in the same way as changing.
  for (auto error : {store->register_device("Phone").error(), store->list_devices().error(),
                     store->revoke_device_token("Laptop").error()}) {
    EXPECT_EQ(error.kind(), StoreError::Kind::message);
    EXPECT_TRUE(error.text().starts_with("the device list is unreadable: ")) << error.text();
  }
  // A refused change must not save over the broken text, or the devices still recoverable from it
  // would be lost.
  EXPECT_EQ(read_file(file()), "{\"devices\": [");

  write_file(file(), good);
  // The same store works again without being reopened, so the earlier failure is not remembered.
  auto rows = store->list_devices();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

// Only the three errors a caller can act on carry a code; the others become a plain 500 with just
// their text. An I/O error's text is built from the message, the path and the system's reason.
TEST_F(DeviceStoreTest, ErrorsMapToReplies) {
  struct Case {
    StoreError error;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {StoreError::invalid_argument("m"), 400, R"({"error":"m","code":"invalid_device_name"})"},
      {StoreError::already_exists("m"), 409, R"({"error":"m","code":"device_exists"})"},
      {StoreError::not_found("m"), 404, R"({"error":"m","code":"unknown_device"})"},
      {StoreError::message("m"), 500, R"({"error":"m"})"},
      {StoreError::io_failed("the device list could not be saved", "/d/remote-devices.json.lock",
                             std::make_error_code(std::errc::is_a_directory)),
       500, R"({"error":"the device list could not be saved: /d/remote-devices.json.lock: Is a directory"})"},
      {StoreError::corrupt("/d/remote-devices.json", "r"), 500,
       R"({"error":"corrupt store file /d/remote-devices.json: r"})"},
  };
  for (const Case& c : cases) {
    auto error = device_api_error(c.error);
    EXPECT_EQ(error.status_code(), c.status);
    EXPECT_EQ(error.body_text(), c.body);
  }
}

TEST_F(DeviceStoreTest, TokenCheckAdmitsOnlyTheExactToken) {
  auto store = open();
  auto laptop = store->register_device("Laptop");
  auto phone = store->register_device("Phone");
  ASSERT_TRUE(laptop && phone);

  auto verified = store->verify_device_token(phone->token);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->name, "Phone");
  // The verified device carries the stored hash as well as the name, which later ties a stream to
  // this exact pairing.
  EXPECT_EQ(verified->token_sha256, token_sha256_hex(phone->token));

  std::string upper = phone->token;
  // Starts after the four prefix characters, so only the hex part changes case.
  std::transform(upper.begin() + 4, upper.end(), upper.begin() + 4, ::toupper);
  // A token made only of decimal digits would not change in upper case, and the checks below would
  // then prove nothing.
  ASSERT_NE(upper, phone->token);
  EXPECT_TRUE(is_device_token_shaped(upper));
  // The upper-case token has the right shape but a different hash, so it is refused.
  EXPECT_FALSE(store->verify_device_token(upper));
  EXPECT_FALSE(store->verify_device_token(phone->token.substr(0, 67)));
  EXPECT_FALSE(store->verify_device_token(phone->token + "0"));
  EXPECT_FALSE(store->verify_device_token("cvx_" + phone->token.substr(4)));
  EXPECT_FALSE(store->verify_device_token(""));
}

TEST_F(DeviceStoreTest, StoredHashesAreComparedInEitherCase) {
  auto store = open();
  auto laptop = store->register_device("Laptop");
  ASSERT_TRUE(laptop);
  std::string text = read_file(file());
  std::string hash = token_sha256_hex(laptop->token);
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  text.replace(text.find(hash), hash.size(), upper);
  write_file(file(), text);
  // Checked through a new store, which has to read the edited file.
  auto verified = open()->verify_device_token(laptop->token);
  ASSERT_TRUE(verified);
  // The hash comes back as the file spells it, without being normalised.
  EXPECT_EQ(verified->token_sha256, upper);
}

TEST_F(DeviceStoreTest, LastSeenIsWrittenAtMostOncePerMinute) {
  auto store = open();
  auto laptop = store->register_device("Laptop");
  ASSERT_TRUE(laptop);
  // Opens a new store for each look, so it sees only what has reached the file.
  auto last_seen = [&] { return (*open()->list_devices())[0].last_seen_at; };

  ASSERT_TRUE(store->verify_device_token(laptop->token));
  store->record_last_seen();
  EXPECT_EQ(last_seen(), "2026-01-01T00:00:00.000Z");
  // At 59,999 ms after the written time the new use is not written. One more millisecond makes
  // 60,000, and the next use is written as 00:01:00.000.
  clock_.advance(59'999);
  ASSERT_TRUE(store->verify_device_token(laptop->token));
  store->record_last_seen();
  EXPECT_EQ(last_seen(), "2026-01-01T00:00:00.000Z");
  clock_.advance(1);
  ASSERT_TRUE(store->verify_device_token(laptop->token));
  store->record_last_seen();
  EXPECT_EQ(last_seen(), "2026-01-01T00:01:00.000Z");
}

// The token check lies on every device request: it writes nothing, and a burst of requests
// queues one write per device, all written together later.
TEST_F(DeviceStoreTest, TokenChecksWriteNothingAndABurstMakesOneWrite) {
  auto store = open();
  auto laptop = store->register_device("Laptop");
  auto phone = store->register_device("Phone");
  ASSERT_TRUE(laptop && phone);
  struct stat before{};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  const std::string text = read_file(file());

  // These 200 checks span two devices, so both tokens are seen repeatedly before anything may be
  // written.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(store->verify_device_token(laptop->token));
    ASSERT_TRUE(store->verify_device_token(phone->token));
  }
  struct stat checked{};
  ASSERT_EQ(::stat(file().c_str(), &checked), 0);
  // A save replaces the file with a new one, so an unchanged inode together with unchanged text
  // shows that nothing was saved.
  EXPECT_EQ(checked.st_ino, before.st_ino);
  EXPECT_EQ(read_file(file()), text);

  store->record_last_seen();
  struct stat written{};
  ASSERT_EQ(::stat(file().c_str(), &written), 0);
  // The new inode shows that the write happened, and the rows below show that it covered both
  // devices.
  EXPECT_NE(written.st_ino, before.st_ino);
  auto rows = *open()->list_devices();
  EXPECT_EQ(rows[0].last_seen_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(rows[1].last_seen_at, "2026-01-01T00:00:00.000Z");

  // Nothing more is queued within the minute.
  ASSERT_TRUE(store->verify_device_token(laptop->token));
  // The clock has not moved, so the check above queued nothing and this call must leave the file
  // in place.
  store->record_last_seen();
  struct stat after{};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, written.st_ino);
}

// A device revoked between its check and the write gets nothing written back.
TEST_F(DeviceStoreTest, LastSeenIsNotWrittenForADeviceRevokedMeanwhile) {
  auto server = open();
  auto cli = open();
  auto laptop = cli->register_device("Laptop");
  auto phone = cli->register_device("Phone");
  ASSERT_TRUE(laptop && phone);
  // Leaves Laptop's last use queued in the server's memory, where the other store's revocation
  // cannot remove it.
  ASSERT_TRUE(server->verify_device_token(laptop->token));
  ASSERT_TRUE(cli->revoke_device_token("Laptop"));
  // The queued time has to be applied to the list as it is on disk now. Saving the server's older
  // copy would bring Laptop back.
  server->record_last_seen();
  auto rows = *open()->list_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Phone");
  EXPECT_FALSE(rows[0].last_seen_at);
  EXPECT_FALSE(server->verify_device_token(laptop->token));
}

TEST_F(DeviceStoreTest, BusyLockAdmitsWithoutWritingAndRetriesNextTime) {
  auto store = open();
  auto laptop = store->register_device("Laptop");
  ASSERT_TRUE(laptop);
  {
    // Held in an inner scope so that it is released before the second attempt.
    auto held = platform::try_lock_exclusive(store->lock_path());
    ASSERT_TRUE(held);
    ASSERT_TRUE(store->verify_device_token(laptop->token));
    // This must give up rather than wait: the same thread holds the lock, so waiting would never
    // end.
    store->record_last_seen();
    EXPECT_FALSE((*store->list_devices())[0].last_seen_at);
  }
  ASSERT_TRUE(store->verify_device_token(laptop->token));
  store->record_last_seen();
  // The clock has not moved since the failed attempt, so a written time also shows that the
  // attempt did not use up the minute.
  EXPECT_TRUE((*open()->list_devices())[0].last_seen_at);
}

TEST_F(DeviceStoreTest, ChangesByAnotherWriterAreSeen) {
  auto server = open();
  auto cli = open();
  auto laptop = cli->register_device("Laptop");
  ASSERT_TRUE(laptop);
  ASSERT_TRUE(server->verify_device_token(laptop->token));
  auto signal = server->stream_signal_for_device(*server->verify_device_token(laptop->token));
  EXPECT_FALSE(signal.is_cancelled());

  ASSERT_TRUE(cli->revoke_device_token("laptop"));
  // No watcher runs in this test, so this check is the server's chance to notice the changed list.
  // The signal is therefore looked at only afterwards.
  EXPECT_FALSE(server->verify_device_token(laptop->token));
  EXPECT_TRUE(signal.is_cancelled());
}

// An atomic replace by a file of the same size, stamped with the same modification time,
// must still be noticed: only the inode (and change time) tell the files apart.
TEST_F(DeviceStoreTest, SameSizeReplaceWithinOneTickIsNoticed) {
  auto server = open();
  auto laptop = server->register_device("Laptop");
  ASSERT_TRUE(laptop);
  ASSERT_TRUE(server->verify_device_token(laptop->token));
  // Taken before the file is replaced, to show that a live stream ends as well as that the token
  // is refused.
  auto signal = server->stream_signal_for_device(*server->verify_device_token(laptop->token));

  struct stat before{};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  auto file_now = *store::read_devices_file(file());
  std::string& hash = file_now.devices[0].token_sha256;
  // Changes one hex digit, which keeps the file size the same but no longer matches Laptop's
  // token.
  hash[0] = hash[0] == '0' ? '1' : '0';  // a revoked token replaced by another of the same length
  ASSERT_TRUE(store::save_devices_file(file(), file_now));
  timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts back the old access and modification times. The change time cannot be set this way, so it
  // still moves on.
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  struct stat after{};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // These two checks make sure the replacement really looks the same by size and time, since
  // otherwise the test would prove less than it claims.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  EXPECT_FALSE(server->verify_device_token(laptop->token));
  EXPECT_TRUE(signal.is_cancelled());
}

TEST_F(DeviceStoreTest, StreamSignalsFollowTheDevice) {
  auto store = open();
  auto laptop = store->register_device("Laptop");
  ASSERT_TRUE(laptop);
  auto device = store->verify_device_token(laptop->token);
  ASSERT_TRUE(device);
  auto first = store->stream_signal_for_device(*device);
  // Asking again for the same pairing returns the same signal, so one cancellation reaches each of
  // its streams.
  EXPECT_EQ(store->stream_signal_for_device(*device), first);
  EXPECT_FALSE(first.is_cancelled());

  // Name and hash must both belong to one listed device. A right name with a wrong hash, or the
  // reverse, gets a signal that is already cancelled, so a stream opened just after a revocation
  // ends at once.
  EXPECT_TRUE(store->stream_signal_for_device(VerifiedDevice{"Laptop", std::string(64, '0')}).is_cancelled());
  EXPECT_TRUE(store->stream_signal_for_device(VerifiedDevice{"Other", device->token_sha256}).is_cancelled());

  ASSERT_TRUE(store->revoke_device_token("Laptop"));
  // Revoking through this store cancels the signal directly, without a later token check or
  // recheck.
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(store->verify_device_token(laptop->token));

  auto again = store->register_device("Laptop");
  ASSERT_TRUE(again);
  // Pairing the same name again gives a new token and a new live signal; the old token stays
  // refused.
  EXPECT_NE(again->token, laptop->token);
  EXPECT_FALSE(store->verify_device_token(laptop->token));
  auto renewed = store->verify_device_token(again->token);
  ASSERT_TRUE(renewed);
  auto second = store->stream_signal_for_device(*renewed);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second.is_cancelled());
}

TEST_F(DeviceStoreTest, UnreadableFileEndsEveryStreamAndRefusesTokens) {
  auto store = open();
  auto laptop = store->register_device("Laptop");
  auto phone = store->register_device("Phone");
  ASSERT_TRUE(laptop && phone);
  auto a = store->stream_signal_for_device(*store->verify_device_token(laptop->token));
  auto b = store->stream_signal_for_device(*store->verify_device_token(phone->token));
  std::string good = read_file(file());

  write_file(file(), "not json");
  // An unreadable list can no longer vouch for a device, so the recheck ends the streams of both
  // instead of keeping the last good list.
  store->recheck_device_streams();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(store->verify_device_token(laptop->token));

  write_file(file(), good);
  store->recheck_device_streams();
  // Once the file is readable again the same token works; the repair needs no new pairing.
  EXPECT_TRUE(store->verify_device_token(laptop->token));
}

// Run in a child process whose file-size limit makes every write of the device list fail.
bool saves_fail_cleanly(RemoteDevices& store, const std::string& laptop_token) {
  // Going over the limit raises this signal, which would kill the process. When it is ignored, the
  // write fails with an error that the store can report.
  std::signal(SIGXFSZ, SIG_IGN);
  // Sixteen bytes is less than even the empty list, which takes 19, so the revocation's save fails
  // as well as the registration's.
  rlimit limit{16, 16};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  bool ok = true;
  auto added = store.register_device("Phone");
  ok &= !added && added.error().kind() == StoreError::Kind::message &&
        added.error().text().starts_with("the device list could not be saved: ");
  // The failed registration must not show up in the store that tried it.
  ok &= store.list_devices()->size() == 1;
  auto revoked = store.revoke_device_token("Laptop");
  ok &= !revoked && revoked.error().text().starts_with("the device list could not be saved: ");
  // After the failed revocation the device is still on disk, so its token must still be accepted.
  ok &= store.verify_device_token(laptop_token).has_value();
  ok &= store.list_devices()->size() == 1;
  return ok;
}

// A failed save must leave neither an addition nor a removal live in memory.
TEST_F(DeviceStoreTest, FailedSaveLeavesMemoryAsOnDisk) {
  auto store = open();
  auto laptop = store->register_device("Laptop");
  ASSERT_TRUE(laptop);
  std::string before = read_file(file());

  // The limit cannot be lifted again without privileges, so it is set in a child process. _Exit
  // ends the child without running destructors, so it cannot clean up files that the parent still
  // checks.
  EXPECT_EXIT(std::_Exit(saves_fail_cleanly(*store, laptop->token) ? 0 : 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(DeviceStoreTest, WritersInOtherProcessesWaitForTheLock) {
  auto store = open();
  // Taken before the fork, so the child cannot get in first.
  auto held = platform::lock_exclusive(store->lock_path());
  ASSERT_TRUE(held);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    held = platform::FileLock();  // the copy inherited by fork shares the parent's lock
    // The child opens its own store and has to wait inside this call until the parent lets go.
    auto added = open()->register_device("Child");
    std::_Exit(added ? 0 : 1);
  }
  // While the lock is held the child waits; what is written meanwhile must survive its pairing.
  std::this_thread::sleep_for(100ms);
  // Saves directly, without going through a store, because this process already holds the lock. A
  // child that had read the list before getting the lock would overwrite this entry.
  ASSERT_TRUE(store::save_devices_file(
      file(), store::DevicesFile{{{"Parent", std::string(64, 'a'), "2026-01-01T00:00:00.000Z", std::nullopt}}}));
  // Assigning an empty lock releases the held one and lets the child go on.
  held = platform::FileLock();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto rows = store->list_devices();
  ASSERT_TRUE(rows);
  // Both rows must be there, with Child added after Parent, which shows that the child read the
  // list only once it had the lock.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "Parent");
  EXPECT_EQ((*rows)[1].name, "Child");
}

TEST_F(DeviceStoreTest, ConcurrentPairingsFromSeveralProcessesAllSurvive) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Opened after the fork, so each process has its own store and only the file and its lock
      // are shared.
      auto store = open();
      bool ok = true;
      // Names such as "p2-7" are unique across processes, so a failure cannot come from a name
      // collision.
      for (int i = 0; i < kEach; ++i) ok &= store->register_device("p" + std::to_string(p) + "-" + std::to_string(i)).has_value();
      std::_Exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto rows = open()->list_devices();
  ASSERT_TRUE(rows);
  // Four processes with ten devices each give 40 rows. A writer saving an outdated list would drop
  // another's device and lower the count.
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kProcesses * kEach));
}

TEST_F(DeviceStoreTest, WatcherEndsStreamsOfADeletedListAndStopsWithTheStore) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  base::Runtime rt(2);
  auto store = open();
  auto laptop = store->register_device("Laptop");
  ASSERT_TRUE(laptop);
  auto signal = store->stream_signal_for_device(*store->verify_device_token(laptop->token));
  // Written now, so that the watcher's write of this use cannot put back the file removed below.
  store->record_last_seen();
  // The watcher looks every 10 ms, so the test does not wait long for it to notice a change.
  auto watcher = base::spawn_task(rt.executor(), watch_device_streams(store, 10ms), "device watcher");

  std::filesystem::remove(file());
  // The signal is passed as a parameter and so is copied into the coroutine, which then depends on
  // no captured variable.
  bool fired = rt.block_on([](base::CancelSignal s) -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 30s);
    // Finishes with whichever wait ends first and cancels the other. Index 0 is the signal; index
    // 1 means 30 seconds passed without it.
    auto winner = co_await (s.wait() || limit.async_wait(asio::use_awaitable));
    co_return winner.index() == 0;
  }(signal));
  EXPECT_TRUE(fired);
  // A deleted list holds no devices, so the token is refused as it would be after a revocation.
  EXPECT_FALSE(store->verify_device_token(laptop->token));

  // Dropping the test's reference must let the watcher end, so the watcher may not keep the store
  // alive for good.
  store.reset();
  // The wait is bounded, so a watcher that never stops fails the test instead of hanging it.
  EXPECT_EQ(watcher.join_blocking_for(30s), std::optional<bool>(true));
}

TEST_F(DeviceStoreTest, TheWatcherWritesTheLastUseOfADevice) {
  namespace asio = boost::asio;
  base::Runtime rt(2);
  auto store = open();
  auto laptop = store->register_device("Laptop");
  ASSERT_TRUE(laptop);
  auto watcher = base::spawn_task(rt.executor(), watch_device_streams(store, 10ms), "device watcher");
  // Only queues the use. The test never calls record_last_seen itself, so a time in the file must
  // come from the watcher.
  ASSERT_TRUE(store->verify_device_token(laptop->token));
  bool written = rt.block_on([&]() -> asio::awaitable<bool> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Up to 3,000 looks with 10 ms pauses allow about 30 seconds, and the loop ends as soon as the
    // time appears.
    for (int i = 0; i < 3000; ++i) {
      // Reads through a new store, because the watched store's own view would not prove that the
      // file was written.
      if ((*open()->list_devices())[0].last_seen_at) co_return true;
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return false;
  }());
  EXPECT_TRUE(written);
  store.reset();
  EXPECT_EQ(watcher.join_blocking_for(30s), std::optional<bool>(true));
}

}  // namespace
}  // namespace corvanel::api::remote
