// The updater against a release host on 127.0.0.1: the signed feed, the package download with
// its caps and signature checks (signatures made by minisign itself), and the install.
#include "shell/updater/updater.h"

#include "base/async/runtime.h"
#include "shell/updater/release_fixture.h"
#include "shell/updater/release_version.h"
#include "support/release_host.h"
#include "support/fake_http_server.h"
#include "support/skip_unless_ci.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

#include <gtest/gtest.h>

namespace corvanel::shell::updater {
namespace {

using testing::MinisignKit;
using testing::ReleaseHostFile;

// Holds an installed 1.0.1 program folder and a 1.0.2 package in memory. Tests put feed and
// package on the local host through publish_and_check, then hand the record it returns to
// download_update or install_update. The count in hook_calls shows whether an install went far
// enough to stop the core.
class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MinisignKit::available()) CORVANEL_SKIP_UNLESS_CI("minisign is not installed (scripts/deps installs it)");
    // Must come before any call of settings(), which reads the public key file made here.
    kit.make_keys();
    program_dir = dir.path() / "corvanel";
    std::filesystem::create_directories(program_dir);
    testing::write_file(program_dir / "corvanel", "#!/bin/sh\necho 1.0.1\n");
    std::filesystem::permissions(program_dir / "corvanel", std::filesystem::perms::owner_all);
    testing::write_file(program_dir / "version.txt", "1.0.1");
    package = zip_of(testing::program_folder_entries("1.0.2"));
  }

  // The file is written again at the same path on each call, but callers get its bytes, so
  // `package` stays unchanged when a test zips something else.
  std::string zip_of(const std::vector<testing::ZipEntry>& entries) {
    const auto file = dir.path() / "package.zip";
    testing::write_zip(file, entries);
    return testing::read_file(file);
  }

  UpdaterSettings settings(std::string current = "1.0.1") {
    UpdaterSettings s;
    s.feed_url = host.url("/releases/latest.json");
    s.public_key = kit.public_key_setting();
    s.current_version = std::move(current);
    s.program_file = program_dir / "corvanel";
    // Kept short so that the test with a silent host ends quickly.
    s.stall_timeout = std::chrono::milliseconds(300);
    // The limit is 1048576 bytes; the oversize cases below send exactly one byte more.
    s.max_package_bytes = 1 << 20;
    return s;
  }

  // Publishes `bytes` as the package of `version` with `signature` and checks the feed.
  std::expected<std::optional<UpdateRecord>, std::string> publish_and_check(const std::string& version,
                                                                            const std::string& signature,
                                                                            ReleaseHostFile file,
                                                                            UpdaterSettings s) {
    host.put("/pkg.zip", std::move(file));
    host.put("/releases/latest.json", {testing::signed_feed(version, host.url("/pkg.zip"), signature)});
    // This updater is local and gone once the function returns, while the record is used
    // afterwards. An install from the record must still reach the hook.
    auto updater = Updater::create(std::move(s), [this] { ++hook_calls; });
    EXPECT_TRUE(updater) << updater.error();
    // Runs the check to its end on the test's own thread of control, so the result is complete
    // when the function returns.
    return rt.block_on(updater->check(rt.executor()));
  }

  base::Runtime rt{1, 1};
  testing::TempDir dir;
  // Must stay below `dir`: members are initialised in the order of declaration, and the kit takes
  // its path from it.
  MinisignKit kit{dir.path()};
  testing::ReleaseHost host;
  std::filesystem::path program_dir;
  std::string package;
  int hook_calls = 0;
};

TEST(UpdaterVersions, SameReleaseIgnoresAV_AndWhiteSpaceButNotTheFormOfTheText) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Versions are compared as text once white space and every leading small "v" are gone. So
  // "vv1.0.2" matches, but "1.2" and "1.2.0" differ, a build suffix counts, and a capital "V" is
  // not dropped.
  const Case cases[] = {
      {"1.0.2", "v1.0.2", true},     {" 1.0.2\n", "1.0.2", true},    {"vv1.0.2", "1.0.2", true},
      {"1.0.2", "1.0.3", false},     {"1.0.2+b1", "1.0.2", false},   {"1.0.2-rc.1", "1.0.2", false},
      {"1.2", "1.2.0", false},       {"1.2", "v1.2", true},          {"V1.0.2", "1.0.2", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_release_version(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(UpdaterFlow, TheSignedFeedNamesANewerReleaseOrNothingOrFails) {
  const auto signature = kit.sign(package, "version:1.0.2");
  // The check has three outcomes: an error, a value holding no record (nothing newer), or a
  // record. That is why tests look at both `found` and `*found`.
  auto found = publish_and_check("v1.0.2", signature, {package}, settings());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  // The record keeps the version as the feed wrote it, with its "v", while the signature comes
  // back decoded from the feed's base64.
  EXPECT_EQ((*found)->version, "v1.0.2");
  EXPECT_EQ((*found)->package_url, host.url("/pkg.zip"));
  EXPECT_EQ((*found)->signature, signature);

  // The feed names the version already running, which is a success without a record and not an
  // error.
  auto same = publish_and_check("1.0.2", signature, {package}, settings("1.0.2"));
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same) << "no release newer than the program";

  struct Case {
    std::string name;
    std::string feed;
    std::string error_start;
  };
  const std::string platform(platform::kUpdateFeedPlatform);
  // Each feed lacks or spoils one thing. The "no address" entry carries valid base64 as its
  // signature, so the check gets as far as the address. The last feed has no platforms at all, yet
  // the error is about "1.2": the version is judged before the package entry is looked up.
  const Case cases[] = {
      {"no entry", R"({"version":"1.0.2","platforms":{"windows-x86_64":{"url":"u","signature":"c2ln"}}})",
       "the signed feed has no package for " + platform},
      {"no signature", R"({"version":"1.0.2","platforms":{")" + platform + R"(":{"url":"u"}}})",
       "the signed feed's package has no usable signature"},
      {"signature not base64", R"({"version":"1.0.2","platforms":{")" + platform + R"(":{"url":"u","signature":"*"}}})",
       "the signed feed's signature is not base64"},
      {"no address", R"({"version":"1.0.2","platforms":{")" + platform + R"(":{"signature":"c2ln"}}})",
       "the signed feed's package has no address"},
      {"not a feed", "<html>", "the release feed was unreadable: "},
      {"unreadable version", R"({"version":"1.2"})", "the signed feed carried an unreadable version 1.2"},
  };
  for (const auto& c : cases) {
    host.put("/releases/latest.json", {c.feed});
    auto updater = Updater::create(settings(), [] {});
    ASSERT_TRUE(updater);
    auto checked = rt.block_on(updater->check(rt.executor()));
    ASSERT_FALSE(checked) << c.name;
    // Only the start is compared, because some messages go on with details that the table does not
    // fix.
    EXPECT_TRUE(checked.error().starts_with(c.error_start)) << c.name << ": " << checked.error();
  }
  host.put("/releases/latest.json", {"", 404});
  auto updater = Updater::create(settings(), [] {});
  EXPECT_EQ(rt.block_on(updater->check(rt.executor())).error(), "the release feed answered 404 Not Found");

  auto keyless = settings();
  keyless.public_key = "";
  EXPECT_FALSE(Updater::create(keyless, [] {}));
  auto feedless = settings();
  feedless.feed_url = "";
  EXPECT_FALSE(Updater::create(feedless, [] {}));
}

TEST_F(UpdaterFlow, TheDownloadIsAcceptedOnlyWithAGoodSignatureWithinItsBounds) {
  std::string tampered = package;
  // Flips one bit in the middle and keeps the size, so neither the announced length nor the size
  // limit can catch it.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 1);
  const auto good = kit.sign(package, "timestamp:1766000000\tversion:1.0.2\tfile:corvanel.zip");
  using Kind = DownloadFailure::Kind;
  struct Case {
    std::string name;
    std::string signature;
    ReleaseHostFile file;
    std::optional<Kind> failure;  // none: accepted
    std::string error_start;
  };
  // An error of kind `signature` means that the bytes arrived but were not accepted; `transfer`
  // means that they did not arrive whole or within the limit. "other version" matters because a
  // package properly signed as 1.0.3 must not pass under a feed that says 1.0.2. An oversize
  // package with a stated length is refused by name, but without one the excess shows only while
  // receiving, so the download breaks off. "stalled" sends half of the package and then goes
  // silent.
  const Case cases[] = {
      {"whole", good, {package}, std::nullopt, ""},
      {"chunked without a length", good, {package, 200, true}, std::nullopt, ""},
      {"tampered", good, {tampered}, Kind::signature, "the package signature does not verify"},
      {"other version", kit.sign(package, "version:1.0.3"), {package}, Kind::signature,
       "the signature does not name version 1.0.2"},
      {"no version", kit.sign(package, "timestamp:1766000000"), {package}, Kind::signature,
       "the signature does not name version 1.0.2"},
      {"legacy", kit.sign(package, "version:1.0.2", "trusted", true), {package}, Kind::signature,
       "the legacy signature scheme is refused"},
      {"other key", kit.sign(package, "version:1.0.2", "other"), {package}, Kind::signature,
       "the signature was made with another key"},
      {"missing", good, {"", 404}, Kind::transfer, "the package server answered 404 Not Found"},
      {"too large", good, {std::string((1 << 20) + 1, 'x')}, Kind::transfer, "the package is larger than"},
      {"too large without a length", good, {std::string((1 << 20) + 1, 'x'), 200, true}, Kind::transfer,
       "the download broke off: "},
      {"stalled", good, {package, 200, false, package.size() / 2}, Kind::transfer, "the download broke off: "},
  };
  for (const auto& c : cases) {
    auto found = publish_and_check("1.0.2", c.signature, c.file, settings());
    // The check succeeds even in the cases with a bad package or signature: it reads the feed
    // only, and the download is what has to refuse them.
    ASSERT_TRUE(found && *found) << c.name;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    // Both variables are captured by reference, which holds because block_on returns only after
    // the download has ended.
    auto on_piece = [&](std::size_t length, std::optional<std::uint64_t> total) {
      received += length;
      announced = total;
    };
    const auto started = std::chrono::steady_clock::now();
    auto downloaded = rt.block_on(download_update(rt.executor(), **found, on_piece));
    if (!c.failure) {
      ASSERT_TRUE(downloaded) << c.name << ": " << downloaded.error().text;
      EXPECT_EQ(*downloaded, package) << c.name;
      // The pieces reported must add up to the whole package, with no piece left out or counted
      // twice.
      EXPECT_EQ(received, package.size()) << c.name;
      // A chunked answer states no length in advance, so no total can be reported for it.
      EXPECT_EQ(announced, c.file.chunked ? std::nullopt : std::optional<std::uint64_t>(package.size())) << c.name;
      continue;
    }
    ASSERT_FALSE(downloaded) << c.name;
    EXPECT_EQ(downloaded.error().kind, *c.failure) << c.name << ": " << downloaded.error().text;
    EXPECT_TRUE(downloaded.error().text.starts_with(c.error_start)) << c.name << ": " << downloaded.error().text;
    // The stall time-out (300 ms) ends a silent peer, not the host's own patience.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
  }
}

// A package address over TLS keeps the download on TLS, whatever case its scheme is written in:
// a redirect to plain http is refused.
TEST_F(UpdaterFlow, ADownloadFromAnHttpsAddressInAnyCaseIsNotMovedOffHttps) {
  const auto good = kit.sign(package, "timestamp:1766000000\tversion:1.0.2\tfile:corvanel.zip");
  // The genuine package waits at the plain address under a good signature. If the redirect were
  // followed, the download would succeed, so a failure can only come from refusing it.
  host.put("/pkg.zip", {package});
  const std::string plain = host.url("/pkg.zip");
  ASSERT_TRUE(plain.starts_with("http://"));
  testing::TestCertificateAuthority ca(dir.path() / "ca");
  const auto issued = ca.issue("packages", {"127.0.0.1"});
  // Answers requests with a redirect to the plain address. The lambda holds its own copy of that
  // address.
  testing::FakeHttpServer secure_host(
      [plain](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
        testing::FakeHeaders headers{{"Location", plain}};
        co_await ex.respond(302, "", std::move(headers));
      },
      testing::FakeTls{issued.certificate_chain, issued.private_key});
  const std::string https = secure_host.url("/pkg.zip");
  ASSERT_TRUE(https.starts_with("https://"));
  for (const std::string scheme : {"https", "HTTPS", "Https"}) {
    // Dropping five characters removes "https" and keeps the rest from "://" on, so the three
    // addresses differ only in the case of the scheme.
    const std::string address = scheme + https.substr(5);
    host.put("/releases/latest.json", {testing::signed_feed("1.0.2", address, good)});
    auto s = settings();
    // Makes the test's own authority known. The download gets just the record, so this setting has
    // to travel with it for the TLS connection to succeed.
    s.extra_ca_file = ca.certificate();
    auto updater = Updater::create(std::move(s), [this] { ++hook_calls; });
    ASSERT_TRUE(updater) << updater.error();
    auto found = rt.block_on(updater->check(rt.executor()));
    ASSERT_TRUE(found && *found) << address;
    auto downloaded = rt.block_on(download_update(rt.executor(), **found, [](std::size_t, std::optional<std::uint64_t>) {}));
    ASSERT_FALSE(downloaded) << address;
    EXPECT_EQ(downloaded.error().kind, DownloadFailure::Kind::transfer) << address;
    // The kind alone would also fit a broken connection or a refused certificate; the text proves
    // that the redirect was the reason.
    EXPECT_NE(downloaded.error().text.find("the package moved off https"), std::string::npos)
        << address << ": " << downloaded.error().text;
  }
}

TEST_F(UpdaterFlow, InstallSwapsInTheNewFolderThenStopsTheCore) {
  auto found = publish_and_check("1.0.2", kit.sign(package, "version:1.0.2"), {package}, settings());
  ASSERT_TRUE(found && *found);
  // The package is passed in directly, without a download, so this test covers only unpacking,
  // swapping and the hook.
  auto installed = install_update(**found, package);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, program_dir / "corvanel") << "the new program at the old one's path";
  EXPECT_EQ(testing::read_file(program_dir / "version.txt"), "1.0.2");
  EXPECT_EQ(testing::read_file(program_dir / "ui-dist/index.html"), "<html>1.0.2</html>");
  EXPECT_EQ(hook_calls, 1);
  auto aside = program_dir;
  // Appends to the last name, giving "corvanel.old" beside the program folder; the operator /=
  // would name a folder inside it.
  aside += ".old";
  EXPECT_EQ(testing::read_file(aside / "version.txt"), "1.0.1");
  // The unpacking folder lies next to the program folder, so its parent is searched for leftovers
  // by the start of the name.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".corvanel-update")) << entry.path();

  // Takes the path of the program file, not of its folder. The old folder stays until this
  // separate call, and the new one must not be touched by it.
  remove_previous_program_folder(program_dir / "corvanel");
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_TRUE(std::filesystem::exists(program_dir / "corvanel"));
}

TEST_F(UpdaterFlow, AFailedInstallLeavesTheOldProgramRunningAndCanBeRetried) {
  auto found = publish_and_check("1.0.2", kit.sign(package, "version:1.0.2"), {package}, settings());
  ASSERT_TRUE(found && *found);
  std::vector<testing::ZipEntry> without_program = testing::program_folder_entries("1.0.2");
  // The program is the first entry in the list, so this leaves a readable package with pages and
  // version but nothing to run.
  without_program.erase(without_program.begin());
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The escaping package does hold a program, so it cannot be refused for lacking one.
  const Case cases[] = {
      {"not a zip", "not a zip at all", "the package is not a readable ZIP file"},
      {"no program", zip_of(without_program), "the package holds no program corvanel"},
      {"escaping entry", zip_of({{"corvanel", "#!/bin/sh\n", S_IFREG | 0755}, {"../outside", "x"}}),
       "the package holds an entry outside its folder"},
  };
  for (const auto& c : cases) {
    auto installed = install_update(**found, c.bytes);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    // An unchanged version.txt shows that the failure came before the folders were swapped.
    EXPECT_EQ(testing::read_file(program_dir / "version.txt"), "1.0.1") << c.name;
    EXPECT_EQ(hook_calls, 0) << c.name << ": the core still runs";
  }
  // From an unpacking folder beside the program, "../outside" would end up here.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside"));

  // A swap that fails (here the program folder is gone when it runs) leaves no new folder
  // behind and does not stop the core.
  auto gone_settings = settings();
  // The folder `gone` is never created, so unpacking works and the swap fails at its first step,
  // moving the old folder aside.
  gone_settings.program_file = dir.path() / "gone" / "corvanel";
  auto gone = publish_and_check("1.0.2", kit.sign(package, "version:1.0.2"), {package}, gone_settings);
  ASSERT_TRUE(gone && *gone);
  auto swapped = install_update(**gone, package);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().starts_with("cannot move the program folder aside: ")) << swapped.error();
  // The unpacking folder takes its name from the program folder: "corvanel" gives
  // ".corvanel-update", so "gone" gives ".gone-update".
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".gone-update"));
  EXPECT_EQ(hook_calls, 0);

  auto system_settings = settings();
  // The path alone must lead to the refusal; the package is the same good one that installs
  // elsewhere.
  system_settings.program_file = "/usr/bin/corvanel";
  auto in_usr = publish_and_check("1.0.2", kit.sign(package, "version:1.0.2"), {package}, system_settings);
  ASSERT_TRUE(in_usr && *in_usr);
  EXPECT_TRUE(install_update(**in_usr, package).error().starts_with("the program lives in a system folder /usr/bin"));

  // Uses the very first record again after all the failures, so a failed install must not use it
  // up. The hook count goes from 0 to 1 only now.
  auto retried = install_update(**found, package);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(testing::read_file(program_dir / "version.txt"), "1.0.2");
  EXPECT_EQ(hook_calls, 1);
}

}  // namespace
}  // namespace corvanel::shell::updater
