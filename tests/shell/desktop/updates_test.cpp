/*
 * Tests the desktop update flow, from the small pure helpers up to the three commands that check
 * for, download and install a release. The command tests run against a scripted core and a local
 * release host that serves a signed feed and a package. All three commands share one slot: a check
 * stages a release, a download turns the staged release into a verified package, and an install
 * swaps that package into the program folder. Order therefore matters, and each test walks the
 * slot through these steps before it looks at the answer, the slot, the logs, the recorded
 * requests or the files on disk.
 */
#include "shell/desktop/updates.h"

#include "base/async/runtime.h"
#include "shell/desktop/remote_link.h"
#include "shell/updater/release_fixture.h"
#include "support/log_capture.h"
#include "support/node_peer.h"
#include "support/release_host.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace corvanel::shell::desktop {
namespace {

TEST(RebaseUpdateCheck, SpeaksOfThisProgramsVersion) {
  struct Case {
    std::string reply;
    std::string own;
    std::string expected;
  };
  const Case cases[] = {
      // A server of 1.0.0 that knows of 1.0.1, seen by a program of 1.0.1: nothing newer.
      {R"({"current":"1.0.0","latest":"1.0.1","updateAvailable":true,"url":"u"})", "1.0.1",
       R"({"current":"1.0.1","latest":"1.0.1","updateAvailable":false,"url":"u"})"},
      {R"({"latest":"v1.0.2","updateAvailable":false})", "1.0.1", R"({"latest":"v1.0.2","updateAvailable":true,"current":"1.0.1"})"},
      {R"({"latest":"1.0.2-beta.1"})", "1.0.1", R"({"latest":"1.0.2-beta.1","current":"1.0.1","updateAvailable":true})"},
      {R"({"latest":"1.0.1-rc.1"})", "1.0.1", R"({"latest":"1.0.1-rc.1","current":"1.0.1","updateAvailable":false})"},
      {R"({"latest":"not a version","updateAvailable":true})", "1.0.1",
       R"({"latest":"not a version","updateAvailable":false,"current":"1.0.1"})"},
      {R"({"latest":" 1.0.2"})", "1.0.1", R"({"latest":" 1.0.2","current":"1.0.1","updateAvailable":false})"},
      {R"({"latest":2})", "v1.0.1", R"({"latest":2,"current":"v1.0.1","updateAvailable":false})"},
  };
  // Both sides are compared as parsed JSON, so spacing in the expected text plays no part.
  for (const auto& c : cases)
    EXPECT_EQ(rebase_update_check(Json::parse(c.reply), c.own), Json::parse(c.expected)) << c.reply;
}

// Only a boolean true under "chats" counts as a running turn. The text "true", a missing flag,
// another key for the list or a bare array all read as no turn running.
TEST(TurnRunning, ReadsTheBusyFlagsOfTheSessionList) {
  EXPECT_TRUE(any_turn_running(Json::parse(R"({"chats":[{"id":"a","busy":false},{"id":"b","busy":true}]})")));
  EXPECT_FALSE(any_turn_running(Json::parse(R"({"chats":[{"id":"a","busy":"true"},{"id":"b"}]})")));
  EXPECT_FALSE(any_turn_running(Json::parse(R"({"sessions":[{"busy":true}]})")));
  EXPECT_FALSE(any_turn_running(Json::parse(R"([{"busy":true}])")));
}

// The percent is downloaded*100/total, rounded down and capped: 999 of 1000 gives 99, and 1500 of
// 1000 gives 100 rather than 150. With no total or a total of 0 there is nothing to divide by, so
// the percent is null while the byte count is still reported.
TEST(UpdateProgress, PayloadPercentIsWholeSaturatingAndAtMostAHundred) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::string expected;
  };
  const Case cases[] = {
      {0, 1000, R"({"downloaded":0,"total":1000,"percent":0})"},
      {999, 1000, R"({"downloaded":999,"total":1000,"percent":99})"},
      {1500, 1000, R"({"downloaded":1500,"total":1000,"percent":100})"},
      {5, std::nullopt, R"({"downloaded":5,"total":null,"percent":null})"},
      {5, 0, R"({"downloaded":5,"total":0,"percent":null})"},
      // downloaded*100 held at the largest value: max/max is 1, not a wrapped product.
      {kMax, kMax, R"({"downloaded":18446744073709551615,"total":18446744073709551615,"percent":1})"},
  };
  // Comparing the dumped text also fixes the order of the keys and the exact digits of the largest
  // 64-bit value.
  for (const auto& c : cases) EXPECT_EQ(progress_payload(c.downloaded, c.total).dump(), c.expected) << c.expected;
}

// With a usable total, an event comes only when the whole percent changes; without one, or with a
// total of 0, it comes when the sum passes a multiple of 524288 bytes. In the unknown-size case
// 400000 is below the first multiple, 800000 is past it and 1200000 is past the second, 1048576.
// The last step is only 400000 bytes after the previous event, so the distance is not measured
// from that event.
TEST(UpdateProgress, ThrottleReportsNewPercentsOrEachPassingOf512KiB) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> total;
    // Sizes of the single pieces, not running sums; the throttle adds them up itself.
    std::vector<std::size_t> pieces;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"known size", 1000, {300, 300, 300, 100},
       {R"({"downloaded":300,"total":1000,"percent":30})", R"({"downloaded":600,"total":1000,"percent":60})",
        R"({"downloaded":900,"total":1000,"percent":90})", R"({"downloaded":1000,"total":1000,"percent":100})"}},
      {"same percent twice", 1000, {1, 1, 8}, {R"({"downloaded":1,"total":1000,"percent":0})",
                                               R"({"downloaded":10,"total":1000,"percent":1})"}},
      {"unknown size", std::nullopt, {400000, 400000, 400000},
       {R"({"downloaded":800000,"total":null,"percent":null})", R"({"downloaded":1200000,"total":null,"percent":null})"}},
      {"size 0", 0, {400000, 400000}, {R"({"downloaded":800000,"total":0,"percent":null})"}},
      {"empty first piece of a known size", 1000, {0, 0}, {R"({"downloaded":0,"total":1000,"percent":0})"}},
      {"empty pieces of an unknown size", std::nullopt, {0, 0}, {}},
  };
  for (const auto& c : cases) {
    // The throttle carries the running sum and what it last reported, so each case needs a new
    // one.
    ProgressThrottle throttle;
    std::vector<std::string> events;
    // A piece that is not worth an event returns no payload. An empty first piece of a known size
    // still reports, because 0 percent has not been told yet; the second empty piece does not.
    for (auto piece : c.pieces)
      if (auto payload = throttle.piece(piece, c.total)) events.push_back(payload->dump());
    EXPECT_EQ(events, c.events) << c.name;
  }
}

// A missing section, a missing key and a value that is not text all read as an empty key, so the
// caller has one case to handle for "no key".
TEST(UpdateConfiguration, PublicKeyIsATextOfTheUpdaterSection) {
  EXPECT_EQ(updater_public_key(Json::parse(R"({"updater":{"pubkey":"k"}})")), "k");
  EXPECT_EQ(updater_public_key(Json::parse(R"({"updater":{"pubkey":5}})")), "");
  EXPECT_EQ(updater_public_key(Json::parse(R"({"updater":{}})")), "");
  EXPECT_EQ(updater_public_key(Json::parse(R"({})")), "");
  EXPECT_EQ(serialize_update_offer(UpdateOffer::install), "install");
}

// The core's answers by path, and every path asked.
struct FakeCore {
  std::mutex mutex;
  // A path without an entry fails, so erasing an entry plays a core that cannot answer.
  std::map<std::string, std::expected<Json, std::string>> answers;
  std::vector<std::string> asked;
};

// The core and the path are taken by value because a coroutine keeps copies of its value
// parameters in its frame, while a reference could outlive what it refers to. There is no co_await
// under the lock, so the coroutine never suspends while holding it. The failure text is the same
// for every path, which is why an unanswered "/api/chats" also says that the update check failed.
boost::asio::awaitable<std::expected<Json, std::string>> fake_core_get(std::shared_ptr<FakeCore> core, std::string path) {
  std::lock_guard hold(core->mutex);
  core->asked.push_back(path);
  auto found = core->answers.find(path);
  if (found == core->answers.end()) co_return std::unexpected(std::string("the update check failed"));
  co_return found->second;
}

// Plays a core that itself is at 1.0.1, the same version as the program under test, so rebasing is
// not needed to get a right answer from it.
Json core_reply(const std::string& latest, bool available) {
  return Json{{"current", "1.0.1"}, {"latest", latest}, {"updateAvailable", available}, {"downloadUrl", "https://d"},
              {"notes", nullptr}, {"checkedAt", "2026-12-19T12:00:00.000Z"}};
}

// Holds an installed 1.0.1 in a temporary folder, a 1.0.2 package on the release host and the slot
// that the commands share. Tests change the core's answers or publish again, then run the commands
// through the helpers below.
class UpdateCommands : public ::testing::Test {
 protected:
  // Needs the minisign program, since real signatures are made. The keys must exist before
  // anything is signed, and the package must be read before publish(), which serves its bytes.
  void SetUp() override {
    if (!testing::MinisignKit::available()) CORVANEL_SKIP_UNLESS_CI("minisign is not installed (scripts/deps installs it)");
    kit.make_keys();
    program_dir = dir.path() / "corvanel";
    std::filesystem::create_directories(program_dir);
    testing::write_file(program_dir / "corvanel", "#!/bin/sh\necho 1.0.1\n");
    // The install tests read this file to see whether the folder was swapped: 1.0.1 before, 1.0.2
    // after.
    testing::write_file(program_dir / "version.txt", "1.0.1");
    const auto zip = dir.path() / "package.zip";
    testing::write_zip(zip, testing::program_folder_entries("1.0.2"));
    package = testing::read_file(zip);
    // The feed says "v1.0.2" while the signed text says "1.0.2"; the download tests succeed with
    // this pair, so the leading v makes no difference to the match.
    publish("v1.0.2", kit.sign(package, "version:1.0.2"));
    core->answers["/api/updates/check"] = core_reply("1.0.2", true);
    core->answers["/api/chats"] = Json::parse(R"({"chats":[{"id":"a","busy":false}]})");
  }

  // Serves a package and a feed that points to it, in place of what was served before. The
  // signature is not tied to the version here, so a test can publish a pair that must be refused.
  void publish(const std::string& version, const std::string& signature, testing::ReleaseHostFile file = {}) {
    // An empty file with status 200 means "serve the usual package". The status check lets a test
    // publish an empty 404 without having it filled in.
    if (file.bytes.empty() && file.status == 200) file.bytes = package;
    releases.put("/pkg.zip", std::move(file));
    releases.put("/releases/latest.json", {testing::signed_feed(version, releases.url("/pkg.zip"), signature)});
  }

  // Builds a new host for each command, so a test can alter one field without touching later
  // commands. The slot, the core and the recorded events stay shared.
  UpdateHost host(bool remote = false) {
    UpdateHost h;
    h.executor = rt.executor();
    // The time limit passed by the command is ignored, because the fake core answers at once.
    h.get_json = [core = core](std::string path, std::chrono::seconds) { return fake_core_get(core, std::move(path)); };
    h.remote = remote;
    h.core_registered = true;
    h.public_key = kit.public_key_setting();
    h.own_version = "1.0.1";
    // Runs when a command asks for an updater, so a stall_ms set before that command takes effect.
    // The second argument to create() counts how often the core is stopped.
    h.make_updater = [this] {
      updater::UpdaterSettings settings;
      settings.feed_url = releases.url("/releases/latest.json");
      settings.public_key = kit.public_key_setting();
      settings.current_version = "1.0.1";
      settings.program_file = program_dir / "corvanel";
      settings.stall_timeout = std::chrono::milliseconds(stall_ms);
      return updater::Updater::create(std::move(settings), [this] { ++core_stops; });
    };
    h.emit_progress = [this](const Json& payload) {
      // Events can arrive on a runtime thread while the test thread waits, hence the lock.
      std::lock_guard hold(events_mutex);
      events.push_back(payload);
    };
    return h;
  }

  // Blocks the test thread until the command has finished, so the slot can be looked at right
  // afterwards.
  std::expected<Json, std::string> check(UpdateHost h, std::string label = "main") {
    return rt.block_on(update_check_command(slot, std::move(label), std::move(h)));
  }
  std::expected<Json, std::string> download(std::string label = "main") {
    return rt.block_on(update_download_command(slot, std::move(label), host()));
  }
  // Takes the host from the caller, as the install tests vary its remote and core_registered
  // fields.
  std::expected<std::filesystem::path, std::string> install(UpdateHost h) {
    return rt.block_on(update_install_command(slot, "main", std::move(h)));
  }
  // Copies the version out under the slot's lock, so the caller holds neither the lock nor a
  // pointer into the slot.
  std::optional<std::string> staged_version() {
    std::lock_guard hold(slot->mutex);
    return slot->staged ? std::optional(slot->staged->version) : std::nullopt;
  }
  std::optional<std::string> verified_version() {
    std::lock_guard hold(slot->mutex);
    return slot->verified ? std::optional(slot->verified->version) : std::nullopt;
  }
  // Counts requests for the package alone; requests for the feed are left out, so a new check does
  // not change the number.
  std::size_t package_requests() {
    const auto asked = releases.requested();
    return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), "/pkg.zip"));
  }

  base::Runtime rt{1, 1};
  testing::TempDir dir;
  testing::MinisignKit kit{dir.path()};
  testing::ReleaseHost releases;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::shared_ptr<UpdaterSlot> slot = std::make_shared<UpdaterSlot>();
  std::filesystem::path program_dir;
  std::string package;
  // How long a transfer may stand still before the updater gives up. Read when the updater is
  // made, so a test must set it before the command runs.
  int stall_ms = 5000;
  std::atomic<int> core_stops{0};
  std::mutex events_mutex;
  std::vector<Json> events;
};

// Three offers are possible. "current" comes when the core's flag is not a boolean true, and then
// the feed is not asked at all. "manual" comes when the core names a release but the key is
// missing, the feed fails, names another release or has nothing newer than 1.0.1. "install" needs
// both to name one release, with or without a leading v.
TEST_F(UpdateCommands, CheckOffersInstallOnlyWhenCoreAndSignedFeedNameOneRelease) {
  struct Case {
    std::string name;
    Json reply;
    std::optional<std::string> feed_version;  // none: the feed answers 404
    bool key = true;
    std::string offer;
    std::string log;  // a line the check must log; empty: none of the updater's
    bool feed_asked = true;
  };
  const Case cases[] = {
      {"no flag", Json::parse(R"({"latest":"1.0.2"})"), "1.0.2", true, "current", "", false},
      {"flag as text", Json::parse(R"({"latest":"1.0.2","updateAvailable":"true"})"), "1.0.2", true, "current", "", false},
      {"flag false", core_reply("1.0.2", false), "1.0.2", true, "current", "", false},
      {"not an object", Json(nullptr), "1.0.2", true, "current", "", false},
      {"no key", core_reply("1.0.2", true), "1.0.2", false, "manual", "", false},
      {"same release with v", core_reply("1.0.2", true), "v1.0.2", true, "install", ""},
      {"disagree", core_reply("1.0.2", true), "1.0.3", true, "manual",
       "corvanel_shell::updater warning updater manifest and update check disagree; not staging updater=1.0.3 feed=1.0.2"},
      {"feed unreachable", core_reply("1.0.2", true), std::nullopt, true, "manual",
       "corvanel_shell::updater warning the signed updater could not use the release feed; download link only "
       "error=\"the release feed answered 404 Not Found\""},
      {"nothing newer in the feed", core_reply("1.0.2", true), "1.0.1", true, "manual", ""},
  };
  for (const auto& c : cases) {
    // Every case starts with an earlier release staged: anything but "install" clears it.
    {
      std::lock_guard hold(slot->mutex);
      slot->staged = updater::UpdateRecord{"0.9.0", "u", "s", nullptr};
    }
    if (c.feed_version)
      publish(*c.feed_version, kit.sign(package, "version:" + *c.feed_version));
    else
      releases.put("/releases/latest.json", {"", 404});
    core->answers["/api/updates/check"] = c.reply;
    auto h = host();
    // A key made of spaces counts as no key, and the feed is not asked.
    if (!c.key) h.public_key = "  ";
    const auto asked_before = releases.requested().size();
    testing::LogCapture logs;
    auto answer = check(std::move(h));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // The core's reply is handed back unchanged whatever its shape, even when it is null.
    EXPECT_EQ(answer->dump(), Json({{"offer", c.offer}, {"check", c.reply}}).dump()) << c.name;
    // The staged version keeps the feed's spelling: the core says 1.0.2 and the feed v1.0.2, so
    // v1.0.2 is staged.
    EXPECT_EQ(staged_version(), c.offer == "install" ? std::optional<std::string>(*c.feed_version) : std::nullopt)
        << c.name;
    EXPECT_EQ(releases.requested().size() > asked_before, c.feed_asked) << c.name;
    if (c.log.empty())
      EXPECT_EQ(logs.text().find("corvanel_shell::updater"), std::string::npos) << c.name << ": " << logs.text();
    else
      EXPECT_NE(logs.text().find(c.log), std::string::npos) << c.name << ": " << logs.text();
  }
}

// In remote mode the reply is rebased first: the server at 1.0.0 sees 1.0.1 as new, but this
// program already is 1.0.1, so the offer is "current".
TEST_F(UpdateCommands, CheckInRemoteModeSpeaksOfThisProgramAndFailuresChangeNothing) {
  core->answers["/api/updates/check"] =
      Json::parse(R"({"current":"1.0.0","latest":"1.0.1","updateAvailable":true,"downloadUrl":null})");
  auto remote = check(host(true));
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->dump(),
            R"({"offer":"current","check":{"current":"1.0.1","latest":"1.0.1","updateAvailable":false,"downloadUrl":null}})");

  core->answers["/api/updates/check"] = core_reply("1.0.2", true);
  ASSERT_EQ(check(host())->at("offer"), "install");
  core->answers.erase("/api/updates/check");
  EXPECT_EQ(check(host()).error(), "the update check failed");
  EXPECT_EQ(staged_version(), "v1.0.2") << "a failed request leaves the staged release";
  // This answer would clear the staged release if the command got as far as using it. The window
  // label is refused first, so the slot keeps v1.0.2.
  core->answers["/api/updates/check"] = core_reply("1.0.2", false);
  EXPECT_EQ(check(host(), "verify-1").error(), "only the main window may manage updates");
  EXPECT_EQ(staged_version(), "v1.0.2");
}

TEST_F(UpdateCommands, DownloadChecksTheStagedPackageOnceAndReportsProgress) {
  // Nothing is staged before the first check, so the download is refused without an event.
  EXPECT_EQ(download().error(), "No update is ready \u2014 check again.");
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(check(host())->at("offer"), "install");
  EXPECT_EQ(download("other").error(), "only the main window may manage updates");

  auto downloaded = download();
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(downloaded->dump(), R"({"version":"v1.0.2"})");
  EXPECT_EQ(verified_version(), "v1.0.2");
  ASSERT_FALSE(events.empty());
  // The last event reports the full size, so a progress bar driven by these events ends at 100.
  EXPECT_EQ(events.back(), progress_payload(package.size(), package.size()));
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_NE(events[i]["percent"], events[i - 1]["percent"]);

  // Again: the verified package answers at once, with no request and no event.
  const auto requests = package_requests();
  const auto emitted = events.size();
  EXPECT_EQ(download()->dump(), R"({"version":"v1.0.2"})");
  EXPECT_EQ(package_requests(), requests);
  EXPECT_EQ(events.size(), emitted);

  // Staging the same release again keeps the download; another release drops it.
  ASSERT_EQ(check(host())->at("offer"), "install");
  EXPECT_EQ(verified_version(), "v1.0.2");
  // The bytes are the same package, signed for another version, so it is the version that decides
  // whether the earlier download is kept.
  publish("1.0.3", kit.sign(package, "version:1.0.3"));
  core->answers["/api/updates/check"] = core_reply("1.0.3", true);
  ASSERT_EQ(check(host())->at("offer"), "install");
  EXPECT_EQ(verified_version(), std::nullopt);
}

// A package that arrives but does not fit its signature and one that does not arrive give
// different messages. In "other version" the signature is made over the right bytes but names
// 1.0.3 where the feed says 1.0.2. In each case the earlier verified package stays.
TEST_F(UpdateCommands, DownloadFailuresTellVerificationFromTransferAndKeepTheEarlierPackage) {
  struct Case {
    std::string name;
    std::string signature;
    testing::ReleaseHostFile file;
    std::string error;
  };
  const Case cases[] = {
      {"other version", kit.sign(package, "version:1.0.3"), {}, std::string(kDownloadUnverified)},
      {"legacy", kit.sign(package, "version:1.0.2", "trusted", true), {}, std::string(kDownloadUnverified)},
      {"missing", kit.sign(package, "version:1.0.2"), {"", 404}, std::string(kDownloadUnfinished)},
  };
  for (const auto& c : cases) {
    publish("1.0.2", c.signature, c.file);
    ASSERT_EQ(check(host())->at("offer"), "install") << c.name;
    {
      std::lock_guard hold(slot->mutex);
      // Has to come after the check: staging 1.0.2 would drop a verified package of another
      // release such as 1.0.0.
      slot->verified = VerifiedPackage{"1.0.0", std::make_shared<const std::string>("old")};
    }
    testing::LogCapture logs;
    EXPECT_EQ(download().error(), c.error) << c.name;
    EXPECT_EQ(verified_version(), "1.0.0") << c.name;
    EXPECT_NE(logs.text().find("warning update download/verification failed error="), std::string::npos) << c.name;
    EXPECT_NE(logs.text().find("version=1.0.2"), std::string::npos) << c.name;
    // Taken only now, because verified_version() above locks the same mutex. The flag must be down
    // again, or every later download would be refused as already running.
    std::lock_guard hold(slot->mutex);
    EXPECT_FALSE(slot->downloading) << c.name;
  }
}

// The first download is made to stall halfway, which leaves time to start a second one while the
// first still holds the downloading flag.
TEST_F(UpdateCommands, ASecondDownloadWhileOneRunsIsRefused) {
  stall_ms = 1500;
  publish("1.0.2", kit.sign(package, "version:1.0.2"), {package, 200, false, package.size() / 2});
  ASSERT_EQ(check(host())->at("offer"), "install");
  // Needs a thread of its own, since download() blocks until its command ends.
  auto first = std::async(std::launch::async, [this] { return download(); });
  // Waits up to 200 × 10 ms = 2 s for the package request, which shows that the first download is
  // under way. Without the wait the second call could come first and become the running one.
  for (int i = 0; i < 200 && package_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(download().error(), "The update is already downloading.");
  EXPECT_EQ(first.get().error(), std::string(kDownloadUnfinished)) << "the stalled first download ends on its own";
  // Serves the whole package again, so this download can only fail if the flag was left set.
  publish("1.0.2", kit.sign(package, "version:1.0.2"));
  EXPECT_TRUE(download()) << "the flag was cleared";
}

// Walks through the reasons to refuse before the install that works. The verified package outlives
// each refusal, so no new download is needed in between.
TEST_F(UpdateCommands, InstallSwapsTheVerifiedReleaseWhenNoTurnRuns) {
  EXPECT_EQ(install(host()).error(), "No verified update is ready \u2014 check again.");
  ASSERT_EQ(check(host())->at("offer"), "install");
  ASSERT_TRUE(download());

  core->answers["/api/chats"] = Json::parse(R"({"chats":[{"id":"a","busy":false},{"id":"b","busy":true}]})");
  EXPECT_EQ(install(host()).error(), "turn_running");
  core->answers.erase("/api/chats");
  // If the list of chats cannot be read, the install is refused: not knowing whether a turn runs
  // counts against going on.
  EXPECT_EQ(install(host()).error(), "the update check failed");
  core->answers["/api/chats"] = Json::parse(R"({"chats":[]})");
  auto stopped = host();
  stopped.core_registered = false;
  EXPECT_EQ(install(stopped).error(), "Corvanel is shutting down.");

  // A damaged verified package (the slot's bytes replaced): the install fails, nothing changes.
  std::shared_ptr<const std::string> good;
  {
    std::lock_guard hold(slot->mutex);
    // Keeps the good bytes to put back later. The bytes are const and shared, so the damage is
    // done by swapping the pointer, not by editing the text.
    good = slot->verified->bytes;
    slot->verified->bytes = std::make_shared<const std::string>("damaged");
  }
  {
    testing::LogCapture logs;
    EXPECT_EQ(install(host()).error(), std::string(kInstallFailed));
    EXPECT_NE(logs.text().find("warning update install failed error=\"the package is not a readable ZIP file"),
              std::string::npos)
        << logs.text();
  }
  EXPECT_EQ(testing::read_file(program_dir / "version.txt"), "1.0.1");
  // The damaged package is found out before the core is stopped, so a failed install leaves the
  // core running.
  EXPECT_EQ(core_stops, 0);
  {
    std::lock_guard hold(slot->mutex);
    // A failed install keeps the verified entry in the slot, so restoring its bytes is enough for
    // the next try.
    slot->verified->bytes = good;
  }
  testing::LogCapture logs;
  auto installed = install(host());
  ASSERT_TRUE(installed) << installed.error();
  // The answer is the path of the program file, now the one from the new package.
  EXPECT_EQ(*installed, program_dir / "corvanel");
  EXPECT_EQ(testing::read_file(program_dir / "version.txt"), "1.0.2");
  EXPECT_EQ(core_stops, 1);
  EXPECT_NE(logs.text().find("corvanel_shell::updater info installing update version=v1.0.2"), std::string::npos);
}

// A download counts only for the release that is staged now: after 1.0.3 is staged, the package
// verified for 1.0.2 no longer installs and must be fetched again.
TEST_F(UpdateCommands, InstallRefusesADownloadOfAnotherReleaseAndSkipsTheTurnCheckInRemoteMode) {
  ASSERT_EQ(check(host())->at("offer"), "install");
  ASSERT_TRUE(download());
  publish("1.0.3", kit.sign(package, "version:1.0.3"));
  core->answers["/api/updates/check"] = core_reply("1.0.3", true);
  ASSERT_EQ(check(host())->at("offer"), "install");
  EXPECT_EQ(install(host()).error(), "No verified update is ready \u2014 check again.");
  ASSERT_TRUE(download());

  // A busy chat and an unregistered core would each refuse a local install; in remote mode neither
  // holds it back.
  core->answers["/api/chats"] = Json::parse(R"({"chats":[{"id":"b","busy":true}]})");
  auto remote = host(true);
  remote.core_registered = false;
  const auto chats_asked = std::count(core->asked.begin(), core->asked.end(), "/api/chats");
  auto installed = install(remote);
  ASSERT_TRUE(installed) << installed.error();
  // Still 1.0.2 although release 1.0.3 was installed: the same package was published again under a
  // new version and signature, and its version.txt did not change.
  EXPECT_EQ(testing::read_file(program_dir / "version.txt"), "1.0.2");
  EXPECT_EQ(std::count(core->asked.begin(), core->asked.end(), "/api/chats"), chats_asked);
}

}  // namespace
}  // namespace corvanel::shell::desktop
