/*
 * Broadcasts extraction progress on a registry and checks what the relay puts on the application's
 * event bus. A progress event comes out as activity-changed, and the end of a batch adds
 * record-changed with the chat's id. The relay lives as long as its registry: once that is
 * destroyed, the relay task finishes.
 */
#include "agents/extraction/registry.h"
#include "api/core_config.h"
#include "api/extraction_relay.h"
#include "api/state.h"

#include "base/async/runtime.h"
#include "store/graph/store.h"
#include "store/session/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace corvanel::api {
namespace {

namespace ev = agents::extraction::extraction_event;

std::string describe(const app::AppEvent& event) {
  std::string text(app::event_name(event));
  if (const auto* record = std::get_if<app::app_event::RecordChanged>(&event)) text += " " + record->chat_id;
  return text;
}

TEST(ExtractionRelay, EveryEventIsActivityAndABatchEndAlsoRecordChanged) {
  testing::TempDir dir;
  base::Runtime rt(2);
  auto state = new_app_state(core_config(dir.path()), std::string(64, 'a'), rt.executor());
  ASSERT_TRUE(state->services.extraction);
  // Subscribed before the broadcasts, because the reads below expect the events from the first one
  // on.
  auto rx = state->services.events.subscribe();

  auto& registry = *state->services.extraction;
  agents::extraction::broadcast_progress(registry, ev::Progress{agents::extraction::ExtractionPhase::extracting, 1, "c1"});
  agents::extraction::broadcast_progress(registry, ev::GraphChanged{42, "c1"});
  agents::extraction::broadcast_progress(registry, ev::Finished{"done", "c1"});

  std::vector<std::string> seen;
  // Three broadcasts give four events, as Finished gives two. receive() is waited for, so a
  // missing event shows as a hang here.
  for (int i = 0; i < 4; ++i) {
    auto got = rt.block_on(rx.receive());
    ASSERT_TRUE(got);
    seen.push_back(describe(*got));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"activity-changed", "activity-changed", "activity-changed",
                                            "record-changed c1"}));
}

TEST(ExtractionRelay, EndsWhenTheRegistryGoes) {
  base::Runtime rt(1);
  testing::TempDir dir;
  auto registry = agents::extraction::extraction_registry(
      std::make_shared<store::graph::GraphStore>(dir.path()), std::make_shared<store::session::ChatStore>(dir.path()),
      nullptr, [] { return store::settings::default_settings(); }, nullptr, nullptr);
  app::EventBus bus(app::kEventBusCapacity);
  auto progress = agents::extraction::subscribe_progress(*registry);
  auto relay = base::spawn_task(rt.executor(), relay_extraction_progress(std::move(progress), bus), "relay");
  // Destroying the registry ends the subscription the relay reads from, which lets join() return;
  // `bus` is still alive until then.
  registry.reset();
  EXPECT_TRUE(rt.block_on(relay.join()));
}

}  // namespace
}  // namespace corvanel::api
