// The real corvanel_serve and corvanel programs: their command line, device administration,
// the data-folder lock, the banner, the orderly stop on SIGINT and SIGTERM and the log file.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/files.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace corvanel::e2e {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kUsage =
    "usage: corvanel --serve [--port 8700] [--host 0.0.0.0] [--data-dir <path>] [--tls-cert <pem> --tls-key <pem>]\n"
    "       corvanel --serve --add-device <name> | --list-devices | --revoke-device <name>";

// Every log file of the folder, concatenated.
std::string log_text(const fs::path& logs) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) text += read_file(entry.path());
  return text;
}

// --- The command line ---

struct RefusalCase {
  std::string program;
  std::vector<std::string> args;
  std::string err;
};

TEST(CommandLine, RefusalsGoToStandardErrorWithExitCodeTwo) {
  const RefusalCase cases[] = {
      {"corvanel", {"--port", "80"}, "these options need --serve\n" + kUsage + "\n"},
      {"corvanel", {"--serve=1"}, "these options need --serve\n" + kUsage + "\n"},
      {"corvanel_serve", {"extra"}, "unknown option extra for --serve\n" + kUsage + "\n"},
      {"corvanel_serve", {"--bogus=1"}, "unknown option --bogus for --serve\n" + kUsage + "\n"},
      {"corvanel_serve", {"--host"}, "--host needs a value\n" + kUsage + "\n"},
      {"corvanel_serve", {"--host=   "}, "--host needs a value\n"},
      {"corvanel_serve", {"--port", "0"}, "--port must be a number from 1 to 65535, not 0\n"},
      {"corvanel_serve", {"--port=65536"}, "--port must be a number from 1 to 65535, not 65536\n"},
      {"corvanel_serve", {"--port="}, "--port must be a number from 1 to 65535, not \n"},
      {"corvanel_serve", {"--list-devices", "--list-devices"},
       "give at most one of --add-device, --list-devices, --revoke-device\n" + kUsage + "\n"},
      {"corvanel_serve", {"--tls-cert", "a.pem"}, "--tls-cert and --tls-key go together\n"},
      {"corvanel", {"--serve", "--add-device"}, "--add-device needs a value\n" + kUsage + "\n"},
  };
  for (const auto& c : cases) {
    auto outcome = run(program(c.program), c.args);
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(CommandLine, HelpPrintsTheUsageAndExitsZero) {
  for (const auto& [name, args] : {std::pair<std::string, std::vector<std::string>>{"corvanel_serve", {"--help"}},
                                   {"corvanel_serve", {"-h"}},
                                   {"corvanel", {"--serve", "--help"}}}) {
    auto outcome = run(program(name), args);
    SCOPED_TRACE(name + " " + ::testing::PrintToString(args));
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out, kUsage + "\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(CommandLine, TheDesktopProgramWithoutServeOptionsNeedsADisplay) {
  testing::TempDir home;
  auto outcome = run(program("corvanel"), {},
                     {{"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"HOME", home.path().string()},
                      {"XDG_DATA_HOME", (home.path() / "data").string()}});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_NE(outcome.err.find("cannot open display"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

// An installed system's PATH: the build's programs on it.
Child::Env installed_path() {
  const char* path = std::getenv("PATH");
  return {{"PATH", program("corvanel").parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
}

// --- Device administration ---

TEST(DeviceAdministration, PairsListsAndRevokesThroughBothPrograms) {
  testing::TempDir tmp;
  auto data = tmp.path().string();

  auto empty = run(program("corvanel_serve"), {"--data-dir", data, "--list-devices"}, installed_path());
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "No devices. Add one with: corvanel --serve --data-dir " + data + " --add-device <name>\n");

  auto added = run(program("corvanel"), {"--serve", "--data-dir", data, "--add-device", " phone "});
  EXPECT_EQ(added.code, 0);
  EXPECT_TRUE(corvanel::testing::matches(added.out, "Added device phone\\. [^\n]*\n\n  cvd_[0-9a-f]{64}\n\n[^\n]+\n"))
      << added.out;
  EXPECT_EQ(added.err, "");

  auto listed = run(program("corvanel_serve"), {"--list-devices", "--data-dir=" + data});
  EXPECT_EQ(listed.code, 0);
  EXPECT_THAT(listed.out, StartsWith("phone\tcreated "));
  EXPECT_THAT(listed.out, HasSubstr("\tlast seen never\n"));

  auto unknown = run(program("corvanel_serve"), {"--data-dir", data, "--revoke-device", "tablet"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "no device named \"tablet\"\n");
  EXPECT_EQ(unknown.err, "");

  auto revoked = run(program("corvanel_serve"), {"--data-dir", data, "--revoke-device", "PHONE"});
  EXPECT_EQ(revoked.code, 0);
  EXPECT_EQ(revoked.out, "Revoked device phone. Its token no longer works.\n");
}

TEST(DeviceAdministration, RunsBesideAServerOnTheSameFolder) {
  testing::TempDir tmp;
  Server server(tmp / "data");
  ASSERT_TRUE(server.ready()) << server.child().stderr_text();
  auto added = run(program("corvanel_serve"), {"--data-dir", (tmp / "data").string(), "--add-device", "laptop"});
  EXPECT_EQ(added.code, 0) << added.out;
}

// --- The server ---

TEST(Server, PrintsItsBannerAndStopsInOrderOnSigint) {
  testing::TempDir tmp;
  auto data = tmp / "new" / "data";  // created with its parents
  Server server(data, "corvanel_serve", {}, installed_path());
  ASSERT_TRUE(server.ready()) << server.child().stdout_text() << server.child().stderr_text();
  auto out = server.child().stdout_text();
  const auto escaped = corvanel::testing::replace_all(data.string(), R"([.^$|()\[\]{}*+?\\])", R"(\$&)");
  const std::string banner =
      "Corvanel server 1\\.0\\.1 listening at [^\n]*\n"
      "  data dir:  " +
      escaped +
      "\n"
      "  transport: plain HTTP \\(private network only\\)\n"
      "  devices:   0 \\(add one: corvanel --serve --data-dir " + escaped +
      " --add-device <name>\\)\n"
      "  stop:      Ctrl-C\n";
  ASSERT_TRUE(corvanel::testing::search(out, banner)) << out;

  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
  EXPECT_EQ(server.child().stderr_text(), "");
  EXPECT_THAT(server.child().stdout_text(), HasSubstr("corvanel_shell::serve: stopping"));
  EXPECT_FALSE(fs::exists(data / "remote-listener.json"));
}

TEST(Server, StopsInOrderOnSigtermAndWritesItsLogFile) {
  testing::TempDir tmp;
  Server server(tmp.path());
  ASSERT_TRUE(server.ready());
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0);

  auto logs = tmp / "logs";
  bool dated_file = false;
  for (const auto& entry : fs::directory_iterator(logs)) {
    dated_file |= corvanel::testing::matches(entry.path().filename().string(), R"(corvanel\.log\.\d{4}-\d\d-\d\d)");
  }
  EXPECT_TRUE(dated_file);
  auto text = log_text(logs);
  EXPECT_THAT(text, HasSubstr(" INFO corvanel_logging: diagnostic log dir=" + logs.string()));
  EXPECT_THAT(text, HasSubstr(" INFO corvanel_shell::serve: stopping"));
}

// The libraries only some requests need (GLib and gdk-pixbuf for images, poppler for PDFs)
// are loaded on their first use, never with the server.
TEST(Server, StartsWithoutTheImageAndPdfLibraries) {
  testing::TempDir tmp;
  Server server(tmp.path());
  ASSERT_TRUE(server.ready());
  const std::string maps = read_file(fs::path("/proc") / std::to_string(server.child().pid()) / "maps");
  EXPECT_THAT(maps, HasSubstr("corvanel_serve"));
  for (const char* library : {"libglib-2.0", "libgdk_pixbuf", "poppler", "corvanel_image", "corvanel_pdf"})
    EXPECT_THAT(maps, Not(HasSubstr(library))) << library;
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0);
}

TEST(Server, TheDesktopProgramWithServeRunsTheServer) {
  testing::TempDir tmp;
  Server server(tmp.path(), "corvanel", {"--serve"});
  ASSERT_TRUE(server.ready()) << server.child().stderr_text();
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0);
}

// The banner comes once the listeners are bound, before the state and the routers exist:
// what is sent the moment it is out waits for them and is answered, never refused.
TEST(Server, RequestsSentTheMomentTheBannerIsOutAreAnswered) {
  testing::TempDir tmp;
  auto token = pair_device(tmp.path(), "phone");
  Server server(tmp.path());
  ASSERT_TRUE(server.ready()) << server.child().stdout_text() << server.child().stderr_text();
  auto chats = http_request(server.port(), device_request("GET", "/api/chats", token));
  auto hello = http_request(server.port(), {"GET", "/api/remote/hello"});
  ASSERT_TRUE(chats);
  EXPECT_EQ(chats->status, 200) << chats->body;
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200) << hello->body;
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
}

// Ctrl-C pressed as soon as the banner shows, while the rest of the start runs, still stops
// the server in order once it has started.
// The banner's pairing hint, run as printed from another working folder, pairs into the folder
// this server serves: the running server accepts the token it printed.
// The PATH finds no `corvanel` (a newcomer who started the server from the build folder, as the
// README says): the hint names the program by its path, and still runs as printed.
TEST(Server, TheBannersPairingHintPairsIntoTheFolderItServes) {
  testing::TempDir tmp;
  const auto data = tmp / "learner's data";  // a quote and a space: the hint quotes the folder
  const Child::Env home{{"HOME", (tmp / "home").string()},
                        {"XDG_DATA_HOME", (tmp / "home/share").string()},
                        {"PATH", "/usr/bin:/bin"}};
  Server server(data, "corvanel_serve", {}, home);
  ASSERT_TRUE(server.ready()) << server.child().stderr_text();
  const auto out = server.child().stdout_text();
  const auto hint = corvanel::testing::search(out, "\\(add one: ([^\n]*) --add-device <name>\\)\n");
  ASSERT_TRUE(hint) << out;
  EXPECT_FALSE((*hint)[1].starts_with("corvanel ")) << out;

  auto added = run("/bin/sh", {"-c", "cd / && exec " + (*hint)[1] + " --add-device laptop"}, home);
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  const auto token = corvanel::testing::search(added.out, "cvd_[0-9a-f]{64}");
  ASSERT_TRUE(token) << added.out;
  auto chats = http_request(server.port(), device_request("GET", "/api/chats", (*token)[0]));
  ASSERT_TRUE(chats);
  EXPECT_EQ(chats->status, 200) << chats->body;
  EXPECT_FALSE(fs::exists(tmp / "home/share/corvanel")) << "nothing was paired into the usual folder";
}

TEST(Server, AnInterruptTheMomentTheBannerIsOutStopsInOrder) {
  testing::TempDir tmp;
  Server server(tmp.path());
  ASSERT_TRUE(server.ready()) << server.child().stdout_text() << server.child().stderr_text();
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
  EXPECT_EQ(server.child().stderr_text(), "");
  EXPECT_THAT(server.child().stdout_text(), HasSubstr("corvanel_shell::serve: stopping"));
  Server next(tmp.path());
  EXPECT_TRUE(next.ready()) << next.child().stderr_text();
}

TEST(Server, ASecondServerOnTheSameFolderIsRefusedAndTheFolderIsFreeAfterTheFirstStops) {
  testing::TempDir tmp;
  Server first(tmp.path());
  ASSERT_TRUE(first.ready());

  Server second(tmp.path());
  EXPECT_EQ(second.child().wait_exit(kExitLimit), 1);
  EXPECT_EQ(second.child().stderr_text(), "Corvanel could not serve: another Corvanel (a running server: corvanel_serve, "
                                          "process " + std::to_string(first.child().pid()) + ") is already using " +
                                              tmp.path().string() + "\n");
  EXPECT_THAT(second.child().stdout_text(), Not(HasSubstr("listening at")));

  first.child().signal(SIGINT);
  ASSERT_EQ(first.child().wait_exit(kExitLimit), 0);
  Server third(tmp.path());
  EXPECT_TRUE(third.ready()) << third.child().stderr_text();
}

TEST(Server, ALockLeftByAKilledServerDoesNotStopTheNextStart) {
  testing::TempDir tmp;
  {
    Server killed(tmp.path());
    ASSERT_TRUE(killed.ready());
    killed.child().signal(SIGKILL);
    killed.child().wait_exit(kExitLimit);
  }
  ASSERT_TRUE(fs::exists(tmp / ".serve.lock"));
  Server next(tmp.path());
  EXPECT_TRUE(next.ready()) << next.child().stderr_text();
}

TEST(Server, ADataFolderThatCannotBeCreatedEndsWithExitCodeOneAndAnErrorEvent) {
  testing::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  auto data = tmp / "file" / "data";
  auto outcome = run(program("corvanel_serve"), {"--data-dir", data.string(), "--host", "127.0.0.1"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, "");
  EXPECT_THAT(outcome.out, HasSubstr("ERROR corvanel_shell::serve: cannot create the data directory path=" + data.string() +
                                     " error="));
}

}  // namespace
}  // namespace corvanel::e2e
