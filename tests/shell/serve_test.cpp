/*
 * Tests the server from its parts up to a whole run: the start banner with its pairing hint, the
 * core configuration, the treatment of sign-in addresses, and the wait that ends a run. The
 * ServeMain fixture runs serve_main to its end inside the test process, passing the output streams
 * and the interrupt source through ServeHost. It then compares exit code, streams and captured
 * log. Most of those runs receive an interrupt that has already fired, so a server that starts
 * stops again without signals or timed waits.
 */
#include "shell/serve.h"

#include "base/async/runtime.h"
#include "serve_program/openstax_bases.h"
#include "shell/data_dir_lock.h"
#include "shell/sign_in_urls.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace corvanel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ServeBanner, FiveLinesWithTheTransportAndTheDeviceHint) {
  // Without a hint folder the suggested command has no --data-dir, even though the banner's second
  // line shows the folder in use.
  EXPECT_EQ(serve_banner("http://192.168.1.5:8700", "/srv/data", false, 0, std::nullopt),
            "Corvanel server 1.0.1 listening at http://192.168.1.5:8700\n"
            "  data dir:  /srv/data\n"
            "  transport: plain HTTP (private network only)\n"
            "  devices:   0 (add one: corvanel --serve --add-device <name>)\n"
            "  stop:      Ctrl-C\n");
  EXPECT_EQ(serve_banner("", "/d", true, 12, std::nullopt),
            "Corvanel server 1.0.1 listening at \n"
            "  data dir:  /d\n"
            "  transport: HTTPS (TLS)\n"
            "  devices:   12 (add one: corvanel --serve --add-device <name>)\n"
            "  stop:      Ctrl-C\n");
}

// A server on another folder than the usual one names it in the hint, as one shell word, so
// that the command shown pairs into the folder this server serves.
TEST(ServeBanner, TheHintNamesAFolderThatIsNotTheUsualOne) {
  // A plain path stays bare, and one with characters special to a shell goes in single quotes,
  // which keep $HOME and the backquotes from being expanded. A quote inside the path closes the
  // quoting, adds an escaped quote and opens it again: learner's becomes 'learner'\''s'.
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/data", "/srv/data"},
      {"/srv/my data", "'/srv/my data'"},
      {"/srv/learner's", "'/srv/learner'\\''s'"},
      {"/srv/$HOME;`x`", "'/srv/$HOME;`x`'"},
  };
  for (const auto& [folder, word] : cases) {
    EXPECT_THAT(serve_banner("http://h:1", folder, false, 0, fs::path(folder)),
                HasSubstr("  devices:   0 (add one: corvanel --serve --data-dir " + word + " --add-device <name>)\n"))
        << folder;
  }
}

TEST(ServeBanner, TheHintsFolderIsNoneForTheUsualOneAndAbsoluteOtherwise) {
  const fs::path roaming = "/home/l/.local/share";
  auto with_dir = [](std::optional<fs::path> dir) {
    ServeOptions options;
    options.data_dir = std::move(dir);
    return options;
  };
  // This and the next two calls give the usual folder: by leaving it out, by its plain path, and
  // by a path with "/./" and a final slash. The comparison is therefore of the folder meant, not
  // of the spelling.
  EXPECT_EQ(pairing_folder(with_dir(std::nullopt), roaming), std::nullopt);
  EXPECT_EQ(pairing_folder(with_dir(roaming / "corvanel"), roaming), std::nullopt);
  EXPECT_EQ(pairing_folder(with_dir(fs::path("/home/l/.local/share/./corvanel/")), roaming), std::nullopt);
  EXPECT_EQ(pairing_folder(with_dir(fs::path("/srv/data/")), roaming), fs::path("/srv/data"));
  // With no roaming folder there is no usual one to compare with, so the given folder is named,
  // with ".." resolved.
  EXPECT_EQ(pairing_folder(with_dir(fs::path("/srv/a/../data")), std::nullopt), fs::path("/srv/data"));
  // A relative folder is tied to the current one, so that the hinted command still means the same
  // place when typed elsewhere.
  EXPECT_EQ(pairing_folder(with_dir(fs::path("data")), roaming), fs::current_path() / "data");
}

// "link/../d" is opened by the kernel as the link target's sibling: the hint names that folder.
TEST(ServeBanner, TheHintsFolderIsTheOneALinkFollowedByDotDotOpens) {
  testing::TempDir dir;
  // The temporary path may itself run through a link. Resolving it first keeps the expected path
  // comparable with a resolved result.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "real" / "sub");
  fs::create_directories(real / "real" / "d");
  fs::create_directory_symlink(real / "real" / "sub", real / "link");
  ServeOptions options;
  // Removing "link/.." as text would leave "d" directly under the root, which does not exist.
  // Following the link leads to real/sub, its parent is real, and so the folder opened is real/d.
  options.data_dir = real / "link" / ".." / "d";
  EXPECT_EQ(pairing_folder(options, std::nullopt), real / "real" / "d");
}

// Someone who started the server from a build folder has no `corvanel` on the PATH: the hint
// names the program by its path beside the running one, as one shell word.
TEST(ServeBanner, TheHintNamesTheProgramByItsPathWhenThePathDoesNotFindIt) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // Creates a small script and then sets its mode explicitly, so the process's file creation mask
  // does not decide whether it is executable. The temporary stream is closed by then.
  auto program_file = [](const fs::path& path, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, mode);
  };
  const auto exec = fs::perms::owner_all;
  const auto plain = fs::perms::owner_read | fs::perms::owner_write;
  program_file(root / "bin" / "corvanel", exec);
  program_file(root / "text" / "corvanel", plain);  // not a program a shell runs
  program_file(root / "my build" / "corvanel", exec);
  program_file(root / "my build" / "corvanel_serve", exec);
  program_file(root / "learner's" / "corvanel_serve", exec);
  // A program is beside the running one here but cannot be executed, which forces the fallback to
  // corvanel_serve.
  program_file(root / "learner's" / "corvanel", plain);
  // The search has to get past a file that is not executable, an empty entry and a missing folder
  // before it reaches bin.
  const std::string on_path = (root / "text").string() + "::/nonexistent:" + (root / "bin").string();
  const std::string off_path = (root / "text").string() + ":/nonexistent";
  struct Case {
    std::optional<std::string> path;
    std::optional<fs::path> running;
    std::string word;
  };
  // The rows follow the order of choice: the bare name if the PATH finds it, else the executable
  // beside the running program, else the running program itself. When the running program is
  // unknown too, the bare name is what remains.
  const Case cases[] = {
      {on_path, root / "my build" / "corvanel_serve", "corvanel"},
      {off_path, root / "my build" / "corvanel_serve", "'" + (root / "my build").string() + "/corvanel'"},
      {std::nullopt, root / "my build" / "corvanel_serve", "'" + (root / "my build").string() + "/corvanel'"},
      // No program beside it: the running one, which takes the same options.
      {off_path, root / "learner's" / "corvanel_serve", "'" + root.string() + "/learner'\\''s/corvanel_serve'"},
      {off_path, std::nullopt, "corvanel"},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the call. An unset PATH stays
    // distinct from a set one.
    const auto path = c.path ? std::optional<std::string_view>(*c.path) : std::nullopt;
    EXPECT_EQ(pairing_program_word(path, c.running), c.word) << c.path.value_or("(no PATH)");
  }
  // The program word arrives already quoted, and the banner inserts it without quoting it again.
  EXPECT_THAT(serve_banner("http://h:1", "/d", false, 0, std::nullopt, "'/my build/corvanel'"),
              HasSubstr("  devices:   0 (add one: '/my build/corvanel' --serve --add-device <name>)\n"));
}

TEST(ServerCoreConfig, FillsTheHostsPartAndLeavesAutostartOff) {
  auto config = server_core_config("/data", fs::path("/ui"), {});
  EXPECT_EQ(config.data_dir, "/data");
  EXPECT_EQ(config.ui_dist, fs::path("/ui"));
  ASSERT_TRUE(config.version_info.has_value());
  EXPECT_EQ(config.version_info->version, "1.0.1");
  EXPECT_FALSE(config.remote_autostart);
  // With no override given, the checksum is the one that the plain core configuration carries.
  EXPECT_EQ(config.cli_release.sha256, api::core_config("/data").cli_release.sha256);
  EXPECT_FALSE(config.cli_release.key.has_value());
  // The render program is built beside the programs, so the server renders figures itself.
  ASSERT_TRUE(config.svg_rasterizer);
  EXPECT_EQ(config.svg_rasterizer->unavailable_reason(), std::nullopt);
}

TEST(ServerCoreConfig, TheChecksumVariableReplacesThePinVerbatim) {
  // The value is neither checked nor normalised: text that is no hex at all is kept, and capital
  // letters stay capitals.
  for (const std::string& value : std::vector<std::string>{"not-hex at all", "", std::string(64, 'A')}) {
    EXPECT_EQ(server_core_config("/data", std::nullopt, {.sha256 = value}).cli_release.sha256, value);
  }
}

TEST(ServerCoreConfig, TheReleaseKeyIsPinnedOnlyWhenItParsesWithItsFingerprint) {
  // Returns the whole file unchanged, including a final line feed.
  auto read = [](const std::string& name) {
    std::ifstream in(fs::path(CORVANEL_RELEASE_SIGNING_FIXTURES) / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string key = read("release-key.asc"), fingerprint = read("release-key.fingerprint");
  auto pinned = server_core_config("/data", std::nullopt, {.armored_key = key, .fingerprint = fingerprint});
  ASSERT_TRUE(pinned.cli_release.key.has_value());
  // The fingerprint file ends in a line feed and the formatted fingerprint does not, hence the
  // added one. The same text, line feed included, was accepted as the fingerprint above.
  EXPECT_EQ(providers::connections::format_fingerprint_hex(pinned.cli_release.key->fingerprint) + "\n", fingerprint);
  // From here on each call lacks one condition: the fingerprint belongs to another key, none is
  // given, or the key text does not parse. Each time the key is left unset and a configuration is
  // still returned.
  EXPECT_FALSE(server_core_config("/data", std::nullopt, {.armored_key = key, .fingerprint = read("other-key.fingerprint")})
                   .cli_release.key.has_value());
  EXPECT_FALSE(server_core_config("/data", std::nullopt, {.armored_key = key}).cli_release.key.has_value());
  EXPECT_FALSE(server_core_config("/data", std::nullopt, {.armored_key = "junk", .fingerprint = fingerprint})
                   .cli_release.key.has_value());
}

// The server's test build reads the bases of its OpenStax fake in this form; the shipped
// server's configuration names none (tests/e2e/shipped_server_test.cpp: nor does its
// environment give any).
TEST(OpenStaxTestBases, FourBasesOrNothing) {
  using testing::parse_openstax_test_bases;
  // Spaces, tabs and line feeds separate the addresses, in runs of any length. Position alone
  // gives the meaning: api, raw, site, mirror.
  auto given = parse_openstax_test_bases(" http://127.0.0.1:1 http://127.0.0.1:2\thttp://127.0.0.1:3  http://127.0.0.1:4/openstax\n");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->api_base, "http://127.0.0.1:1");
  EXPECT_EQ(given->raw_base, "http://127.0.0.1:2");
  EXPECT_EQ(given->site_base, "http://127.0.0.1:3");
  EXPECT_EQ(given->mirror_base, "http://127.0.0.1:4/openstax");
  // A dash in the fourth place means that there is no mirror. The other words show that the parser
  // does not insist on the form of an address.
  EXPECT_FALSE(parse_openstax_test_bases("a b c -")->mirror_base.has_value());
  // The count has to be exact: two words are too few, and five are refused rather than cut to
  // four.
  for (std::string_view wrong : {"", "http://127.0.0.1:1 only-two", "a b c d e"})
    EXPECT_FALSE(parse_openstax_test_bases(wrong).has_value()) << wrong;
  EXPECT_FALSE(server_core_config("/data", std::nullopt, {}).openstax_bases.has_value());
}

TEST(RefuseSignInUrl, WarnsOncePerAddressWithoutLoggingItAndEndsWithTheChannel) {
  base::Runtime rt(1);
  testing::LogCapture logs;
  auto [sender, receiver] = api::open_host_channel();
  // Both addresses are queued before the task exists, so the channel has to hold them until the
  // receiver reads.
  ASSERT_TRUE(sender.send("https://auth.example/authorize?state=secret1").has_value());
  ASSERT_TRUE(sender.send("https://auth.example/authorize?state=secret2").has_value());
  auto task = base::spawn_task(rt.executor(), refuse_sign_in_url(std::move(receiver)), "refuse");
  // Assigning an empty sender drops the last live one. Without this the task would keep waiting
  // for another address and the join below would run into its time limit.
  sender = api::HostChannelSender();  // the state goes: the channel closes
  // value_or(false) turns a join that brings no result into a failure as well.
  ASSERT_TRUE(task.join_blocking_for(20s).value_or(false));
  const std::string warning =
      "corvanel_shell::serve warning a sign-in needs a browser on this machine; run the Corvanel app here to sign in\n";
  // Comparing the whole log, not a part of it, also proves that neither address nor its state
  // value was written.
  EXPECT_EQ(logs.text(), warning + warning);
}

// The desktop's hand-over: only http and https addresses reach the browser; any other is
// refused with its address (without the query that carries a sign-in's secrets); a failed
// open is logged with the opener's error.
TEST(HandSignInUrlToBrowser, OpensOnlyHttpAndHttpsAndNamesEachRefusalAndFailure) {
  struct Case {
    std::string address;
    bool opened;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"https://auth.example/authorize?state=secret", true, ""},
      {"http://", true, ""},
      {"HTTPS://auth.example/authorize?state=secret", false,
       "corvanel_shell::server warning refusing to open a non-http(s) browser notice url=HTTPS://auth.example/authorize\n"},
      {"file:///etc/passwd", false,
       "corvanel_shell::server warning refusing to open a non-http(s) browser notice url=file:///etc/passwd\n"},
      {"javascript:alert(1)#x", false,
       "corvanel_shell::server warning refusing to open a non-http(s) browser notice url=javascript:alert(1)\n"},
      {"http:/", false, "corvanel_shell::server warning refusing to open a non-http(s) browser notice url=http:/\n"},
      {" https://auth.example/", false,
       "corvanel_shell::server warning refusing to open a non-http(s) browser notice url=\" https://auth.example/\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    testing::LogCapture logs;
    std::vector<std::string> opened;
    // The opener answers with an error text, or with nothing when it succeeded. This one records
    // the page and reports success.
    hand_sign_in_url_to_browser(c.address, [&](const std::string& page) -> std::optional<std::string> {
      opened.push_back(page);
      return std::nullopt;
    });
    // An accepted address must reach the browser whole, with its query; only what is logged is
    // shortened.
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.address} : std::vector<std::string>{});
    EXPECT_EQ(logs.text(), c.logged);
  }
  testing::LogCapture logs;
  hand_sign_in_url_to_browser("https://auth.example/authorize?state=secret",
                              [](const std::string&) -> std::optional<std::string> { return "no browser"; });
  // When opening fails, the log holds the opener's error but not the address, which still carries
  // its state value.
  EXPECT_EQ(logs.text(), "corvanel_shell::server warning could not open the sign-in URL in a browser error=\"no browser\"\n");
}

// serve_main in this process, with the interrupt under the test's control.
class ServeMain : public ::testing::Test {
 protected:
  struct Outcome {
    int code;
    std::string out, err;
  };

  // The host keeps pointers to the two local streams. That is sound because block_on returns only
  // once serve_main has finished, and the texts are read after that.
  Outcome serve(ServeOptions options, InterruptWatch interrupts) {
    std::ostringstream out, err;
    ServeHost host{&out, &err, std::move(interrupts)};
    int code = rt_.block_on(serve_main(std::move(options), host));
    return {code, out.str(), err.str()};
  }
  ServeOptions options_for(const fs::path& data) {
    ServeOptions options;
    options.data_dir = data;
    options.host = "127.0.0.1";
    options.port = 0;  // any free port: tests run in parallel, so never 8700
    return options;
  }
  // Supplies a watch whose signal is cancelled before it is handed over. The server still starts
  // and prints its banner, then finds the interrupt waiting, so a test needs no second thread to
  // stop it.
  static InterruptWatch already_interrupted() {
    return [](const auto&) -> std::expected<base::CancelSignal, std::string> {
      base::CancelSignal s;
      s.cancel();
      return s;
    };
  }

  base::Runtime rt_{2};
  testing::LogCapture logs_;
  testing::TempDir tmp_;
};

TEST_F(ServeMain, AnInterruptStopsTheServerInOrderWithExitCodeZeroAndFreesTheFolder) {
  // Neither "a" nor "data" exists yet, so the run also has to create the folder with its parent.
  auto data = tmp_ / "a" / "data";
  auto outcome = serve(options_for(data), already_interrupted());
  EXPECT_EQ(outcome.code, 0);
  EXPECT_THAT(outcome.out, HasSubstr("  data dir:  " + data.string() + "\n"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_THAT(logs_.text(), HasSubstr("corvanel_shell::serve info stopping\n"));
  // Taking the lock again succeeds only if the finished run has released its own.
  EXPECT_TRUE(lock_data_dir(data).has_value());
  EXPECT_FALSE(fs::exists(data / "remote-listener.json"));
}

TEST_F(ServeMain, AnInterruptHandlerThatCannotBeInstalledStopsInOrderWithExitCodeOne) {
  // The watch returns an error in place of a signal, as if no handler could be installed.
  auto outcome = serve(options_for(tmp_.path()), [](const auto&) -> std::expected<base::CancelSignal, std::string> {
    return std::unexpected(std::string("signals unavailable"));
  });
  EXPECT_EQ(outcome.code, 1);
  // The banner has been printed all the same. The failure ends a started server through the
  // ordinary stop, which the "stopping" line and the free lock below confirm; only the exit code
  // differs from an interrupt.
  EXPECT_THAT(outcome.out, HasSubstr("  stop:      Ctrl-C\n"));
  auto log = logs_.text();
  EXPECT_THAT(log, HasSubstr("corvanel_shell::serve error could not watch for Ctrl-C; stopping error=\"signals unavailable\""));
  EXPECT_THAT(log, HasSubstr("corvanel_shell::serve info stopping\n"));
  EXPECT_TRUE(lock_data_dir(tmp_.path()).has_value());
}

TEST_F(ServeMain, AFolderInUseIsRefusedOnStandardErrorWithExitCodeOne) {
  // The lock must stay in this variable until the end of the test. As a temporary it would be
  // released at once and the server would start normally. The clash also shows that the lock works
  // between two holders in one process.
  auto held = lock_data_dir(tmp_.path());
  ASSERT_TRUE(held.has_value());
  auto outcome = serve(options_for(tmp_.path()), already_interrupted());
  EXPECT_EQ(outcome.code, 1);
  // The holder is this test program: neither program, named by its process.
  const std::string message = "another Corvanel (a running server or the app, process " + std::to_string(::getpid()) +
                              ") is already using " + tmp_.path().string();
  // The same message goes to two places: with this prefix to standard error, and without it to the
  // log.
  EXPECT_EQ(outcome.err, "Corvanel could not serve: " + message + "\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_THAT(logs_.text(), HasSubstr("corvanel_shell::serve error " + message + "\n"));
}

TEST_F(ServeMain, AFolderThatCannotBeCreatedIsLoggedWithExitCodeOne) {
  // A regular file takes the place of the parent folder, so creating "data" below it fails
  // whatever the user's rights are.
  std::ofstream(tmp_ / "file") << "x";
  auto outcome = serve(options_for(tmp_ / "file" / "data"), already_interrupted());
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
  // The comparison stops after "error=" because the rest is the system's own wording.
  EXPECT_THAT(logs_.text(), HasSubstr("corvanel_shell::serve error cannot create the data directory path=" +
                                      (tmp_ / "file" / "data").string() + " error="));
}

TEST_F(ServeMain, TheBannerCountsThePairedDevices) {
  // Writes the device list directly instead of pairing. Each digest has 64 characters, the length
  // of a SHA-256 in hex, and the two differ so that the entries are distinct devices.
  std::ofstream(tmp_ / "remote-devices.json")
      << R"({"devices":[{"name":"a","tokenSha256":")" << std::string(64, '0')
      << R"(","createdAt":"2026-01-01T00:00:00.000Z"},{"name":"b","tokenSha256":")" << std::string(64, '1')
      << R"(","createdAt":"2026-01-01T00:00:00.000Z"}]})";
  auto outcome = serve(options_for(tmp_.path()), already_interrupted());
  EXPECT_EQ(outcome.code, 0);
  // Stops before the program's name, which depends on the PATH of the machine that runs the test.
  EXPECT_THAT(outcome.out, HasSubstr("  devices:   2 (add one"));
}

TEST(WaitForStop, AnInterruptOrTheEndOfTheApiServerTaskEndsTheWait) {
  base::Runtime rt(2);
  base::CancelSignal interrupt, task_end, never;
  // Takes the signal by value, so the coroutine owns its copy while it is suspended. Copies share
  // their state: cancelling the original later wakes the task.
  auto wait_on = [](base::CancelSignal s) -> boost::asio::awaitable<void> { co_await s.wait(); };

  auto server = base::spawn_task(rt.executor(), wait_on(task_end), "server");
  // Only the server task ends here. The signal passed to the wait stays quiet, so the cause can be
  // nothing but the task.
  task_end.cancel();
  EXPECT_EQ(rt.block_on(wait_for_stop(never, server)), StopCause::core_ended);

  auto running = base::spawn_task(rt.executor(), wait_on(never), "server");
  interrupt.cancel();
  // Now the roles are swapped: the task waits on a signal that nobody cancels, and the interrupt
  // is what ends the wait.
  EXPECT_EQ(rt.block_on(wait_for_stop(interrupt, running)), StopCause::interrupted);
  // wait_for_stop only reports the cause and leaves the task running; ending it is up to the
  // caller, here through abort.
  EXPECT_FALSE(running.finished());
  running.abort();
}

}  // namespace
}  // namespace corvanel::shell
