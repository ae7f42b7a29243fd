#pragma once
// Runs one of the npm peer scripts of tests/peers (the folder found from CORVANEL_SOURCE_DIR,
// which CTest sets) with node from PATH, handing it a JSON input through a temporary file,
// and reads the JSON the script prints. A peer that serves (a provider on 127.0.0.1) runs as
// a NodePeerServer: its first line of output tells where it listens, and it ends when its
// standard input closes.
#include "base/json.h"
#include "support/skip_unless_ci.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace corvanel::testing {

std::filesystem::path peers_dir();
// False when `npm ci` has not installed the peers (scripts/deps does); tests then skip.
bool node_peers_installed();
// What a shell command writes to its standard output (to its end).
std::string command_output(const std::string& command);
// The script's standard output parsed as JSON, or nothing (with the output in `failure`).
std::optional<Json> run_node_peer(const std::string& script, const Json& input, std::string* failure = nullptr);

class NodePeerServer {
 public:
  // Starts the script with the input file and waits (up to 30 s) for its first line of JSON;
  // `ready()` is false when none came.
  NodePeerServer(const std::string& script, const Json& input);
  ~NodePeerServer();  // closes its standard input, then kills it if it has not ended
  NodePeerServer(const NodePeerServer&) = delete;
  NodePeerServer& operator=(const NodePeerServer&) = delete;

  bool ready() const { return announced_.has_value(); }
  const Json& announced() const { return *announced_; }
  std::string output() const;  // what it wrote to standard error so far

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<Json> announced_;
};

}  // namespace corvanel::testing
