// What the job registry and the background work ask about one chat, on a chat file of about
// 2 MB (2,150 messages): whether a wake turn may start now (`ready_for_wake`: the live-turn registry, then the
// stored transcript) and whether its model may run in the background (`background_use_allowed`:
// the chat's own settings, settings.json and the ChatGPT account). Goal: under 2 ms each.
#include "api/core_config.h"
#include "api/state.h"
#include "app/background_use.h"
#include "app/turns/job_hooks.h"
#include "store/session/store.h"

#include "sample_chat.h"
#include "timing.h"

#include <cstdio>
#include <filesystem>
#include <random>

#include <unistd.h>

using namespace corvanel;

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("corvanel-background-use-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto state = api::new_app_state(api::core_config(dir), std::string(64, 'b'));
    std::mt19937 rng(7);
    auto chat = bench::sample_teaching_chat(2'150, rng);
    chat.settings = store::session::SessionModelSettings{store::session::ModelRef{"anthropic", "claude-sonnet"}, std::nullopt, {}};
    if (!state->services.chats->save_session(chat)) return 1;
    const auto bytes = std::filesystem::file_size(dir / "chats" / (chat.id + ".json"));

    const auto services = api::services_handle(state);
    const std::weak_ptr<const app::Services> weak = services;
    auto hooks = app::turns::job_registry_hooks(weak);
    if (!hooks.ready_for_wake(chat.id) || !app::background_use_allowed(weak, chat.id)) {
      std::fprintf(stderr, "the chat should be ready and allowed\n");
      return 1;
    }
    const double wake = bench::seconds_per_call([&] { (void)hooks.ready_for_wake(chat.id); });
    const double allowed = bench::seconds_per_call([&] { (void)app::background_use_allowed(weak, chat.id); });
    std::printf("chat file %.2f MB, %zu messages\n", static_cast<double>(bytes) / 1e6, chat.messages.size());
    std::printf("ready_for_wake          %.3f ms (goal < 2 ms)\n", wake * 1e3);
    std::printf("background_use_allowed  %.3f ms (goal < 2 ms)\n", allowed * 1e3);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
