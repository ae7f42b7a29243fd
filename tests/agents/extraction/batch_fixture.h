#pragma once
// Whole extraction batches over a temporary data folder, with a stand-in part runner: each part
// is recorded and answered by the test's `on_part` (default: merged with one new node).
#include "agents/extraction/chat_batch.h"
#include "agents/extraction/notes_import.h"
#include "agents/extraction/part_run.h"
#include "base/async/runtime.h"
#include "support/one_engine_source.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <mutex>

namespace corvanel::agents::extraction::testing {

using PartResult = std::expected<store::graph::Merged, std::string>;

// What the batch handed one part.
struct SeenPart {
  std::string chat_id;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::string source_text;
  std::vector<store::graph::CoverageRow> coverage_rows;
  std::optional<std::set<std::string>> passage_ids;
  std::optional<std::string> discipline;
  bool source_alive = false;
};

class BatchTest : public ::testing::Test {
 protected:
  BatchTest() {
    settings = store::settings::default_settings();
    settings.cheap_slot = Json{{"model", {{"provider", "p"}, {"id", "m"}}}};
    source = std::make_shared<corvanel::testing::OneEngineSource>(std::make_shared<corvanel::testing::ScriptedEngine>(rt.executor()));
    registry = extraction_registry(
        std::make_shared<store::graph::GraphStore>(dir.path()), std::make_shared<store::session::ChatStore>(dir.path()),
        source, [this] { return current_settings(); }, nullptr,
        [this](ExtractionPart part) { return answer_part(std::move(part)); });
  }

  store::settings::SettingsView current_settings() {
    std::lock_guard lock(mutex);
    return settings;
  }
  void set_budget(std::uint64_t tokens) {
    std::lock_guard lock(mutex);
    settings.extraction_chunk_tokens = tokens;
  }

  boost::asio::awaitable<PartResult> answer_part(ExtractionPart part) {
    SeenPart seen{part.chat_id, part.run->run.index,          part.run->run.count,
                  part.source_text, part.coverage_rows,       part.passage_ids,
                  part.discipline,  part.source_alive && part.source_alive()};
    {
      std::lock_guard lock(mutex);
      parts.push_back(seen);
    }
    if (on_part) co_return co_await on_part(part);
    co_return store::graph::Merged{1, 0, 0, 0, 0};
  }

  std::vector<SeenPart> seen_parts() {
    std::lock_guard lock(mutex);
    return parts;
  }

  // A teacher message whose prose weighs `tokens` (4 bytes a token).
  static Json teacher(std::string id, std::uint64_t tokens, char fill = 'x') {
    return corvanel::testing::assistant(std::move(id), {corvanel::testing::text_block(std::string(tokens * 4, fill))},
                                        "stop");
  }

  void save_chat(std::string id, std::vector<Json> messages, std::optional<std::string> discipline = std::nullopt) {
    store::session::SessionRecord record = corvanel::testing::session_with(std::move(messages));
    record.id = std::move(id);
    record.title = "Cells";
    if (discipline) record.subject = store::SessionSubject{*discipline, std::nullopt, {}, {}};
    ASSERT_TRUE(registry->chats->save_session(record));
  }
  store::session::SessionRecord load_chat(std::string_view id) { return **registry->chats->load_session(id); }

  std::expected<ExtractionStats, ExtractionError> run_batch(std::string chat_id) {
    return rt.block_on(run_extraction_batch(registry, std::move(chat_id)));
  }

  // Every event sent so far to `rx`, up to a marker sent now.
  std::vector<ExtractionEvent> events_until_now(ExtractionEventReceiver& rx) {
    broadcast_progress(*registry, extraction_event::Finished{"marker", "marker"});
    std::vector<ExtractionEvent> events;
    for (;;) {
      auto got = rt.block_on(rx.receive());
      if (!got) break;
      if (*got == ExtractionEvent(extraction_event::Finished{"marker", "marker"})) break;
      events.push_back(std::move(*got));
    }
    return events;
  }
  static std::vector<std::string> finishes(const std::vector<ExtractionEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (const auto* f = std::get_if<extraction_event::Finished>(&event)) out.push_back(f->status + " " + f->chat_id);
    }
    return out;
  }

  corvanel::testing::TempDir dir;
  base::Runtime rt{4};
  std::mutex mutex;
  store::settings::SettingsView settings;
  std::shared_ptr<corvanel::testing::OneEngineSource> source;
  ExtractionRegistryPtr registry;
  std::vector<SeenPart> parts;
  std::function<boost::asio::awaitable<PartResult>(ExtractionPart&)> on_part;
};

}  // namespace corvanel::agents::extraction::testing
