// GET /api/models through the router with the Claude Code program in the data folder played by
// the scripted stand-in at the pinned version and signed in, so that every request runs both of
// the program's probes (goal: median under 50 ms). For scale, in the same run: the two probes
// alone, one after the other (two child processes, the floor of such a request), and the list
// with no program installed (no child at all).
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "bridge/cli_status.h"
#include "providers/connections/claude_cli_probe.h"
#include "providers/connections/connect_claude_state.h"
#include "store/paths.h"
#include "support/fake_claude.h"
#include "support/temp_dir.h"
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

using namespace corvanel;

using bench::median_ms;

struct Medians {
  double list_ms = 0;
  double probes_ms = 0;  // with the program only
};

Medians list_medians(base::Runtime& rt, const std::filesystem::path& data, bool with_program, int calls) {
  auto config = api::core_config(data);
  const std::string version = config.cli_release.version;
  std::optional<testing::FakeClaude> claude;
  if (with_program) {
    std::filesystem::create_directories(store::cli_path(data, version));
    claude.emplace(store::cli_path(data, version), version);
    testing::FakeClaude::sign_in(store::claude_config_dir(data), R"({"loggedIn":true,"subscriptionType":"max"})");
  }
  auto state = api::new_app_state(config, std::string(64, 'a'), rt.executor());
  auto router = api::build_router(state);
  Medians out;
  out.list_ms = median_ms(calls, [&] {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + std::string(64, 'a'));
    auto request = net::Request::make("GET", "/api/models", std::move(headers), "");
    auto response = rt.block_on(router(request));
    if (response.status != 200) std::abort();
  });
  if (with_program) {
    const auto& environment = state->services.claude->program_environment();
    out.probes_ms = median_ms(calls, [&] {
      auto check = providers::connections::check_claude_cli_version(claude->program(), version, environment);
      if (!std::holds_alternative<providers::connections::CliVersionPinned>(check)) std::abort();
      auto status = rt.block_on(bridge::probe_claude_cli_auth(claude->program(), environment, bridge::kAuthProbeLimit));
      if (!status || !status->logged_in) std::abort();
    });
  }
  return out;
}

}  // namespace

int main() {
  base::Runtime rt{2};
  testing::TempDir with_program;
  testing::TempDir without_program;
  const Medians listed = list_medians(rt, with_program.path(), true, 300);
  const Medians bare = list_medians(rt, without_program.path(), false, 300);
  std::printf("GET /api/models, signed-in program %8.3f ms median  (goal < 50 ms)\n", listed.list_ms);
  std::printf("the two probes alone               %8.3f ms median  (two child processes; list/probes %.2f)\n",
              listed.probes_ms, listed.list_ms / listed.probes_ms);
  std::printf("GET /api/models, no program        %8.3f ms median  (no child process)\n", bare.list_ms);
  return 0;
}
