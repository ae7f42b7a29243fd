#pragma once
// Runs one of the npm peer scripts of tests/peers (the folder found from CORVANEL_SOURCE_DIR,
// which CTest sets) with node from PATH, handing it a JSON input through a temporary file,
// and reads the JSON the script prints.
#include "base/json.h"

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

}  // namespace corvanel::testing
