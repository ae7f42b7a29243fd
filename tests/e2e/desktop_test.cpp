// End-to-end: the desktop program under Xvfb, in a D-Bus session of its own, on a fixture
// user interface. The fixture page checks the hand-over, the API with the launch token and
// the shell bridge (commands answered, an unknown command, a wrong argument, a command of
// another window and a subframe's call refused), posts its results to the test and paints
// itself green when all passed, which the test reads back from the X server's framebuffer.
// A demo job started by a turn in the desktop program has its page probed in a hidden window.
#include "e2e/chat_fixture.h"
#include "e2e/http.h"
#include "e2e/process.h"
#include "platform/processes.h"
#include "shell/updater/release_fixture.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/release_host.h"
#include "support/scripted_provider.h"
#include "support/socket_table.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace corvanel::e2e {
namespace {

std::filesystem::path source_dir() {
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  return source ? std::filesystem::path(source) : std::filesystem::path();
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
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

// Every process below `root` (the web view's processes, and what they started), each once.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> found;
  std::vector<pid_t> open{root};
  while (!open.empty() && found.size() < 1000) {
    const pid_t parent = open.back();
    open.pop_back();
    for (const auto& child : platform::child_processes(parent)) {
      found.push_back(child.pid);
      open.push_back(child.pid);
    }
  }
  return found;
}

std::string process_name(pid_t pid) {
  std::string name = testing::read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name + " (" + std::to_string(pid) + ")";
}

// Whether a connection to 127.0.0.1:`port` is refused (nothing listens there).
bool connection_refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// Xvfb, a D-Bus session without service directories (no keyring or accessibility bus starts
// on demand), a home of its own and the fixture interface; the program in it, and a second
// start of it on request (tests/fixtures/desktop/session.sh).
class DesktopSession {
 public:
  // False (with a reason) when the machine lacks Xvfb or dbus-run-session.
  static std::optional<std::string> missing_tools() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"})
      if (!std::filesystem::exists(tool)) return std::string(tool) + " is not installed (scripts/deps installs it)";
    return std::nullopt;
  }

  // `fixture`: the folder of tests/fixtures/desktop whose index.html the interface is.
  explicit DesktopSession(std::filesystem::path root, std::filesystem::path desktop_program = program("corvanel"),
                          const std::string& fixture = "ui")
      : root_(std::move(root)), program_(std::move(desktop_program)) {
    for (const auto& folder : {fb(), control(), ui()}) std::filesystem::create_directories(folder);
    std::filesystem::copy_file(source_dir() / "tests/fixtures/desktop" / fixture / "index.html", ui() / "index.html");
    std::filesystem::copy_file(source_dir() / "tests/fixtures/desktop/shell-tasks.js", ui() / "shell-tasks.js");
    testing::write_file(ui() / "report-to.js", "window.reportTo = '" + reports.url("/") + "';\n");
    // -noreset: an X server whose last client leaves starts over and drops a connection that
    // arrives meanwhile, as a relaunched program's does; a desktop's server, with other clients
    // on it, never does.
    xvfb_.emplace(Child::start("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                                 "1280x900x24", "-fbdir", fb().string()}));
    if (xvfb_->wait_for_stdout("\n", kStartLimit))
      display_ = ":" + xvfb_->stdout_text().substr(0, xvfb_->stdout_text().find('\n'));
  }

  bool has_display() const { return !display_.empty(); }
  std::filesystem::path data_dir() const { return root_ / "corvanel"; }
  std::filesystem::path framebuffer() const { return fb() / "Xvfb_screen0"; }
  std::filesystem::path control() const { return root_ / "control"; }

  Child start() const {
    return Child::start("/usr/bin/dbus-run-session",
                        {"--config-file=" + (source_dir() / "tests/fixtures/desktop/session-bus.conf").string(), "--",
                         "/bin/sh", (source_dir() / "tests/fixtures/desktop/session.sh").string()},
                        env());
  }
  // The program alone, outside the session's bus, with `changes` to its environment.
  Child start_alone(const Child::Env& changes) const {
    auto environment = env();
    for (const auto& [name, value] : changes) environment[name] = value;
    return Child::start(program_, {}, environment);
  }
  pid_t program_pid() const {
    pid_t pid = 0;
    wait_for([&] { return std::filesystem::exists(control() / "pid"); }, kStartLimit);
    std::ifstream(control() / "pid") >> pid;
    return pid;
  }
  // The fixture page's report, once it came.
  std::optional<Json> page_report(std::chrono::milliseconds limit) const {
    if (!wait_for([&] { return !posted("/").empty(); }, limit)) return std::nullopt;
    return Json::parse(posted("/").front());
  }
  // Has the page invoke one shell command; its outcome ({"ok", "value"} or {"ok", "error"}).
  std::optional<Json> invoke_in_page(Json command, std::chrono::milliseconds limit) {
    const auto before = posted("/result").size();
    ask_page(std::move(command));
    if (!wait_for([&] { return posted("/result").size() > before; }, limit)) return std::nullopt;
    return Json::parse(posted("/result").back());
  }
  // The same without waiting for an outcome (a command that never answers).
  void ask_page(Json command) {
    std::lock_guard hold(task_mutex_);
    task_ = std::move(command);
  }
  // Entries added to the program's environment (before start).
  Child::Env extra_env;
  std::vector<std::string> posted(std::string_view target) const {
    std::vector<std::string> bodies;
    for (const auto& request : reports.requests())
      if (request.method == "POST" && request.target == target) bodies.push_back(request.body);
    return bodies;
  }
  // The first report whose "phase" is `phase`, once it came.
  std::optional<Json> phase_report(const std::string& phase, std::chrono::milliseconds limit) const {
    std::optional<Json> found;
    wait_for([&] {
      for (const auto& request : reports.requests()) {
        auto report = Json::parse(request.body, nullptr, false);
        if (report.is_object() && report.value("phase", "") == phase) {
          found = std::move(report);
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }

  // Before the server that reads them, so that they outlive it.
  std::mutex task_mutex_;
  std::optional<Json> task_;
  testing::FakeHttpServer reports{[this](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    std::string task;
    if (ex.request().method == "GET" && ex.request().target == "/task") {
      std::lock_guard hold(task_mutex_);
      if (task_) task = task_->dump();
      task_.reset();
    }
    // The page's origin is the core's: its task polls are cross-origin reads.
    testing::FakeHeaders headers{{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/json"}};
    const int status = task.empty() ? 204 : 200;
    co_await ex.respond(status, std::move(task), std::move(headers));
  }};

 private:
  std::filesystem::path fb() const { return root_ / "fb"; }
  std::filesystem::path ui() const { return root_ / "ui"; }
  Child::Env env() const {
    const auto home = root_ / "home";
    Child::Env env{{"DISPLAY", display_},
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", root_.string()},  // the data folder is <root>/corvanel
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_AT_BRIDGE", "1"},
            {"CORVANEL_UI_DIST", ui().string()},
            {"CORVANEL", program_.string()},
            {"CONTROL", control().string()}};
    for (const auto& [name, value] : extra_env) env[name] = value;
    return env;
  }

  std::filesystem::path root_;
  std::filesystem::path program_;
  std::optional<Child> xvfb_;
  std::string display_;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = DesktopSession::missing_tools()) CORVANEL_SKIP_UNLESS_CI(*missing);
    session.emplace(dir.path());
    ASSERT_TRUE(session->has_display());
  }
  testing::TempDir dir;
  std::optional<DesktopSession> session;
};

TEST_F(Desktop, TheWindowOnTheInProcessCorePassesEveryBridgeCheck) {
  auto program = session->start();
  auto report = session->page_report(90s);
  ASSERT_TRUE(report) << program.stderr_text();
  EXPECT_TRUE((*report)["passed"].get<bool>()) << report->dump(2);

  // The page painted itself green once every check passed.
  std::optional<std::array<int, 3>> pixel;
  wait_for([&] {
    pixel = xwd_pixel(session->framebuffer(), 640, 450);
    return pixel && (*pixel)[1] > 150 && (*pixel)[0] < 60;
  }, 10s);
  ASSERT_TRUE(pixel);
  EXPECT_LT((*pixel)[0], 60);
  EXPECT_GT((*pixel)[1], 150);

  // The page's new window and its way out to another origin were refused and logged.
  EXPECT_TRUE(wait_for([&] {
    const auto logs = program.stderr_text();
    return logs.find("denied a new-window request url=http://127.0.0.1:9/elsewhere") != std::string::npos &&
           logs.find("blocked a foreign navigation (nothing opened) url=http://localhost:") != std::string::npos;
  }, kStartLimit)) << program.stderr_text();

  // A second start hands over to the first and opens no window of its own.
  const pid_t pid = session->program_pid();
  testing::write_file(session->control() / "second", "");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(session->control() / "second.rc"); }, kStartLimit));
  EXPECT_EQ(testing::read_file(session->control() / "second.rc"), "0\n");
  EXPECT_EQ(::kill(pid, 0), 0) << "the first program is still running";
  EXPECT_EQ(session->posted("/").size(), 1u) << "no second page was loaded";

  ::kill(pid, SIGTERM);
  auto code = program.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << program.stderr_text();
  EXPECT_EQ(*code, 0) << program.stderr_text();
}

TEST_F(Desktop, AHeldDataFolderShowsTheMessageBoxAndStartsNoCore) {
  std::filesystem::create_directories(session->data_dir());
  Server server(session->data_dir());
  ASSERT_TRUE(server.ready());
  auto program = session->start();
  ASSERT_TRUE(wait_for([&] { return program.stderr_text().find("data folder in use") != std::string::npos; },
                       kStartLimit))
      << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("the window is open"), std::string::npos);
  ::kill(session->program_pid(), SIGTERM);  // as closing the box does
  auto code = program.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << program.stderr_text();
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(session->reports.requests().empty());
  // The log names what holds the folder: the server, by its process.
  EXPECT_NE(program.stderr_text().find("data folder in use by a running Corvanel server; not starting path=" +
                                       session->data_dir().string() + " pid=" + std::to_string(server.child().pid())),
            std::string::npos)
      << program.stderr_text();
}

// A folder the program holds: a server started on it names the app and its process, and so does
// a second start of the program without a session bus, which could not hand over to the first
// and is told so (not that the first runs in another session).
TEST_F(Desktop, AServerAndAStartWithoutASessionBusOnTheHeldFolderNameTheProgram) {
  auto first = session->start();
  ASSERT_TRUE(session->page_report(90s)) << first.stderr_text();
  const pid_t pid = session->program_pid();
  const auto data = session->data_dir().string();

  auto server = run(program("corvanel_serve"),
                    {"--data-dir", data, "--host", "127.0.0.1", "--port", std::to_string(free_loopback_port())});
  EXPECT_EQ(server.code, 1) << server.out;
  EXPECT_EQ(server.err, "Corvanel could not serve: another Corvanel (the app, process " + std::to_string(pid) +
                            ") is already using " + data + "\n");

  auto second = session->start_alone({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}});
  EXPECT_TRUE(wait_for([&] {
    return second.stderr_text().find("data folder in use by the Corvanel app, which a start without a session bus "
                                     "cannot hand over to; not starting path=" +
                                     data + " pid=" + std::to_string(pid)) != std::string::npos;
  }, kStartLimit)) << second.stderr_text();
  second.signal(SIGTERM);  // as closing the box does
  EXPECT_EQ(second.wait_exit(kExitLimit), 1) << second.stderr_text();

  ::kill(pid, SIGTERM);
  auto code = first.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << first.stderr_text();
  EXPECT_EQ(*code, 0) << first.stderr_text();
}

// A lock that cannot be taken at all (a folder where its file should be) is its own error in
// the log and in the box: nothing holds the folder.
TEST_F(Desktop, AnUnusableLockIsReportedAsSuchAndNotAsAFolderInUse) {
  std::filesystem::create_directories(session->data_dir() / ".serve.lock");
  auto program = session->start();
  ASSERT_TRUE(wait_for([&] { return program.stderr_text().find("data-dir lock unavailable; not starting") != std::string::npos; },
                       kStartLimit))
      << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("data folder in use by"), std::string::npos) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("the window is open"), std::string::npos);
  ::kill(session->program_pid(), SIGTERM);
  auto code = program.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << program.stderr_text();
  EXPECT_EQ(*code, 1);
}

// The desktop program takes no argument: "--help" shows the usage and one it does not know is
// refused, and neither opens a window. Without a display it says so, in the log too.
TEST(DesktopCommandLine, HelpAnUnknownArgumentAndNoDisplayEachSayWhyAndOpenNoWindow) {
  testing::TempDir dir;
  const Child::Env env{{"DISPLAY", std::nullopt},        {"WAYLAND_DISPLAY", std::nullopt},
                       {"XDG_RUNTIME_DIR", std::nullopt}, {"HOME", dir.path().string()},
                       {"XDG_DATA_HOME", dir.path().string()}};
  auto help = run(program("corvanel"), {"--help"}, env);
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("usage: corvanel\n       corvanel --serve [--port 8700]")) << help.out;

  auto unknown = run(program("corvanel"), {"notes.md"}, env);
  EXPECT_EQ(unknown.code, 2) << unknown.err;
  EXPECT_TRUE(unknown.err.starts_with("unknown argument notes.md\nusage: corvanel\n")) << unknown.err;

  auto no_display = run(program("corvanel"), {}, env);
  EXPECT_EQ(no_display.code, 1) << no_display.err;
  EXPECT_NE(no_display.err.find("Corvanel could not start: cannot open display (DISPLAY unset, WAYLAND_DISPLAY unset)."),
            std::string::npos)
      << no_display.err;
  std::string logs;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.path() / "corvanel/logs", ec), end; !ec && it != end; it.increment(ec))
    logs += testing::read_file(it->path());
  EXPECT_NE(logs.find("cannot open display; not starting display=unset wayland_display=unset"), std::string::npos)
      << logs;

  // A display that is named but not there: its name once, quoted only where the log needs it.
  auto absent = run(program("corvanel"), {}, [&] {
    auto named = env;
    named["DISPLAY"] = ":99999";
    named["WAYLAND_DISPLAY"] = "no such display";
    return named;
  }());
  EXPECT_EQ(absent.code, 1) << absent.err;
  EXPECT_NE(absent.err.find("cannot open display (DISPLAY :99999, WAYLAND_DISPLAY no such display)."), std::string::npos)
      << absent.err;
  logs.clear();
  for (std::filesystem::directory_iterator it(dir.path() / "corvanel/logs", ec), end; !ec && it != end; it.increment(ec))
    logs += testing::read_file(it->path());
  EXPECT_NE(logs.find("not starting display=:99999 wayland_display=\"no such display\"\n"), std::string::npos) << logs;
}

// Remote mode against a real server on this machine, with a device paired to it: the page at
// corvanel://localhost reaches the server with the device token, the server test answers
// "ok", a wrong token is "unauthorized" and a stopped server "unreachable"; leaving remote
// mode relaunches the program in place onto its own data. Each colour stays until the test
// acts on it (it stops the server on green, takes the device token away on blue), so a slow
// page cannot hide one.
TEST(DesktopRemote, ThePageReachesAPairedServerAndTheServerTestJudgesIt) {
  if (auto missing = DesktopSession::missing_tools()) CORVANEL_SKIP_UNLESS_CI(*missing);
  testing::TempDir dir;
  DesktopSession session(dir.path() / "desktop", program("corvanel"), "remote-ui");
  ASSERT_TRUE(session.has_display());
  const auto server_data = dir.path() / "server";
  const auto token = pair_device(server_data, "desk");
  std::optional<Server> server;
  server.emplace(server_data);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();
  std::filesystem::create_directories(session.data_dir());
  testing::write_file(session.data_dir() / "remote-server.json",
                      R"({"url": "http://127.0.0.1:)" + std::to_string(server->port()) +
                          R"(/", "deviceName": "desk", "active": true})");
  testing::write_file(session.data_dir() / "remote-device-token", token + "\n");

  auto program = session.start();
  // The page paints itself green when every remote-mode check passed (red when one failed)...
  auto colour = [&](std::function<bool(const std::array<int, 3>&)> seen) {
    return wait_for([&] {
      auto pixel = xwd_pixel(session.framebuffer(), 640, 450);
      return pixel && (seen((*pixel)) || ((*pixel)[0] > 150 && (*pixel)[1] < 60 && (*pixel)[2] < 60));
    }, 60s) && [&] {
      auto pixel = xwd_pixel(session.framebuffer(), 640, 450);
      return pixel && seen(*pixel);
    }();
  };
  ASSERT_TRUE(colour([](const auto& p) { return p[1] > 150 && p[0] < 60 && p[2] < 140; })) << program.stderr_text();
  EXPECT_NE(program.stderr_text().find("remote mode: using a Corvanel server instead of the local core server=http://127.0.0.1:" +
                                       std::to_string(server->port())),
            std::string::npos)
      << program.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(session.data_dir() / ".serve.lock")) << "remote mode leaves the folder unlocked";
  const pid_t pid = session.program_pid();

  // ... and blue once the server test, after the server stopped, answered "unreachable" with
  // the sentence of a refused connection.
  server->child().signal(SIGTERM);
  EXPECT_EQ(server->child().wait_exit(kExitLimit), 0);
  ASSERT_TRUE(colour([](const auto& p) { return p[2] > 200 && p[0] < 80 && p[1] < 140; })) << program.stderr_text();
  // The web view's processes of the remote-mode window, before the relaunch.
  std::vector<pid_t> remote_web_view;
  for (const auto& child : platform::child_processes(pid)) remote_web_view.push_back(child.pid);
  EXPECT_FALSE(remote_web_view.empty());
  // The page stays blue until told the test saw it: the device token taken away.
  std::filesystem::remove(session.data_dir() / "remote-device-token");

  // Back to this computer's own data: the same process starts again, now on its core.
  auto local = session.phase_report("local", 90s);
  ASSERT_TRUE(local) << program.stderr_text();
  EXPECT_TRUE((*local)["passed"].get<bool>()) << local->dump(2);
  EXPECT_TRUE((*local)["origin"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(::kill(pid, 0), 0) << "relaunched in place";
  EXPECT_NE(program.stderr_text().find("relaunching on this computer's own data"), std::string::npos);
  EXPECT_NE(testing::read_file(session.data_dir() / "remote-server.json").find("\"active\": false"), std::string::npos);
  // The old window's processes ended with its image and were reaped: none stays a zombie.
  EXPECT_TRUE(wait_for([&] {
    for (const auto& child : platform::child_processes(pid))
      if (std::ranges::find(remote_web_view, child.pid) != remote_web_view.end()) return false;
    return true;
  }, 20s)) << "a process of the window before the relaunch is still there";
  for (const auto& child : platform::child_processes(pid)) EXPECT_NE(child.state, 'Z') << process_name(child.pid);

  ::kill(pid, SIGTERM);
  auto code = program.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << program.stderr_text();
  EXPECT_EQ(*code, 0) << program.stderr_text();
}

// What the descriptors of `pid` that an exec would keep (those without close-on-exec) name, in
// order; their numbers may differ from one image to the next.
std::vector<std::string> inheritable_descriptors(pid_t pid) {
  std::vector<std::string> found;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc / "fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream info(it->path());
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("flags:")) continue;
      if ((std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0) break;
      std::error_code unreadable;
      const auto target = std::filesystem::read_symlink(proc / "fd" / it->path().filename(), unreadable);
      found.push_back(target.string());
      break;
    }
  }
  std::ranges::sort(found);
  return found;
}

// Three trips to remote mode and back, each way a relaunch in place: the last image holds the
// same descriptors without close-on-exec as the first did, so nothing a library of one image
// opened reaches the next, nor the web view's processes it starts.
TEST(DesktopRelaunch, ThreeRemoteRoundTripsCarryNoDescriptorIntoTheNextImage) {
  if (auto missing = DesktopSession::missing_tools()) CORVANEL_SKIP_UNLESS_CI(*missing);
  testing::TempDir dir;
  DesktopSession session(dir.path() / "desktop", program("corvanel"), "relaunch-ui");
  ASSERT_TRUE(session.has_display());
  // A saved server and token to connect to; remote mode opens its window without reaching it.
  std::filesystem::create_directories(session.data_dir());
  testing::write_file(session.data_dir() / "remote-server.json",
                      R"({"url": "http://127.0.0.1:9/", "deviceName": "desk", "active": false})");
  testing::write_file(session.data_dir() / "remote-device-token", "cvd_" + std::string(64, '0') + "\n");

  auto program = session.start();
  auto local_starts = [&] {
    std::size_t count = 0;
    for (const auto& body : session.posted("/")) {
      const auto report = Json::parse(body, nullptr, false);
      if (report.is_object() && report.value("phase", "") == "local") ++count;
    }
    return count;
  };
  ASSERT_TRUE(wait_for([&] { return local_starts() == 1; }, 90s)) << program.stderr_text();
  const pid_t pid = session.program_pid();
  const auto at_start = inheritable_descriptors(pid);

  for (std::size_t trip = 1; trip <= 3; ++trip) {
    session.ask_page(Json{{"command", "remote_connect"}, {"args", Json::object()}});
    ASSERT_TRUE(wait_for([&] { return local_starts() == trip + 1; }, 90s))
        << "round trip " << trip << "\n" << program.stderr_text();
    EXPECT_EQ(::kill(pid, 0), 0) << "relaunched in place";
  }
  EXPECT_EQ(inheritable_descriptors(pid), at_start);

  ::kill(pid, SIGTERM);
  auto code = program.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << program.stderr_text();
  EXPECT_EQ(*code, 0) << program.stderr_text();
}

// The soft and hard open-file limits of a process (/proc/<pid>/limits); none for a process gone.
std::optional<std::pair<std::string, std::string>> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return std::pair{soft, hard};
  }
  return std::nullopt;
}

// Started at a soft limit of 1,024 below a higher hard one, the program raises its own (for its
// listeners), while the web engine's processes it starts, before and after a relaunch, get the
// limit the session gave: the relaunch does not pass the raised one on as the new image's start.
TEST(DesktopRelaunch, TheWebEnginesProcessesStartWithTheSessionsOpenFileLimitAlsoAfterARelaunch) {
  if (auto missing = DesktopSession::missing_tools()) CORVANEL_SKIP_UNLESS_CI(*missing);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 1024) GTEST_SKIP() << "the hard limit is 1,024 already";
  const std::string session_soft = "1024";
  const std::string raised = before.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(before.rlim_max);
  testing::TempDir dir;
  DesktopSession session(dir.path() / "desktop", program("corvanel"), "relaunch-ui");
  ASSERT_TRUE(session.has_display());
  std::filesystem::create_directories(session.data_dir());
  testing::write_file(session.data_dir() / "remote-server.json",
                      R"({"url": "http://127.0.0.1:9/", "deviceName": "desk", "active": false})");
  testing::write_file(session.data_dir() / "remote-device-token", "cvd_" + std::string(64, '0') + "\n");

  // The session's limit, as a desktop session gives it: the program inherits it from here.
  rlimit lowered = before;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto program = session.start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  auto local_starts = [&] {
    std::size_t count = 0;
    for (const auto& body : session.posted("/")) {
      const auto report = Json::parse(body, nullptr, false);
      if (report.is_object() && report.value("phase", "") == "local") ++count;
    }
    return count;
  };
  const pid_t pid = session.program_pid();
  auto expect_started_limits = [&](const std::string& when) {
    EXPECT_EQ(open_file_limits(pid), std::pair(raised, raised)) << when << ": the program's own";
    std::size_t engines = 0;
    for (const pid_t child : descendants_of(pid)) {
      const auto limits = open_file_limits(child);
      if (!limits) continue;
      EXPECT_EQ(limits->first, session_soft) << when << ": " << process_name(child);
      const std::string name = process_name(child);
      engines += name.starts_with("WebKitWebProces") || name.starts_with("WebKitNetworkP") ? 1 : 0;
    }
    EXPECT_GE(engines, 2u) << when << ": the web and network processes were not found";
  };
  ASSERT_TRUE(wait_for([&] { return local_starts() == 1; }, 90s)) << program.stderr_text();
  expect_started_limits("at the start");

  session.ask_page(Json{{"command", "remote_connect"}, {"args", Json::object()}});
  ASSERT_TRUE(wait_for([&] { return local_starts() == 2; }, 90s)) << program.stderr_text();
  EXPECT_EQ(::kill(pid, 0), 0) << "relaunched in place";
  expect_started_limits("after a relaunch");

  ::kill(pid, SIGTERM);
  auto code = program.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << program.stderr_text();
  EXPECT_EQ(*code, 0) << program.stderr_text();
}

#ifdef CORVANEL_UPDATE_TEST_PROGRAM
// The main window's three update commands in a test build of the desktop program that trusts
// a key of the test's and reads a release host on 127.0.0.1, run from a copy of its program
// folder. A package signed with another key is refused and nothing is installed; the signed
// one is downloaded, its folder swapped in for the program's, and the program started again
// from the new folder at the old path.
TEST(DesktopUpdates, TheSignedPackageIsDownloadedSwappedInAndStartedAndAForeignSignatureIsRefused) {
  if (auto missing = DesktopSession::missing_tools()) CORVANEL_SKIP_UNLESS_CI(*missing);
  testing::TempDir dir;
  const auto folder = dir.path() / "app";
  std::filesystem::create_directories(folder);
  const auto installed = folder / "corvanel";
  std::error_code linked;
  std::filesystem::create_hard_link(CORVANEL_UPDATE_TEST_PROGRAM, installed, linked);
  if (linked) std::filesystem::copy_file(CORVANEL_UPDATE_TEST_PROGRAM, installed);
  testing::write_file(folder / "version.txt", "1.0.1");

  // The build's key signs as "trusted"; "other" is a key the program does not know.
  const auto keys = dir.path() / "keys";
  std::filesystem::create_directories(keys);
  testing::MinisignKit kit(keys);
  kit.make_keys();
  const std::filesystem::path build_key = CORVANEL_UPDATE_TEST_KEY_DIR;
  for (const auto& [from, to] : {std::pair{"test.key", "trusted.key"}, std::pair{"test.pub", "trusted.pub"}})
    std::filesystem::copy_file(build_key / from, keys / to, std::filesystem::copy_options::overwrite_existing);

  // The new program folder: a program that records where it was started from and its folder's
  // version, and the version file.
  const std::string program_text =
      "#!/bin/sh\n{ echo \"$0\"; cat \"$(dirname \"$0\")/version.txt\"; } > \"$CONTROL/relaunched.tmp\" && "
      "mv \"$CONTROL/relaunched.tmp\" \"$CONTROL/relaunched\"\n";
  testing::write_zip(dir.path() / "package.zip",
                     {{"corvanel", program_text, S_IFREG | 0755}, {"version.txt", "1.0.2"}});
  const std::string package = testing::read_file(dir.path() / "package.zip");
  testing::ReleaseHost host;
  host.put("/corvanel.zip", {package});
  auto publish = [&](const std::string& key) {
    host.put("/feed.json", {testing::signed_feed("1.0.2", host.url("/corvanel.zip"), kit.sign(package, "version:1.0.2", key))});
  };
  publish("other");

  DesktopSession session(dir.path() / "desktop", installed);
  ASSERT_TRUE(session.has_display());
  session.extra_env["CORVANEL_TEST_UPDATE_FEED"] = host.url("/feed.json");
  auto program = session.start();
  ASSERT_TRUE(session.page_report(90s)) << program.stderr_text();
  auto command = [&](const std::string& name) {
    auto outcome = session.invoke_in_page(Json{{"command", name}, {"args", Json::object()}}, 60s);
    EXPECT_TRUE(outcome) << name << " was not answered " << program.stderr_text();
    return outcome.value_or(Json::object());
  };
  auto expect_install_offer = [&] {
    const Json checked = command("update_check");
    ASSERT_EQ(checked.value("ok", false), true) << checked.dump();
    EXPECT_EQ(checked["value"]["offer"], "install") << checked.dump();
    EXPECT_EQ(checked["value"]["check"]["latest"], "1.0.2") << checked.dump();
    EXPECT_EQ(checked["value"]["check"]["current"], "1.0.1") << checked.dump();
    EXPECT_EQ(checked["value"]["check"]["updateAvailable"], true) << checked.dump();
  };

  // The check does not judge the package: the foreign signature is found by the download.
  expect_install_offer();
  const Json refused = command("update_download");
  EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "The download didn't pass verification, so nothing was installed.");
  const Json nothing_verified = command("update_install");
  EXPECT_EQ(nothing_verified.value("ok", true), false) << nothing_verified.dump();
  EXPECT_EQ(nothing_verified.value("error", ""), "No verified update is ready \u2014 check again.");
  EXPECT_EQ(testing::read_file(folder / "version.txt"), "1.0.1");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.old"));

  publish("trusted");
  expect_install_offer();
  const Json downloaded = command("update_download");
  ASSERT_EQ(downloaded.value("ok", false), true) << downloaded.dump();
  EXPECT_EQ(downloaded["value"], (Json{{"version", "1.0.2"}}));
  // The package came in one piece: its progress event says it is whole.
  ASSERT_TRUE(wait_for([&] { return !session.posted("/progress").empty(); }, kStartLimit));
  const Json progress = Json::parse(session.posted("/progress").back());
  EXPECT_EQ(progress, (Json{{"downloaded", package.size()}, {"total", package.size()}, {"percent", 100}}));

  // The install never answers: the program starts again, now the package's.
  session.ask_page(Json{{"command", "update_install"}, {"args", Json::object()}});
  const auto relaunched = session.control() / "relaunched";
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(relaunched); }, 90s)) << program.stderr_text();
  EXPECT_EQ(testing::read_file(relaunched), installed.string() + "\n1.0.2");
  EXPECT_EQ(testing::read_file(folder / "version.txt"), "1.0.2");
  EXPECT_EQ(testing::read_file(dir.path() / "app.old/version.txt"), "1.0.1");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "app.old/corvanel"));
  auto code = program.wait_exit(kExitLimit);
  ASSERT_TRUE(code) << program.stderr_text();
  EXPECT_EQ(*code, 0) << program.stderr_text();
  EXPECT_EQ(session.posted("/result").size(), 5u) << "the install gave no answer";
}
#else
TEST(DesktopUpdates, TheSignedPackageIsDownloadedSwappedInAndStartedAndAForeignSignatureIsRefused) {
  CORVANEL_SKIP_UNLESS_CI("no test build of the desktop program: minisign was not found when the build was configured");
}
#endif

// Turns in the desktop program: its core, reached with the launch token the page was given.
// The soft open-file limit a desktop session commonly starts programs with.
constexpr rlim_t kSessionSoftLimit = 1024;

class DesktopJobs : public ServedChat {
 protected:
  void start_core() override {
    if (auto missing = DesktopSession::missing_tools()) CORVANEL_SKIP_UNLESS_CI(*missing);
    session.emplace(dir.path() / "desktop", desktop_program());
    ASSERT_TRUE(session->has_display());
    data = session->data_dir();
    // Started as a desktop session starts programs: a soft open-file limit of 1,024 below a
    // higher hard one, which the program raises for itself only.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit session_limit = own;
    if (own.rlim_max == RLIM_INFINITY || own.rlim_max > kSessionSoftLimit) session_limit.rlim_cur = kSessionSoftLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session_limit), 0);
    running.emplace(session->start());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    auto report = session->page_report(90s);
    ASSERT_TRUE(report) << running->stderr_text();
    token = (*report)["token"].get<std::string>();
    const auto origin = (*report)["origin"].get<std::string>();
    port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  }
  std::uint16_t core_port() const override { return port; }
  virtual std::filesystem::path desktop_program() { return program("corvanel"); }
  void TearDown() override {
    if (running) {
      ::kill(session->program_pid(), SIGTERM);
      EXPECT_EQ(running->wait_exit(kExitLimit), 0) << running->stderr_text();
    }
  }

  std::optional<Json> wait_for_done_job() {
    std::optional<Json> job;
    wait_for([&] {
      auto listed = call("GET", "/api/jobs?chatId=" + chat_id);
      if (listed.status != 200) return false;
      auto jobs = Json::parse(listed.body)["jobs"];
      if (jobs.size() != 1 || jobs[0]["status"] == "running") return false;
      job = jobs[0];
      return true;
    }, 90s);
    return job;
  }

  // send_and_follow for a chat whose last turn may still hold its claim for a moment (its
  // stream ends before the claim is released): the message is sent again while it is refused.
  std::vector<Event> send_when_free(Json input, FakeAnswer answer) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    answer.gate = gate;
    model.push(std::move(answer));
    HttpResponse sent;
    wait_for([&] {
      sent = send(input);
      return sent.status != 409;
    }, kStartLimit);
    EXPECT_EQ(sent.status, 200) << sent.body;
    auto stream = open_stream();
    gate->store(true);
    if (!stream || !stream->wait_end(kStartLimit)) return {};
    return parse_events(stream->raw_body());
  }

  std::optional<DesktopSession> session;
  std::optional<Child> running;
  std::uint16_t port = 0;
};

FakeAnswer tool_call_step(std::string id, std::string name, Json arguments) {
  return {200, testing::chat_completions_stream({.tool_calls = {{std::move(id), std::move(name), {arguments.dump()}}},
                                                 .stop = "tool_use"})};
}

TEST_F(DesktopJobs, ADemoJobsPageIsProbedInAHiddenWindow) {
  const std::string clean = "<!DOCTYPE html><html><head><title>Pendulum</title></head><body><p>swing</p></body></html>";
  const std::string noisy =
      "<!DOCTYPE html><html><head><title>Broken</title></head><body><script>console.error('the bob fell off')"
      "</script></body></html>";
  model.push(ModelCaller::demo_builder, tool_call_step("w1", "write_demo", Json{{"html", noisy}}));
  model.push(ModelCaller::demo_builder, tool_call_step("r1", "run_demo", Json::object()));
  model.push(ModelCaller::demo_builder, tool_call_step("w2", "write_demo", Json{{"html", clean}}));
  model.push(ModelCaller::demo_builder, tool_call_step("r2", "run_demo", Json::object()));
  model.push(ModelCaller::demo_builder, reply({"A pendulum to swing."}));
  // Demos are a teaching tool: the probe ends in the first turn.
  const Json assessment{{"assessment", {{"strands", {{{"strand", "pendulums"}, {"assessment", "knows the period"}}}}}}};
  model.push(tool_call_step("call_p1", "probe_done", assessment));
  ASSERT_FALSE(send_and_follow(text_input("I know pendulums a bit."), reply({"Let us build on that."})).empty());
  model.push(tool_call_step("call_d1", "demo", Json{{"title", "Pendulum"}, {"brief", "A pendulum the learner swings."}}));
  model.push(reply({"The demo is in."}));
  auto events = send_when_free(text_input("Show me a pendulum."), reply({"I asked for a demo."}));
  ASSERT_FALSE(events.empty());

  auto job = wait_for_done_job();
  ASSERT_TRUE(job) << call("GET", "/api/jobs?chatId=" + chat_id).body;
  EXPECT_EQ((*job)["kind"], "demo");
  EXPECT_EQ((*job)["status"], "done") << job->dump();
  // The builder saw the console error of the first page and a clean run of the second.
  const auto asked = model.completions(ModelCaller::demo_builder);
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_NE(asked[2]["messages"].dump().find("the bob fell off"), std::string::npos) << asked[2]["messages"].dump();
  EXPECT_NE(asked[4]["messages"].dump().find("PASSED: no console errors"), std::string::npos)
      << asked[4]["messages"].dump();
}

// The desktop program installed without the SVG render program: figures go to the hidden pages.
class DesktopFigures : public DesktopJobs {
 protected:
  std::filesystem::path desktop_program() override {
    const auto folder = dir.path() / "installed";
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_directories(folder / "lib/corvanel");
    const auto copy = folder / "bin/corvanel";
    std::error_code linked;
    std::filesystem::create_hard_link(program("corvanel"), copy, linked);
    if (linked) std::filesystem::copy_file(program("corvanel"), copy);
    const auto built = program("corvanel").parent_path().parent_path() / "lib/corvanel/corvanel_image.so";
    std::filesystem::create_symlink(built, folder / "lib/corvanel/corvanel_image.so");
    return copy;
  }
};

// Width and height of a PNG from its IHDR chunk.
std::optional<std::pair<int, int>> png_size(const std::string& base64) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  int buffer = 0, bits = 0;
  for (char c : base64.substr(0, 64)) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) break;
    buffer = (buffer << 6) | static_cast<int>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  return std::pair{be32(16), be32(20)};
}

TEST_F(DesktopFigures, AFigureIsRasterisedInAHiddenPageWhenTheRenderProgramIsMissing) {
  auto models = call("PUT", "/api/settings/models",
                     Json{{"strong", {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}}},
                          {"vision", {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}}},
                          {"studentFallback", false}});
  ASSERT_EQ(models.status, 200) << models.body;
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50">)"
                          R"(<rect width="100" height="50" fill="#3a6"/></svg>)";
  model.push(ModelCaller::figure_maker, tool_call_step("f1", "write_svg", Json{{"svg", svg}}));
  model.push(ModelCaller::figure_maker, tool_call_step("f2", "render_svg", Json::object()));
  model.push(ModelCaller::figure_maker, reply({"A green bar."}));
  model.push(tool_call_step("call_v1", "visual", Json{{"brief", "A green bar."}}));
  model.push(reply({"The figure is in."}));
  ASSERT_FALSE(send_and_follow(text_input("Draw a green bar."), reply({"I asked for a figure."})).empty());

  auto job = wait_for_done_job();
  ASSERT_TRUE(job) << call("GET", "/api/jobs?chatId=" + chat_id).body;
  EXPECT_EQ((*job)["status"], "done") << job->dump() << running->stderr_text();
  const auto asked = model.completions(ModelCaller::figure_maker);
  ASSERT_EQ(asked.size(), 3u);
  const auto shown = asked[2]["messages"].dump();
  const std::string prefix = "data:image/png;base64,";
  const auto at = shown.find(prefix);
  ASSERT_NE(at, std::string::npos) << shown.substr(0, 2000);
  EXPECT_EQ(png_size(shown.substr(at + prefix.size())), (std::pair<int, int>{100, 50}));
}

TEST_F(DesktopJobs, AnAttachmentOpensInTheDefaultApplicationFromAPrivateCopy) {
  // A default application for text that records the file it was given.
  const auto record = dir.path() / "opened.txt";
  const auto recorder = dir.path() / "recorder.sh";
  const auto limit = dir.path() / "open-file-limit.txt";
  testing::write_file(recorder, "#!/bin/sh\nulimit -Sn > " + limit.string() + "\necho \"$1\" > " + record.string() +
                                    ".tmp && mv " + record.string() + ".tmp " + record.string() + "\n");
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  testing::write_file(dir.path() / "desktop/applications/recorder.desktop",
                      "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                          " %f\nMimeType=text/plain;\n");
  testing::write_file(dir.path() / "desktop/home/.config/mimeapps.list",
                      "[Default Applications]\ntext/plain=recorder.desktop\n");

  const std::string boundary = "corvanel-desktop-boundary";
  HttpRequest upload{"POST", "/api/chats/" + chat_id + "/attachments", {},
                     "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\nthe pendulum swings\r\n--" + boundary + "--\r\n"};
  upload.headers.emplace_back("Authorization", "Bearer " + token);
  upload.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  auto made = http_request(core_port(), upload, 20s);
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
  const std::string attachment = Json::parse(made->body)["attachments"][0]["id"];

  auto refused = session->invoke_in_page(
      Json{{"command", "open_attachment"},
           {"args", {{"chatId", chat_id}, {"attachmentId", attachment}, {"name", "notes.sh"}}}},
      kStartLimit);
  ASSERT_TRUE(refused) << running->stderr_text();
  EXPECT_EQ((*refused)["error"], "Corvanel doesn't open program or script files \u2014 this one stays in the session.");

  auto opened = session->invoke_in_page(
      Json{{"command", "open_attachment"},
           {"args", {{"chatId", chat_id}, {"attachmentId", attachment}, {"name", "C:\\Users\\me\\notes.txt"}}}},
      kStartLimit);
  ASSERT_TRUE(opened) << running->stderr_text();
  EXPECT_EQ((*opened)["ok"], true) << opened->dump();
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(record); }, kStartLimit));
  std::string given = testing::read_file(record);
  while (!given.empty() && given.back() == '\n') given.pop_back();
  const auto copy = dir.path() / "desktop/home/.cache/corvanel-open" / chat_id / attachment / "notes.txt";
  EXPECT_EQ(std::filesystem::path(given), copy);
  // The session's open-file limit, not the one the program raised for itself.
  EXPECT_EQ(testing::read_file(limit), std::to_string(kSessionSoftLimit) + "\n");
  EXPECT_EQ(testing::read_file(copy), "the pendulum swings");
  struct stat info{};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(copy.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// "open_logs_folder" makes the logs folder of the data folder (it need not exist yet) and hands
// it to the default application for folders.
TEST_F(DesktopJobs, TheLogsFolderOpensInTheDefaultApplicationForFolders) {
  const auto record = dir.path() / "opened-folder.txt";
  const auto recorder = dir.path() / "folder-recorder.sh";
  const auto limit = dir.path() / "open-file-limit.txt";
  testing::write_file(recorder, "#!/bin/sh\nulimit -Sn > " + limit.string() + "\necho \"$1\" > " + record.string() +
                                    ".tmp && mv " + record.string() + ".tmp " + record.string() + "\n");
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  testing::write_file(dir.path() / "desktop/applications/folder-recorder.desktop",
                      "[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=" + recorder.string() +
                          " %f\nMimeType=inode/directory;\n");
  testing::write_file(dir.path() / "desktop/home/.config/mimeapps.list",
                      "[Default Applications]\ninode/directory=folder-recorder.desktop\n");
  const auto logs = session->data_dir() / "logs";
  std::filesystem::remove_all(logs);

  auto opened = session->invoke_in_page(Json{{"command", "open_logs_folder"}, {"args", Json::object()}}, kStartLimit);
  ASSERT_TRUE(opened) << running->stderr_text();
  EXPECT_EQ((*opened)["ok"], true) << opened->dump();
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(record); }, kStartLimit)) << running->stderr_text();
  std::string given = testing::read_file(record);
  while (!given.empty() && given.back() == '\n') given.pop_back();
  EXPECT_EQ(std::filesystem::path(given), logs);
  EXPECT_TRUE(std::filesystem::is_directory(logs));
}

// The desktop page is the local caller: it attaches the machine's own files by path, and the
// session keeps copies of them (changing the originals afterwards changes nothing stored).
TEST_F(DesktopJobs, TheLocalPageAttachesFilesAndAFolderByPath) {
  const auto picked = dir.path() / "picked";
  const std::string binary("\x89PNG\r\n\x1a\n\0\xff pixels", 18);
  testing::write_file(picked / "pixel.png", binary);
  testing::write_file(picked / "lab/notes.md", "# Lab\n");
  testing::write_file(picked / "lab/data/run1.csv", "t,v\n0,1\n");

  auto made = call("POST", "/api/chats/" + chat_id + "/attachments/from-paths",
                   Json{{"paths", {(picked / "pixel.png").string(), (picked / "lab").string()}}});
  ASSERT_EQ(made.status, 200) << made.body << running->stderr_text();
  const Json answer = Json::parse(made.body);
  ASSERT_EQ(answer["attachments"].size(), 2u) << made.body;
  EXPECT_EQ(answer["skipped"], Json::array());
  EXPECT_EQ(answer["errors"], Json::array());
  std::string file, folder;
  for (const Json& a : answer["attachments"]) (a["kind"] == "file" ? file : folder) = a["id"].get<std::string>();
  ASSERT_FALSE(file.empty() || folder.empty()) << made.body;

  testing::write_file(picked / "pixel.png", "changed afterwards");
  const std::string base = "/api/chats/" + chat_id + "/attachments/";
  auto got = call("GET", base + file);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, binary);
  EXPECT_EQ(got.header("content-type"), "image/png");
  EXPECT_EQ(got.header("content-disposition"), "inline; filename=\"pixel.png\"; filename*=UTF-8''pixel.png");
  EXPECT_EQ(call("GET", base + folder).body,
            R"({"tree":[{"path":"data/run1.csv","size":8,"mime":"text/csv"},{"path":"notes.md","size":6,"mime":"text/markdown"}]})");
  EXPECT_EQ(call("GET", base + folder + "?path=data%2Frun1.csv").body, "t,v\n0,1\n");
  EXPECT_EQ(stored_session()["attachments"].size(), 2u);

  // A path that names nothing is reported beside what was attached, not taken for a file.
  auto missing = call("POST", "/api/chats/" + chat_id + "/attachments/from-paths",
                      Json{{"paths", {(picked / "nowhere.txt").string()}}});
  ASSERT_EQ(missing.status, 200) << missing.body;
  const Json reported = Json::parse(missing.body);
  EXPECT_EQ(reported["attachments"], Json::array()) << missing.body;
  ASSERT_EQ(reported["errors"].size(), 1u) << missing.body;
  EXPECT_EQ(reported["errors"][0]["path"], (picked / "nowhere.txt").string());
  EXPECT_EQ(stored_session()["attachments"].size(), 2u);
}

// The desktop program with remote access set to start with it, on a fixed port of 127.0.0.1:
// the core's listener and the remote one both exist before the window's processes start.
class DesktopListeners : public DesktopJobs {
 protected:
  void start_core() override {
    remote_port = free_loopback_port();
    testing::write_file(dir.path() / "desktop/corvanel/remote-listener.json",
                        R"({"host": "127.0.0.1", "port": )" + std::to_string(remote_port) + R"(, "autostart": true})");
    DesktopJobs::start_core();
  }
  std::uint16_t remote_port = 0;
};

// No process the desktop program started (the web view's processes, and theirs) holds one of
// its listening sockets, so remote access turned off closes its port, and on again binds the
// same one.
TEST_F(DesktopListeners, NoChildHoldsAListenerAndRemoteAccessOffClosesItsPort) {
  const pid_t pid = session->program_pid();
  ASSERT_TRUE(wait_for([&] { return !connection_refused(remote_port); }, kStartLimit)) << running->stderr_text();
  const auto descendants = descendants_of(pid);
  ASSERT_FALSE(descendants.empty()) << "the window's processes run";

  // The program's own listeners: those it holds that it did not inherit from this test (whose
  // fake servers' listeners reach it through the session's programs).
  const auto inherited = testing::socket_descriptors(::getpid());
  std::map<std::uint64_t, std::uint16_t> listeners;  // inode -> port
  for (const auto& entry : testing::tcp_sockets())
    if (entry.listening && !inherited.contains(entry.inode)) listeners.emplace(entry.inode, entry.local_port);
  std::set<std::uint16_t> own;
  for (const auto& [inode, fd] : testing::socket_descriptors(pid))
    if (auto found = listeners.find(inode); found != listeners.end()) own.insert(found->second);
  EXPECT_TRUE(own.contains(core_port()) && own.contains(remote_port)) << "the program holds the core's and the remote listener";
  for (const pid_t child : descendants)
    for (const auto& [inode, fd] : testing::socket_descriptors(child))
      if (auto found = listeners.find(inode); found != listeners.end())
        ADD_FAILURE() << process_name(child) << " holds the listener on port " << found->second << " as descriptor " << fd;

  auto off = call("PUT", "/api/remote/server", Json{{"serving", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(Json::parse(off.body)["serving"], false) << off.body;
  EXPECT_TRUE(wait_for([&] { return connection_refused(remote_port); }, 10s)) << "the port still listens";

  auto on = call("PUT", "/api/remote/server", Json{{"serving", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Json::parse(on.body)["port"], remote_port) << on.body;
  EXPECT_FALSE(connection_refused(remote_port));
}

}  // namespace
}  // namespace corvanel::e2e
