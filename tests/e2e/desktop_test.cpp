// End-to-end: the desktop program under Xvfb, in a D-Bus session of its own, on a fixture
// user interface. The fixture page checks the hand-over, the API with the launch token and
// the shell bridge (commands answered, an unknown command, a wrong argument, a command of
// another window and a subframe's call refused), posts its results to the test and paints
// itself green when all passed, which the test reads back from the X server's framebuffer.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <thread>

namespace corvanel::e2e {
namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path source_dir() {
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  return source ? std::filesystem::path(source) : std::filesystem::path();
}

// The RGB of one pixel of an XWD framebuffer file (Xvfb -fbdir, 24-bit depth, 32 bits a pixel).
std::optional<std::array<int, 3>> xwd_pixel(const std::filesystem::path& file, int x, int y) {
  const std::string data = testing::read_file(file);
  if (data.size() < 100) return std::nullopt;
  auto field = [&](int index) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + index * 4;
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  };
  const auto header = field(0), byte_order = field(7), bits_per_pixel = field(11), bytes_per_line = field(12),
             colours = field(19);
  const std::size_t at = header + colours * 12 + y * bytes_per_line + x * (bits_per_pixel / 8);
  if (bits_per_pixel != 32 || at + 4 > data.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + at;
  if (byte_order == 0) return std::array<int, 3>{p[2], p[1], p[0]};  // least significant byte first: B G R
  return std::array<int, 3>{p[1], p[2], p[3]};
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"})
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
    std::filesystem::create_directories(fb);
    std::filesystem::create_directories(control);
    std::filesystem::create_directories(ui);
    std::filesystem::copy_file(source_dir() / "tests/fixtures/desktop/ui/index.html", ui / "index.html");
    testing::write_file(ui / "report-to.js", "window.reportTo = '" + reports.url("/report") + "';\n");
    xvfb.emplace(Child::start("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x900x24",
                                                "-fbdir", fb.string()}));
    ASSERT_TRUE(xvfb->wait_for_stdout("\n", kStartLimit)) << xvfb->stderr_text();
    display = ":" + xvfb->stdout_text().substr(0, xvfb->stdout_text().find('\n'));
  }

  Child::Env env() const {
    const auto home = dir.path() / "home";
    return {{"DISPLAY", display},
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"CORVANEL_UI_DIST", ui.string()},
            {"CORVANEL", program("corvanel").string()},
            {"CONTROL", control.string()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_AT_BRIDGE", "1"}};
  }
  std::filesystem::path data_dir() const { return dir.path() / "home/.local/share/corvanel"; }

  Child start_session() {
    return Child::start("/usr/bin/dbus-run-session",
                        {"--config-file=" + (source_dir() / "tests/fixtures/desktop/session-bus.conf").string(), "--",
                         "/bin/sh", (source_dir() / "tests/fixtures/desktop/session.sh").string()}, env());
  }
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }
  pid_t program_pid() const {
    pid_t pid = 0;
    wait_for([&] { return std::filesystem::exists(control / "pid"); }, kStartLimit);
    std::ifstream(control / "pid") >> pid;
    return pid;
  }

  testing::TempDir dir;
  std::filesystem::path fb = dir.path() / "fb";
  std::filesystem::path control = dir.path() / "control";
  std::filesystem::path ui = dir.path() / "ui";
  testing::FakeHttpServer reports{[](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(204, "");
  }};
  std::optional<Child> xvfb;
  std::string display;
};

TEST_F(Desktop, TheWindowOnTheInProcessCorePassesEveryBridgeCheck) {
  auto session = start_session();
  ASSERT_TRUE(wait_for([&] { return !reports.requests().empty(); }, 90s)) << session.stderr_text();
  const Json report = Json::parse(reports.requests().front().body);
  EXPECT_TRUE(report["passed"].get<bool>()) << report.dump(2);

  // The page painted itself green once every check passed.
  std::optional<std::array<int, 3>> pixel;
  wait_for([&] {
    pixel = xwd_pixel(fb / "Xvfb_screen0", 640, 450);
    return pixel && (*pixel)[1] > 150 && (*pixel)[0] < 60;
  }, 10s);
  ASSERT_TRUE(pixel);
  EXPECT_LT((*pixel)[0], 60);
  EXPECT_GT((*pixel)[1], 150);

  // A second start hands over to the first and opens no window of its own.
  const pid_t pid = program_pid();
  testing::write_file(control / "second", "");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(control / "second.rc"); }, kStartLimit));
  EXPECT_EQ(testing::read_file(control / "second.rc"), "0\n");
  EXPECT_EQ(::kill(pid, 0), 0) << "the first program is still running";
  EXPECT_EQ(reports.requests().size(), 1u) << "no second page was loaded";

  ::kill(pid, SIGTERM);
  auto code = session.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << session.stderr_text();
  EXPECT_EQ(*code, 0) << session.stderr_text();
}

TEST_F(Desktop, AHeldDataFolderShowsTheMessageBoxAndStartsNoCore) {
  std::filesystem::create_directories(data_dir());
  Server server(data_dir());
  ASSERT_TRUE(server.ready());
  auto session = start_session();
  ASSERT_TRUE(wait_for([&] { return session.stderr_text().find("data folder in use") != std::string::npos; },
                       kStartLimit))
      << session.stderr_text();
  EXPECT_EQ(session.stderr_text().find("the window is open"), std::string::npos);
  ::kill(program_pid(), SIGTERM);  // as closing the box does
  auto code = session.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << session.stderr_text();
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(reports.requests().empty());
}

}  // namespace
}  // namespace corvanel::e2e
