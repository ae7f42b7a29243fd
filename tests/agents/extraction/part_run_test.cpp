// Whole parts run through the real extractor and auditor conversations (scripted engines), the
// registry's gates and the merge, into a temporary graph folder; whole batches of a chat over
// the OpenAI-compatible wire against an endpoint that holds less than the model is stated with.
#include "agents/extraction/chat_batch.h"
#include "agents/extraction/conversations.h"
#include "agents/extraction/notes_import.h"
#include "agents/extraction/part_run.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "providers/openai/openai_compat_engine.h"
#include "store/graph/files.h"
#include "store/session/transcript_measures.h"
#include "support/session_records.h"
#include "support/files.h"
#include "support/one_engine_source.h"
#include "support/scripted_engine.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"
#include "support/windowed_endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace corvanel::agents::extraction {
namespace {

using engine::EngineEvent;
using engine::EnginePart;
using engine::StopReason;
using engine::ToolCallPart;
using store::graph::Merged;
using corvanel::testing::EngineScript;
using corvanel::testing::ScriptedEngine;
using PartResult = std::expected<Merged, std::string>;
using Texts = std::vector<std::string>;

constexpr const char* kChat = "chat_1";

EngineEvent submit(const std::string& arguments, std::uint64_t input_tokens = 100) {
  engine::EngineReply reply;
  reply.usage = {input_tokens, 20, 0, 0};
  reply.parts = {ToolCallPart{"call_" + std::to_string(input_tokens), "submit", Json::parse(arguments)}};
  return EngineEvent{engine::Done{std::move(reply), StopReason::tool_use}};
}

EngineEvent prose(std::string text) {
  engine::EngineReply reply;
  reply.usage = {50, 10, 0, 0};
  reply.parts = {engine::TextPart{std::move(text)}};
  return EngineEvent{engine::Done{std::move(reply), StopReason::stop}};
}

store::graph::NodeLine node(std::string id, std::string name, std::string chat, std::string discipline) {
  store::graph::NodeLine line;
  line.id = std::move(id);
  line.name = name;
  line.statement = name + " holds.";
  line.provenance = {{std::move(chat), "m0"}};
  line.created_at = "2026-01-01T00:00:00.000Z";
  line.discipline = std::move(discipline);
  return line;
}

// Graph folder lines, one text per line.
Texts lines_of(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return {};
  Texts lines;
  std::string text = corvanel::testing::read_file(file);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class PartRunTest : public ::testing::Test {
 protected:
  PartRunTest() {
    graph = std::make_shared<store::graph::GraphStore>(dir.path());
    auto chats = std::make_shared<store::session::ChatStore>(dir.path());
    auto knowledge = std::make_shared<graphmap::StoreGraphMap>(graph, graphmap::chat_title_lookup(chats));
    registry = extraction_registry(graph, chats, nullptr, [] { return store::settings::default_settings(); },
                                   knowledge, run_extraction_part);
    progress = subscribe_progress(*registry);
  }

  ExtractionPart make_part(std::optional<std::set<std::string>> passages = std::set<std::string>{"m1", "m2"},
                           std::optional<std::string> discipline = "biology") {
    entry = new_run_entry(kChat, "Cells", "2026-01-02T00:00:00.000Z#000000", 1, 1, cancel);
    return ExtractionPart{.source_text = "TEACHER [m1]\nOsmosis moves water.\n\nTEACHER [m2]\nGradients drive it.",
                          .coverage_rows = {{kChat, std::string(64, 'a'), 7, "2026-01-02T00:00:00.000Z", {}}},
                          .registry = registry,
                          .run = entry,
                          .extractor = extractor,
                          .auditor = auditor,
                          .chat_id = kChat,
                          .source_alive = [this] { return alive.load(); },
                          .usage = usage,
                          .cancel = cancel,
                          .passage_ids = std::move(passages),
                          .discipline = std::move(discipline)};
  }

  PartResult run(ExtractionPart part) { return rt.block_on(run_extraction_part(std::move(part))); }

  std::future<PartResult> start(ExtractionPart part) {
    return boost::asio::co_spawn(rt.next_strand(), run_extraction_part(std::move(part)), boost::asio::use_future);
  }

  // Waits (generously: the machine may be loaded) until `done` holds.
  template <class Condition>
  void wait_until(Condition done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done());
  }

  ExtractionPhase phase() {
    std::lock_guard lock(entry->mutex);
    return entry->run.phase;
  }

  // The events sent so far, as "phase N" and "graph-changed" texts.
  Texts events() {
    broadcast_progress(*registry, extraction_event::Finished{"marker", "marker"});
    Texts seen;
    for (;;) {
      auto event = rt.block_on(progress.receive());
      if (!event) break;
      if (auto* p = std::get_if<extraction_event::Progress>(&*event)) {
        seen.push_back("phase " + std::to_string(static_cast<int>(p->phase)));
      } else if (auto* g = std::get_if<extraction_event::GraphChanged>(&*event)) {
        seen.push_back(std::string("graph-changed ") + (g->revision > 0 ? "stamped " : "unstamped ") + g->chat_id);
      } else {
        break;  // the marker
      }
    }
    return seen;
  }

  void seed_graph() {
    ASSERT_TRUE(store::graph::write_node_lines(
        *graph, {node("prop_known", "Osmosis", "chat_old", "biology"), node("prop_mine", "Diffusion", kChat, "biology")}));
  }

  corvanel::testing::TempDir dir;
  base::Runtime rt{4};
  std::shared_ptr<store::graph::GraphStore> graph;
  ExtractionRegistryPtr registry;
  ExtractionEventReceiver progress;
  std::shared_ptr<ScriptedEngine> extractor = std::make_shared<ScriptedEngine>(
      rt.executor(), engine::EngineDescriptor{"anthropic", "extractor-model", "Extractor"});
  std::shared_ptr<ScriptedEngine> auditor = std::make_shared<ScriptedEngine>(
      rt.executor(), engine::EngineDescriptor{"openai", "auditor-model", "Auditor"});
  StageAccumulators usage = new_stage_accumulators();
  base::CancelSignal cancel;
  RunEntryPtr entry;
  std::atomic<bool> alive{true};
};

TEST_F(PartRunTest, APartGoesFromDigestThroughAuditIntoTheGraph) {
  seed_graph();
  // A refused submission first (no passage anchor), then the accepted one.
  extractor->push({submit(R"({"propositions":[{"id":"p1","name":"Water flow","statement":"Water moves."}],"chains":[]})", 101)});
  extractor->push({submit(R"({"propositions":[
      {"id":"p1","name":"Water flow","statement":"Water moves down its potential.","messageId":"m1"},
      {"id":"p2","name":"Osmosis","statement":"Water crosses membranes toward solutes.","aliases":["osmotic flow"],"messageId":"m2"}],
    "chains":[{"premises":["p2"],"conclusion":"p1","relation":"supports","topic":"water movement"},
              {"premises":["prop_mine"],"conclusion":"p2"}]})",
                          102)});
  auditor->push({submit(R"({"links":[{"id":"p2","linkTo":"prop_known"}]})", 103)});

  auto merged = run(make_part());
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->new_propositions, 1u);
  EXPECT_EQ(merged->linked_propositions, 1u);
  EXPECT_EQ(merged->chains_appended, 2u);
  EXPECT_EQ(merged->chains_dropped, 0u);

  // The extractor saw the digest of this chat's own node ahead of the source.
  const auto extracting = extractor->requests();
  ASSERT_EQ(extracting.size(), 2u);
  const std::string opening = std::get<engine::TextPart>(extracting[0].messages[0].parts[0]).text;
  EXPECT_TRUE(opening.starts_with("The graph so far for this source")) << opening;
  EXPECT_NE(opening.find("prop_mine \xE2\x80\x94 Diffusion: Diffusion holds."), std::string::npos) << opening;
  EXPECT_TRUE(opening.ends_with("\n\nTEACHER [m1]\nOsmosis moves water.\n\nTEACHER [m2]\nGradients drive it."));
  EXPECT_EQ(opening.find("prop_known"), std::string::npos);
  // The auditor was told the graph's size and the subject, and the graph tools.
  const auto auditing = auditor->requests();
  ASSERT_EQ(auditing.size(), 1u);
  EXPECT_TRUE(std::get<engine::TextPart>(auditing[0].messages[0].parts[0])
                  .text.starts_with("The graph currently holds 2 nodes.\n\nSubmitted propositions (subject: Biology):\n\np1"));
  EXPECT_EQ(auditing[0].tools.size(), 4u);

  // The graph files: node lines (p2 under the known node's id), chains, then the coverage row.
  const Texts nodes = lines_of(graph->file(store::graph::kNodesFile));
  ASSERT_EQ(nodes.size(), 4u);
  const Json p1 = Json::parse(nodes[2]);
  const Json p2 = Json::parse(nodes[3]);
  EXPECT_TRUE(p1["id"].get<std::string>().starts_with("prop_"));
  EXPECT_EQ(p1["provenance"], Json::parse(R"([{"chatId":"chat_1","messageId":"m1"}])"));
  EXPECT_EQ(p1["discipline"], "biology");
  EXPECT_EQ(p2["id"], "prop_known");
  EXPECT_EQ(p2["aliases"], Json::parse(R"(["osmotic flow"])"));
  const Texts chains = lines_of(graph->file(store::graph::kChainsFile));
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(Json::parse(chains[0])["premises"], Json::array({"prop_known"}));
  EXPECT_EQ(Json::parse(chains[0])["conclusion"], p1["id"]);
  EXPECT_EQ(Json::parse(chains[0])["topic"], "Water movement");
  EXPECT_EQ(Json::parse(chains[1])["premises"], Json::array({"prop_mine"}));
  EXPECT_EQ(lines_of(graph->file(store::graph::kCoverageFile)),
            (Texts{R"({"chatId":"chat_1","fp":")" + std::string(64, 'a') +
                   R"(","tokens":7,"foldedAt":"2026-01-02T00:00:00.000Z"})"}));

  // Usage per stage, in call order, with each stage's model; published on the entry.
  EXPECT_EQ(usage.extractor.model, "anthropic:extractor-model");
  ASSERT_EQ(usage.extractor.steps.size(), 2u);
  EXPECT_EQ(usage.extractor.steps[1].input_tokens, 102u);
  EXPECT_EQ(usage.auditor.model, "openai:auditor-model");
  ASSERT_EQ(usage.auditor.steps.size(), 1u);
  EXPECT_EQ(usage.auditor.steps[0].input_tokens, 103u);
  {
    std::lock_guard lock(entry->mutex);
    EXPECT_EQ(entry->run.usage["auditor"]["steps"][0]["inputTokens"], 103);
    EXPECT_EQ(entry->run.phase, ExtractionPhase::merging);
  }
  EXPECT_EQ(events(), (Texts{"phase 0", "phase 1", "phase 2", "phase 3", "phase 4", "graph-changed stamped chat_1"}));
  EXPECT_EQ(registry->extract_permits.available(), kExtractPermits);
}

TEST_F(PartRunTest, ANotesPartWithoutPropositionsSkipsTheAuditButStillMerges) {
  // An empty graph, no passages, no discipline: only the chain's endpoints matter, and a chain
  // needs propositions, so the submission is empty; the coverage rows of the part still land.
  extractor->push({prose("Nothing here.")});
  extractor->push({submit(R"({"propositions":[],"chains":[]})")});
  auto merged = run(make_part(std::nullopt, std::nullopt));
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->new_propositions + merged->linked_propositions + merged->chains_appended, 0u);
  EXPECT_TRUE(auditor->requests().empty());
  EXPECT_TRUE(usage.auditor.steps.empty());
  EXPECT_EQ(usage.extractor.steps.size(), 2u);
  EXPECT_EQ(std::get<engine::TextPart>(extractor->requests()[0].messages[0].parts[0]).text,
            "TEACHER [m1]\nOsmosis moves water.\n\nTEACHER [m2]\nGradients drive it.");
  EXPECT_EQ(extractor->requests()[0].system, extraction_system_prompt(std::nullopt));
  EXPECT_EQ(lines_of(graph->file(store::graph::kCoverageFile)).size(), 1u);
  EXPECT_EQ(lines_of(graph->file(store::graph::kNodesFile)).size(), 0u);
}

TEST_F(PartRunTest, FailuresLeaveTheGraphAsItWas) {
  seed_graph();
  const std::string nodes_before = corvanel::testing::read_file(graph->file(store::graph::kNodesFile));
  const std::string kValid =
      R"({"propositions":[{"id":"p1","name":"Water flow","statement":"Water moves.","messageId":"m1"}],"chains":[]})";

  // The extractor fails: its usage is kept and published, the auditor is never asked.
  extractor->push({EngineEvent{engine::Failed{{std::nullopt, {9, 0, 0, 0}, {}, std::nullopt},
                                              engine::EngineError{"overloaded", engine::EngineErrorKind::overloaded}}}});
  EXPECT_EQ(run(make_part()), std::unexpected(std::string("overloaded")));
  EXPECT_EQ(usage.extractor.steps.size(), 1u);
  EXPECT_TRUE(auditor->requests().empty());
  {
    std::lock_guard lock(entry->mutex);
    EXPECT_EQ(entry->run.usage["extractor"]["steps"][0]["inputTokens"], 9);
  }
  EXPECT_EQ(registry->extract_permits.available(), kExtractPermits);

  // The auditor never submits: its budget text, and its sixteen calls recorded.
  extractor->push({submit(kValid)});
  for (int i = 0; i < 16; ++i) auditor->push({prose("Hmm.")});
  EXPECT_EQ(run(make_part()), std::unexpected(std::string(kAuditorBudgetSpent)));
  EXPECT_EQ(usage.auditor.steps.size(), 16u);

  // The chat was deleted while the part ran.
  alive = false;
  extractor->push({submit(kValid)});
  auditor->push({submit(R"({"links":[]})")});
  EXPECT_EQ(run(make_part()), std::unexpected(std::string("the chat vanished mid-run; nothing merged")));

  EXPECT_EQ(corvanel::testing::read_file(graph->file(store::graph::kNodesFile)), nodes_before);
  EXPECT_TRUE(lines_of(graph->file(store::graph::kCoverageFile)).empty());
  EXPECT_TRUE(lines_of(graph->file(store::graph::kChainsFile)).empty());
  for (const auto& text : events()) EXPECT_FALSE(text.starts_with("graph-changed")) << text;

  // A graph written by a newer build: the digest's read refuses it before any model call.
  corvanel::testing::write_file(graph->file(store::graph::kFormatFile), R"({"version": 2})");
  const std::size_t calls = extractor->requests().size();
  auto refused = run(make_part());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("graph format 2"), std::string::npos) << refused.error();
  EXPECT_EQ(extractor->requests().size(), calls);
}

TEST_F(PartRunTest, CancelledWhileQueuedNoModelIsCalled) {
  std::vector<base::Semaphore::Permit> held;
  for (std::size_t i = 0; i < kExtractPermits; ++i) held.push_back(*rt.block_on(registry->extract_permits.acquire()));
  auto running = start(make_part());
  wait_until([&] { return phase() == ExtractionPhase::queued && registry->extract_permits.available() == 0; });
  cancel.cancel();
  EXPECT_EQ(running.get(), std::unexpected(std::string("aborted")));
  EXPECT_TRUE(extractor->requests().empty());
  held.clear();
  EXPECT_EQ(registry->extract_permits.available(), kExtractPermits);
}

TEST_F(PartRunTest, CancelledWhileWaitingForTheGraphLockKeepsTheExtractorUsage) {
  extractor->push({submit(R"({"propositions":[{"id":"p1","name":"n","statement":"s","messageId":"m1"}],"chains":[]})")});
  auto lock = rt.block_on(registry->graph_lock.lock());
  auto running = start(make_part());
  wait_until([&] { return phase() == ExtractionPhase::waiting; });
  // The permit went back before the wait for the lock.
  EXPECT_EQ(registry->extract_permits.available(), kExtractPermits);
  cancel.cancel();
  EXPECT_EQ(running.get(), std::unexpected(std::string("aborted")));
  EXPECT_EQ(usage.extractor.steps.size(), 1u);
  EXPECT_TRUE(auditor->requests().empty());
  EXPECT_TRUE(lines_of(graph->file(store::graph::kNodesFile)).empty());
  lock.release();
  EXPECT_TRUE(rt.block_on(registry->graph_lock.lock(base::CancelSignal{})).has_value());
}

TEST_F(PartRunTest, CancelledDuringTheAuditNothingIsMerged) {
  extractor->push({submit(R"({"propositions":[{"id":"p1","name":"n","statement":"s","messageId":"m1"}],"chains":[]})")});
  auditor->push({prose("Looking.")});
  auditor->push(EngineScript{{}, true});  // holds its stream open until the request is cancelled
  auto running = start(make_part());
  wait_until([&] { return auditor->requests().size() == 2; });
  cancel.cancel();
  EXPECT_EQ(running.get(), std::unexpected(std::string("aborted")));
  // The finished call's usage is kept; the aborted one's is not.
  EXPECT_EQ(usage.auditor.steps.size(), 1u);
  {
    std::lock_guard lock(entry->mutex);
    EXPECT_EQ(entry->run.usage["auditor"]["steps"].size(), 1u);
  }
  EXPECT_TRUE(lines_of(graph->file(store::graph::kNodesFile)).empty());
  EXPECT_TRUE(lines_of(graph->file(store::graph::kCoverageFile)).empty());
  EXPECT_TRUE(rt.block_on(registry->graph_lock.lock(base::CancelSignal{})).has_value());
}

TEST_F(PartRunTest, AtMostThreePartsExtractAtOnce) {
  // Four parts of different sources whose extractor calls stay open until their part is cancelled.
  struct Running {
    base::CancelSignal cancel;
    StageAccumulators usage = new_stage_accumulators();
    RunEntryPtr entry;
    std::future<PartResult> result;
  };
  std::vector<std::unique_ptr<Running>> parts;
  for (int i = 0; i < 4; ++i) {
    auto running = std::make_unique<Running>();
    running->entry = new_run_entry("src_" + std::to_string(i), "notes.md", "b#00000" + std::to_string(i), 1, 1,
                                   running->cancel);
    extractor->push(EngineScript{{}, true});
    ExtractionPart part{.source_text = "FILE notes.md (part 1/1)\n\ntext",
                        .coverage_rows = {},
                        .registry = registry,
                        .run = running->entry,
                        .extractor = extractor,
                        .auditor = auditor,
                        .chat_id = running->entry->run.chat_id,
                        .source_alive = [] { return true; },
                        .usage = running->usage,
                        .cancel = running->cancel,
                        .passage_ids = std::nullopt,
                        .discipline = std::nullopt};
    running->result = start(std::move(part));
    parts.push_back(std::move(running));
    if (i < 3) wait_until([&] { return extractor->requests().size() == std::size_t(i + 1); });
  }
  auto phase_of = [](const Running& running) {
    std::lock_guard lock(running.entry->mutex);
    return running.entry->run.phase;
  };
  wait_until([&] { return phase_of(*parts[3]) == ExtractionPhase::queued; });
  EXPECT_EQ(extractor->requests().size(), 3u);
  EXPECT_EQ(registry->extract_permits.available(), 0u);

  // The first part gives its permit back as it ends; the fourth takes it.
  parts[0]->cancel.cancel();
  EXPECT_EQ(parts[0]->result.get(), std::unexpected(std::string("aborted")));
  wait_until([&] { return extractor->requests().size() == 4; });
  EXPECT_EQ(phase_of(*parts[3]), ExtractionPhase::extracting);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    parts[i]->cancel.cancel();
    EXPECT_EQ(parts[i]->result.get(), std::unexpected(std::string("aborted")));
  }
  EXPECT_EQ(registry->extract_permits.available(), kExtractPermits);
}

using corvanel::testing::WindowedEndpoint;

constexpr std::uint64_t kWindowServed = 8'192;
constexpr std::uint64_t kWindowStated = 2'000'000;
constexpr const char* kWindowChat = "chat_window";

// Whole batches of a chat through the real extractor and auditor, over the OpenAI-compatible
// wire, against an endpoint that holds 8,192 tokens while the model is stated at 2,000,000,
// counting the prompt more densely than the estimate and max_tokens with it, as vLLM does.
//
// The extractor's answer cites the first passage of its part; the auditor creates everything.
std::string windowed_answer(const Json& body) {
  corvanel::testing::ScriptedTurn turn;
  turn.stop = "tool_use";
  turn.input_tokens = 100;
  turn.output_tokens = 20;
  const bool extractor = body.at("tools").size() == 1;
  std::string arguments = R"({"links":[]})";
  if (extractor) {
    std::string id;
    for (const Json& message : body.at("messages")) {
      if (message.value("role", "") != "user" || !message.at("content").is_string()) continue;
      const std::string& text = message.at("content").get_ref<const std::string&>();
      const auto at = text.find("TEACHER [");
      if (at != std::string::npos) id = text.substr(at + 9, text.find(']', at) - at - 9);
    }
    arguments = R"({"propositions":[{"id":"p1","name":"Osmosis","statement":"Water crosses membranes.","messageId":")" +
                id + R"("}],"chains":[]})";
  }
  turn.tool_calls = {{"call_1", "submit", {arguments}}};
  return corvanel::testing::chat_completions_stream(turn);
}

std::size_t refusals_from(const std::vector<WindowedEndpoint::Seen>& seen, std::size_t from) {
  std::size_t refused = 0;
  for (std::size_t i = from; i < seen.size(); ++i) refused += seen[i].refused ? 1 : 0;
  return refused;
}

struct WindowCase {
  const char* name;
  double bytes_per_token;
  bool window_known;     // the chat already holds a refusal of its turn that named the window
  std::size_t refused;   // of the first batch's requests
};

class ExtractionWindowTest : public ::testing::TestWithParam<WindowCase> {
 protected:
  ExtractionWindowTest() : endpoint(kWindowServed, GetParam().bytes_per_token, windowed_answer) {
    engine::ModelSpec spec;
    spec.id = "m";
    spec.label = "m";
    spec.context_window = kWindowStated;
    spec.max_output_tokens = 4'096;
    model = *providers::openai::build_openai_compat_engine(rt.executor(), {endpoint.base_url(), std::nullopt}, spec);
    auto settings = store::settings::default_settings();
    settings.cheap_slot = Json{{"model", {{"provider", "openai-compat"}, {"id", "m"}}}};
    settings.extraction_chunk_tokens = 4'096;
    graph = std::make_shared<store::graph::GraphStore>(dir.path());
    chats = std::make_shared<store::session::ChatStore>(dir.path());
    auto knowledge = std::make_shared<graphmap::StoreGraphMap>(graph, graphmap::chat_title_lookup(chats));
    registry = extraction_registry(graph, chats, std::make_shared<corvanel::testing::OneEngineSource>(model),
                                   [settings] { return settings; }, knowledge, run_extraction_part);
  }

  // Teacher messages of some 1,500 estimated tokens each, distinct so each is a passage.
  void save_chat(std::size_t teachers, bool window_known) {
    std::vector<Json> messages;
    for (std::size_t i = 0; i < teachers; ++i) {
      messages.push_back(corvanel::testing::user("u" + std::to_string(i), "Tell me more."));
      std::string prose;
      while (prose.size() < 6'000) prose += "Osmosis moves water across a membrane toward solutes " + std::to_string(i) + ". ";
      messages.push_back(corvanel::testing::assistant("t" + std::to_string(i), {corvanel::testing::text_block(prose)}, "stop"));
    }
    store::session::SessionRecord record = corvanel::testing::session_with(std::move(messages));
    record.id = kWindowChat;
    record.title = "Cells";
    if (window_known) record.messages.emplace_back(store::session::answered_refusal_marker(named_refusal()));
    ASSERT_TRUE(chats->save_session(record));
  }

  store::session::AssistantMessage named_refusal() const {
    const engine::EngineDescriptor descriptor = model->describe();
    return corvanel::testing::context_refused_reply(descriptor.provider, descriptor.model, kWindowServed, 10'510,
                                                    kWindowStated, descriptor.endpoint);
  }

  // The windows the chat's stored refusals name for the model, as planning reads them.
  std::optional<std::uint64_t> named_window() const {
    auto record = **chats->load_session(kWindowChat);
    const engine::EngineDescriptor descriptor = model->describe();
    return store::session::named_context_window(record,
                                                {descriptor.provider, descriptor.model, descriptor.endpoint, kWindowStated});
  }

  corvanel::testing::TempDir dir;
  base::Runtime rt{4};
  WindowedEndpoint endpoint;
  engine::EnginePtr model;
  std::shared_ptr<store::graph::GraphStore> graph;
  std::shared_ptr<store::session::ChatStore> chats;
  ExtractionRegistryPtr registry;
};

TEST_P(ExtractionWindowTest, EveryPartIsAnsweredOnceTheWindowIsKnownAndTheChatKeepsIt) {
  save_chat(6, GetParam().window_known);
  auto stats = rt.block_on(run_extraction_batch(registry, kWindowChat));
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->parts, 0u);
  EXPECT_EQ(stats->parts_failed, 0u);
  EXPECT_EQ(stats->parts_done, stats->parts);

  // Unknown, the window is met once; known (or learned), only the estimate's error on the first
  // request of the batch may pass it, until the count of that refusal is learned.
  const auto seen = endpoint.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(refusals_from(seen, 0), GetParam().refused) << seen.size() << " requests";
  // The chat's turns plan in the window the batch learned.
  EXPECT_EQ(named_window(), kWindowServed);

  // A second batch of the same chat, its window known: no request passes it.
  {
    auto record = **chats->load_session(kWindowChat);
    std::string prose;
    while (prose.size() < 6'000) prose += "Diffusion spreads solutes down their gradient. ";
    Json added = corvanel::testing::assistant("t_more", {corvanel::testing::text_block(prose)}, "stop");
    auto more = corvanel::testing::session_with({corvanel::testing::user("u_more", "And diffusion?"), added});
    for (auto& message : more.messages) record.messages.push_back(message);
    ASSERT_TRUE(chats->save_session(record));
  }
  const std::size_t before = endpoint.seen().size();
  auto again = rt.block_on(run_extraction_batch(registry, kWindowChat));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->parts_failed, 0u);
  EXPECT_EQ(again->parts_done, again->parts);
  const auto later = endpoint.seen();
  ASSERT_GT(later.size(), before);
  EXPECT_LE(refusals_from(later, before), GetParam().bytes_per_token < 4.0 ? 1u : 0u);
}

// A notes file imported through the real extractor and auditor against the same endpoint: the
// import belongs to no chat, yet its first refused call teaches it the window, which it resends
// in, and the file's facts are appended; a second import of it is answered the same way.
TEST_P(ExtractionWindowTest, ANotesImportIsFittedToTheWindowItsRefusalNamed) {
  if (GetParam().window_known) GTEST_SKIP() << "a notes import has no chat whose record could know the window";
  std::string notes;
  while (notes.size() < 16'000) notes += "Osmosis moves water across a membrane toward the higher solute count.\n";
  base::Semaphore gate{1};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("import " + std::to_string(round + 1));
    const std::size_t before = endpoint.seen().size();
    NotesImportOutcome outcome = rt.block_on(run_notes_import(registry, gate, "notes/osmosis.md", notes));
    ASSERT_TRUE(std::holds_alternative<notes_import::Completed>(outcome))
        << import_result_to_json(0, "notes/osmosis.md", outcome).dump();
    const ExtractionStats& stats = std::get<notes_import::Completed>(outcome).stats;
    EXPECT_EQ(stats.parts_failed, 0u);
    EXPECT_EQ(stats.parts_done, stats.parts);
    if (round == 0) EXPECT_GT(stats.nodes_appended, 0u);
    // One refusal at most: the import's first call, sized for the stated window.
    EXPECT_LE(refusals_from(endpoint.seen(), before), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, ExtractionWindowTest,
                         ::testing::Values(WindowCase{"DenserByAThird", 3.0, false, 1},
                                           WindowCase{"DenserAsLlamaServer", 3.8, false, 1},
                                           WindowCase{"AtTheEstimatesScale", 4.0, false, 1},
                                           WindowCase{"KnownBeforeTheBatch", 3.0, true, 1},
                                           WindowCase{"KnownAtTheEstimatesScale", 4.0, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanel::agents::extraction
