// Saves of the custom endpoint stopped by a crash: a child process saves endpoint A with key KA
// and B with key KB in turn (now and then deleting the endpoint) and dies, killed at a random
// moment or at a chosen step (after each keychain operation, at the settings write); a start on
// the same folder must then show the old pair or the new one, in the view and in what the next
// turn sends: the endpoint's address with its own key, never A with KB, and never an endpoint
// whose acknowledged key is gone. In plain-file mode and with a keychain (one kept in files, so
// that what the killed process wrote stays, as with the system's).
#include "app/settings/custom_endpoint.h"

#include "api/state.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "engine/engine_source.h"
#include "store/secrets/chunked.h"
#include "support/fake_http_server.h"
#include "support/launch_token.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>

extern char** environ;

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
namespace secrets = store::secrets;

constexpr const char* kKeyA = "sk-endpoint-a-1111111111";
constexpr const char* kKeyB = "sk-endpoint-b-2222222222";

// A keychain kept in a folder, one file per entry, each replaced by a rename. It can kill its
// process right after its n-th operation.
class FileKeyring final : public secrets::KeyringEntries {
 public:
  explicit FileKeyring(fs::path dir, std::optional<int> die_after = std::nullopt)
      : dir_(std::move(dir)), die_after_(die_after) {
    fs::create_directories(dir_);
  }
  std::string debug_description() const override { return "FileKeyring"; }
  std::string_view backend_name() const override { return "file keychain"; }

  secrets::SecretText keyring_get_text(std::string_view service, std::string_view account) override {
    std::lock_guard hold(mutex_);
    std::ifstream in(file(service, account), std::ios::binary);
    std::optional<std::string> text;
    if (in) text = std::string(std::istreambuf_iterator<char>(in), {});
    done();
    return text;
  }
  secrets::SecretDone keyring_set_text(std::string_view service, std::string_view account,
                                       std::string_view text) override {
    std::lock_guard hold(mutex_);
    const fs::path target = file(service, account);
    const fs::path temporary = target.string() + ".new";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, target);
    done();
    return {};
  }
  secrets::SecretDone keyring_delete_entry(std::string_view service, std::string_view account) override {
    std::lock_guard hold(mutex_);
    std::error_code ignored;
    fs::remove(file(service, account), ignored);
    done();
    return {};
  }
  // Starts counting operations from here.
  void die_after(int operations) {
    std::lock_guard hold(mutex_);
    die_after_ = operations;
    operations_ = 0;
  }

 private:
  fs::path file(std::string_view service, std::string_view account) const {
    std::string name;
    for (const char c : std::string(service) + "_" + std::string(account)) name += std::isalnum(c) ? c : '-';
    return dir_ / name;
  }
  void done() {
    if (die_after_ && ++operations_ == *die_after_) ::raise(SIGKILL);
  }

  fs::path dir_;
  std::optional<int> die_after_;
  int operations_ = 0;
  std::mutex mutex_;
};

std::string reply_stream() { return testing::chat_completions_stream({.text = {"ok"}}); }

enum class Mode { plain, keychain };

// A data folder with its keychain folder beside it.
struct Folder {
  fs::path data;
  Mode mode;
  fs::path keychain() const { return data.string() + "-keychain"; }
};

std::shared_ptr<api::AppState> open_state(const Folder& folder, std::shared_ptr<FileKeyring> keyring = nullptr,
                                          std::optional<boost::asio::any_io_executor> executor = std::nullopt) {
  auto config = api::core_config(folder.data);
  if (folder.mode == Mode::keychain) {
    if (!keyring) keyring = std::make_shared<FileKeyring>(folder.keychain());
    config.secret_backend = std::make_shared<secrets::Chunked>(keyring, secrets::kKeyringEntryLimit);
  }
  return api::new_app_state(std::move(config), testing::kLaunch, std::move(executor));
}

// The endpoints the fake plays, told apart by their paths.
struct Endpoints {
  std::string a, b;
};

// Operation i of a child's loop: save A, save B, ..., every fifth a delete.
struct Operation {
  std::string base_url;  // "" for a delete
  std::string key;
};

Operation operation(const Endpoints& endpoints, std::uint64_t i) {
  if (i % 5 == 4) return {"", ""};
  return i % 2 == 0 ? Operation{endpoints.a, kKeyA} : Operation{endpoints.b, kKeyB};
}

ModelProbe listing_probe() {
  return [](std::string, std::optional<std::string>)
             -> boost::asio::awaitable<std::expected<ModelListing, std::string>> {
    ModelListing listing{{"m1"}, 1};
    co_return listing;
  };
}

// Runs one operation to its end; false when it was refused.
bool run_operation(base::Runtime& runtime, const std::shared_ptr<Services>& services, const Operation& op,
                   Json extra = Json::object()) {
  if (op.base_url.empty()) return runtime.block_on(delete_custom_endpoint(services)).has_value();
  auto view = runtime.block_on(read_custom_endpoint(services));
  if (!view) return false;
  Json body{{"baseUrl", op.base_url}, {"authMode", "apiKey"}, {"key", op.key}};
  for (auto& [name, value] : extra.items()) body[name] = value;
  return runtime.block_on(save_custom_endpoint(services, std::move(body), view->etag, true, listing_probe())).has_value();
}

void tell(int fd, std::uint64_t done) {
  if (::write(fd, &done, sizeof done) != sizeof done) ::_exit(4);
}

// Told before the child's loop saves anything, so that the parent's random moment falls
// among its saves rather than in the program's start.
constexpr std::uint64_t kLoopReady = std::numeric_limits<std::uint64_t>::max();

// The child's loop: operations from `first` on, each reported once it has returned.
[[noreturn]] void save_loop(const Folder& folder, const Endpoints& endpoints, std::uint64_t first, int report) {
  base::Runtime runtime{1};
  auto state = open_state(folder);
  auto services = api::services_handle(state);
  tell(report, kLoopReady);
  for (std::uint64_t i = first;; ++i) {
    if (!run_operation(runtime, services, operation(endpoints, i))) ::_exit(3);
    tell(report, i);
  }
}

// The children are fresh processes of this test program, re-run with a filter that picks
// CustomEndpointCrashChild and told their step in the environment: a child forked from the
// test, whose runtime and fake server run threads, may wait for good on a lock one of them held
// at the fork (the sanitizers' allocator's, for one).
constexpr const char* kChildStep = "CORVANEL_ENDPOINT_CRASH_STEP";  // stop-after, settings-write, loop
constexpr const char* kChildArgument = "CORVANEL_ENDPOINT_CRASH_ARGUMENT";  // the stop, or the loop's first
constexpr const char* kChildData = "CORVANEL_ENDPOINT_CRASH_DATA";
constexpr const char* kChildMode = "CORVANEL_ENDPOINT_CRASH_MODE";
constexpr const char* kChildEndpointA = "CORVANEL_ENDPOINT_CRASH_A";
constexpr const char* kChildEndpointB = "CORVANEL_ENDPOINT_CRASH_B";
constexpr int kChildReportFd = 3;  // the loop's reports

struct ChildStep {
  std::string step;
  std::uint64_t argument = 0;
};

// Starts the child; -1 when it could not be started. `report`, if given, becomes its
// descriptor 3.
pid_t start_child(const ChildStep& step, const Folder& folder, const Endpoints& endpoints, int report = -1) {
  std::vector<std::string> texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("CORVANEL_ENDPOINT_CRASH_")) texts.emplace_back(*entry);
  }
  texts.push_back(std::string(kChildStep) + "=" + step.step);
  texts.push_back(std::string(kChildArgument) + "=" + std::to_string(step.argument));
  texts.push_back(std::string(kChildData) + "=" + folder.data.string());
  texts.push_back(std::string(kChildMode) + "=" + (folder.mode == Mode::plain ? "plain" : "keychain"));
  texts.push_back(std::string(kChildEndpointA) + "=" + endpoints.a);
  texts.push_back(std::string(kChildEndpointB) + "=" + endpoints.b);
  std::vector<char*> envp;
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CustomEndpointCrashChild.*";
  char* argv[] = {program.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);  // GoogleTest's lines
  if (report >= 0) posix_spawn_file_actions_adddup2(&actions, report, kChildReportFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned == 0 ? pid : -1;
}

// What a start finds: the view's endpoint and whether a key is shown, and where the next turn
// goes with which Authorization header.
struct Found {
  std::string base_url;
  bool key_present = false;
  std::string turn_target;  // "" when no turn could be opened
  std::string authorization;
};

class CustomEndpointCrash : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("CORVANEL_CUSTOM_API_KEY"); }

  Found found(const Folder& folder, bool settle_first) {
    auto state = open_state(folder, nullptr, runtime.executor());  // with its engines
    if (settle_first) settle_custom_endpoint_at_start(*state->services.api_keys);
    auto services = api::services_handle(state);
    Found seen;
    auto view = runtime.block_on(read_custom_endpoint(services));
    EXPECT_TRUE(view) << (view ? "" : view.error().message);
    if (!view) return seen;
    seen.base_url = view->view["baseUrl"].get<std::string>();
    seen.key_present = view->view["keyPresent"].get<bool>();
    if (seen.base_url.empty()) return seen;
    EXPECT_TRUE(services->engines);
    if (!services->engines) return seen;
    auto engine = services->engines->open_engine({"openai-compat", "m1"});
    EXPECT_TRUE(engine) << (engine ? "" : engine.error());
    if (!engine) return seen;
    const std::size_t before = model.requests().size();
    engine::EngineRequest request;
    request.model = "m1";
    request.messages.push_back({{engine::TextPart{"hello"}}, engine::MessageRole::user});
    auto drain = [](engine::EnginePtr engine, engine::EngineRequest request) -> boost::asio::awaitable<void> {
      auto events = engine->run(std::move(request));
      while (auto event = co_await events.receive()) {
        if (event->is_terminal()) break;
      }
    };
    runtime.block_on(drain(*engine, std::move(request)));
    const auto requests = model.requests();
    EXPECT_EQ(requests.size(), before + 1);
    if (requests.size() <= before) return seen;
    seen.turn_target = requests.back().target;
    seen.authorization = requests.back().header("Authorization").value_or("");
    return seen;
  }

  // The start shows the state after operation `done` (the last one acknowledged) or after the
  // one in flight, whole: its endpoint with its own key, sent with the next turn.
  void expect_whole_pair(const Folder& folder, std::optional<std::uint64_t> done, bool in_flight) {
    std::vector<Operation> allowed;
    allowed.push_back(done ? operation(endpoints(), *done) : Operation{"", ""});
    if (in_flight) allowed.push_back(operation(endpoints(), done ? *done + 1 : 0));
    for (const bool settle_first : {false, true}) {
      SCOPED_TRACE(settle_first ? "after the start's settling" : "before the start's settling");
      const Found seen = found(folder, settle_first);
      const auto match = std::find_if(allowed.begin(), allowed.end(),
                                      [&](const Operation& op) { return op.base_url == seen.base_url; });
      ASSERT_NE(match, allowed.end()) << "the view shows " << seen.base_url;
      if (match->base_url.empty()) {
        EXPECT_FALSE(seen.key_present);
        continue;
      }
      EXPECT_TRUE(seen.key_present) << "the acknowledged key of " << seen.base_url << " is gone";
      const std::string path = match->base_url.substr(match->base_url.find("/", 8));
      EXPECT_EQ(seen.turn_target, path + "/chat/completions");
      EXPECT_EQ(seen.authorization, std::string("Bearer ") + match->key)
          << "the turn to " << seen.base_url << " carried another key";
    }
  }

  Endpoints endpoints() const { return {model.url("/a/v1"), model.url("/b/v1")}; }

  Folder folder(Mode mode) {
    Folder made{dir / (mode == Mode::plain ? "plain" : "keychain") / std::to_string(folders++), mode};
    fs::create_directories(made.data);
    return made;
  }

  // Runs the child step on `folder` to its end; answers how it ended.
  int run_child(const ChildStep& step, const Folder& folder) {
    const pid_t child = start_child(step, folder, endpoints());
    EXPECT_GT(child, 0) << "the child could not be started";
    if (child <= 0) return -1;
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
  }

  base::Runtime runtime{2};
  testing::TempDir dir;
  int folders = 0;
  testing::FakeHttpServer model{[](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    testing::FakeHeaders headers{{"Content-Type", "text/event-stream"}};  // named: g++ 12's co_await temporaries
    std::string body = reply_stream();
    co_await ex.respond(200, std::move(body), std::move(headers));
  }};
};

// Save A (acknowledged), then save B stopped after each keychain operation in turn, until B's
// save runs to its end.
TEST_F(CustomEndpointCrash, ASaveStoppedAfterEachKeychainStepLeavesAWholePair) {
  for (int stop = 1;; ++stop) {
    SCOPED_TRACE(::testing::Message() << "stopped after keychain operation " << stop);
    const Folder f = folder(Mode::keychain);
    const int status = run_child({"stop-after", static_cast<std::uint64_t>(stop)}, f);
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "status " << status;
    expect_whole_pair(f, 0, true);
    if (WIFEXITED(status)) {
      EXPECT_EQ(found(f, false).base_url, endpoints().b);
      break;
    }
    ASSERT_LT(stop, 40) << "the save never ended";
  }
}

// Save A (acknowledged), then save B killed as it writes settings.json, after its key and
// binding are stored: the section still names A, which keeps KA.
TEST_F(CustomEndpointCrash, ASaveKilledAtTheSettingsWriteKeepsTheOldPair) {
  for (const Mode mode : {Mode::plain, Mode::keychain}) {
    SCOPED_TRACE(mode == Mode::plain ? "plain files" : "keychain");
    const Folder f = folder(mode);
    const int status = run_child({"settings-write"}, f);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not stopped at its settings write, status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    expect_whole_pair(f, 0, false);
  }
}

// The child's loop killed at random moments, again and again on the same folder.
TEST_F(CustomEndpointCrash, SavesKilledAtRandomMomentsLeaveWholePairs) {
  std::mt19937 random(std::random_device{}());
  for (const Mode mode : {Mode::plain, Mode::keychain}) {
    SCOPED_TRACE(mode == Mode::plain ? "plain files" : "keychain");
    const Folder f = folder(mode);
    std::optional<std::uint64_t> done;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      const std::uint64_t first = done ? *done + 1 : 0;
      const pid_t child = start_child({"loop", first}, f, endpoints(), fds[1]);
      ::close(fds[1]);
      ASSERT_GT(child, 0) << "the child could not be started";
      std::uint64_t ready = 0;
      ASSERT_EQ(::read(fds[0], &ready, sizeof ready), static_cast<ssize_t>(sizeof ready)) << "the save loop never started";
      ASSERT_EQ(ready, kLoopReady);
      ::usleep(std::uniform_int_distribution<useconds_t>(2000, 40000)(random));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop stopped by itself with status " << WEXITSTATUS(status);
      std::uint64_t reported = 0;
      while (::read(fds[0], &reported, sizeof reported) == static_cast<ssize_t>(sizeof reported)) done = reported;
      ::close(fds[0]);
      expect_whole_pair(f, done, true);
      if (HasFatalFailure()) return;
    }
  }
}

// The child processes' side: runs only when a test above started this program as one.
TEST(CustomEndpointCrashChild, RunsTheStepItsParentNames) {
  const char* step = std::getenv(kChildStep);
  if (step == nullptr) GTEST_SKIP() << "runs only as a child of the crash tests";
  const auto value = [](const char* name) {
    const char* text = std::getenv(name);
    return std::string(text ? text : "");
  };
  const Folder f{value(kChildData), value(kChildMode) == "plain" ? Mode::plain : Mode::keychain};
  const Endpoints endpoints{value(kChildEndpointA), value(kChildEndpointB)};
  const std::uint64_t argument = std::stoull(value(kChildArgument));
  const std::string_view name = step;
  if (name == "loop") save_loop(f, endpoints, argument, kChildReportFd);
  base::Runtime child_runtime{1};
  if (name == "stop-after") {
    // Save A, then B stopped after keychain operation `argument`.
    auto keyring = std::make_shared<FileKeyring>(f.keychain());
    auto state = open_state(f, keyring);
    auto services = api::services_handle(state);
    if (!run_operation(child_runtime, services, operation(endpoints, 0))) ::_exit(3);
    keyring->die_after(static_cast<int>(argument));
    if (!run_operation(child_runtime, services, operation(endpoints, 1))) ::_exit(3);
    ::_exit(0);
  }
  if (name == "settings-write") {
    auto state = open_state(f);
    auto services = api::services_handle(state);
    if (!run_operation(child_runtime, services, operation(endpoints, 0))) ::_exit(3);
    // Files over 1500 bytes cannot be written, and writing one kills the process: auth.json
    // still can be, the section padded with long model ids cannot.
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit small{1500, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)run_operation(child_runtime, services, operation(endpoints, 1),
                        Json{{"manualModels", Json(std::vector<std::string>(12, std::string(250, 'x')))}});
    ::_exit(5);
  }
  ::_exit(6);
}

}  // namespace
}  // namespace corvanel::app
