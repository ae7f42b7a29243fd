/*
 * Runs node scripts as child processes in two ways, both handing over the input as a JSON file.
 * The one-shot way goes through a shell and parses everything the script prints. The serving way
 * forks, keeps the write end of the child's standard input and reads just the announcement line;
 * closing that write end later is the signal to stop.
 */
#include "support/node_peer.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace corvanel::testing {

std::filesystem::path peers_dir() {
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "peers";
}

bool node_peers_installed() { return std::filesystem::exists(peers_dir() / "node_modules"); }

std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

std::optional<Json> run_node_peer(const std::string& script, const Json& input, std::string* failure) {
  TempDir dir;
  const auto input_path = dir / "input.json";
  write_file(input_path, input.dump());
  // Standard error stays apart so warnings never corrupt the JSON answer.
  const std::string command = "node '" + (peers_dir() / script).string() + "' '" + input_path.string() + "' 2>'" +
                              (dir / "stderr.txt").string() + "'";
  const std::string output = command_output(command);
  try {
    return Json::parse(output);
  } catch (const std::exception&) {
    if (failure != nullptr) *failure = output + read_file(dir / "stderr.txt");
    return std::nullopt;
  }
}

namespace {

std::filesystem::path node_peer_scratch_dir() {
  std::random_device random;
  // The random number and the process id together keep test processes running at once out of each
  // other's directories.
  auto dir = std::filesystem::temp_directory_path() / ("corvanel-peer-" + std::to_string(random()) + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

NodePeerServer::NodePeerServer(const std::string& script, const Json& input) : dir_(node_peer_scratch_dir()) {
  const auto input_path = dir_ / "input.json";
  write_file(input_path, input.dump());
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  // Both paths are built before the fork, so the child needs no allocation between fork and exec,
  // where another thread's heap lock could be held forever.
  const std::string script_path = (peers_dir() / script).string();
  const std::string err_path = (dir_ / "stderr.txt").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("node", "node", script_path.c_str(), input_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Held open for the object's lifetime, since the peer reads end of file once it closes.
  stdin_fd_ = in[1];
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    // Waiting in slices of 200 ms lets the loop check the deadline even when the peer stays
    // silent.
    if (::poll(&ready, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file comes here when the peer exits or node cannot be started, which ends the wait
    // before the 30 seconds are up.
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  try {
    // Without a newline the whole text is parsed. Empty or partial text throws, and ready() is
    // then false.
    announced_ = Json::parse(line.substr(0, line.find('\n')));
  } catch (const std::exception&) {
    announced_.reset();
  }
}

NodePeerServer::~NodePeerServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    // Fifty tries 20 ms apart give the peer about one second to end by itself.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The child is reaped now, so its id may be reused and must not be killed below.
        pid_ = -1;
        break;
      }
      ::usleep(20'000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::string NodePeerServer::output() const { return read_file(dir_ / "stderr.txt"); }

}  // namespace corvanel::testing
