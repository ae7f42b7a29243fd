#include "agents/extraction/batch_fixture.h"

#include "agents/extraction/inputs.h"
#include "base/json_record.h"
#include "store/graph/files.h"

namespace corvanel::agents::extraction::testing {
namespace {

using store::graph::ChainLine;
using store::graph::ChainRelation;
using store::graph::NodeLine;

TEST(NotesStretches, FollowTheLineRules) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t budget;
    std::vector<std::string> stretches;
  };
  const Case cases[] = {
      {"carriage returns before line feeds go", "a\r\nb", 100, {"a\nb"}},
      {"budget 1: every line with text alone", "ab\ncd\n\nef\n", 1, {"ab", "cd", "ef"}},
      {"a 5-byte line weighs 2", "abcde\nabcde\nx", 4, {"abcde\nabcde", "x"}},
      {"a 4-byte line weighs 1", "abcd\nabcd\nabcd", 2, {"abcd\nabcd", "abcd"}},
      {"empty text", "", 10, {}},
      {"only line breaks", "\n\n\r\n", 10, {}},
      {"blank lines inside a stretch stay", "a\n\nb", 10, {"a\n\nb"}},
      {"blank lines that open a stretch go", "\n\na\nb", 10, {"a\nb"}},
      {"a blank run that reaches the budget emits nothing", "\n\n\na", 2, {"a"}},
      {"a line over the budget stands alone", "x\n" + std::string(40, 'y') + "\nz", 3,
       {"x", std::string(40, 'y'), "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_notes_text(c.text, c.budget), c.stretches);
  }
}

TEST(ImportSourceId, IsTheHashOfThePathAsWritten) {
  EXPECT_EQ(import_source_id("notes/a.md"), "src_b33a8099b0121956");
  EXPECT_EQ(import_source_id("notes/a.md"), import_source_id("notes/a.md"));
  EXPECT_EQ(import_source_id("Notes/a.md"), "src_4764013adda2ade4");
  EXPECT_EQ(import_label("C:\\notes\\week 1.md"), "week 1.md");
  EXPECT_EQ(import_label("notes/a.md"), "a.md");
  EXPECT_EQ(import_label("notes/"), "notes/");
}

TEST(ChunkPassages, RenderEachMessageUnderItsId) {
  const std::vector<store::session::CoverageUnit> units = {
      {"m1", {"x", "y"}, "", 1},
      {"m2", {"z"}, "", 1},
      {"m3", {}, "", 0},
  };
  EXPECT_EQ(render_chunk_passages(units), "TEACHER [m1]\nx\ny\n\nTEACHER [m2]\nz\n\nTEACHER [m3]\n");
}

TEST_F(BatchTest, EngineResolutionNamesEveryMissingSlotOnce) {
  settings.cheap_slot.reset();
  settings.strong_slot.reset();
  settings.student_fallback = false;
  auto both = resolve_extraction_engines(*registry);
  ASSERT_FALSE(both);
  EXPECT_EQ(refusal::refusal_message(std::get<refusal::Refusal>(both.error()))["missing"], Json::array({"cheap"}));

  // The extractor has its own model; the auditor has none: refused, and nothing is opened.
  settings.agent_models = Json{{"extractor", {{"model", {{"provider", "p"}, {"id", "own"}}}}}};
  auto auditor_missing = resolve_extraction_engines(*registry);
  ASSERT_FALSE(auditor_missing);
  EXPECT_EQ(roles::role_model_failure_code(auditor_missing.error()), "models_not_configured");
  EXPECT_EQ(source->opens.load(), 0);

  settings.agent_models["auditor"] = settings.agent_models["extractor"];
  auto engines = resolve_extraction_engines(*registry);
  ASSERT_TRUE(engines);
  EXPECT_TRUE(engines->extractor && engines->auditor);
  EXPECT_EQ(source->opens.load(), 2);
}

NodeLine node(std::string id, std::string name, std::string statement, std::vector<std::string> chats) {
  NodeLine line{.id = std::move(id), .name = std::move(name), .statement = std::move(statement)};
  for (auto& chat : chats) line.provenance.push_back({.chat_id = chat});
  return line;
}

ChainLine chain(std::string id, std::vector<std::string> premises, std::string conclusion, std::string chat,
                ChainRelation relation = ChainRelation::entails) {
  ChainLine line{.id = std::move(id), .premises = std::move(premises), .conclusion = std::move(conclusion)};
  line.provenance.push_back({.chat_id = std::move(chat)});
  line.relation = relation;
  return line;
}

TEST_F(BatchTest, TheDigestListsTheSourcesNodesAndChainsInFileOrder) {
  const auto& graph = *registry->graph;
  auto none = graph_digest_for_source(graph, "c1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->text);

  // Chains alone make no digest.
  ASSERT_TRUE(store::graph::write_chain_lines(graph, {chain("arg_1", {"prop_b", "prop_a"}, "prop_c", "c1")}));
  EXPECT_FALSE(graph_digest_for_source(graph, "c1")->text);

  ASSERT_TRUE(store::graph::write_node_lines(
      graph, {node("prop_z", "Zeta", "Last by id, first in the file.", {"c1", "c1"}),
              node("prop_o", "Other", "From another chat.", {"c2"}),
              node("prop_a", "Alpha", "Second.", {"c2", "c1"})}));
  auto nodes_only = graph_digest_for_source(graph, "c2");
  ASSERT_TRUE(nodes_only);
  EXPECT_EQ(*nodes_only->text,
            "The graph so far for this source (build on it; reference these ids verbatim; do not restate them):\n"
            "\nprop_o \u2014 Other: From another chat.\nprop_a \u2014 Alpha: Second.");

  ASSERT_TRUE(store::graph::write_chain_lines(
      graph, {chain("arg_2", {"prop_a", "prop_z"}, "prop_c", "c1", ChainRelation::supports),
              chain("arg_3", {"prop_z"}, "prop_a", "c1", ChainRelation::responds_to),
              chain("arg_4", {"prop_z"}, "prop_o", "c2")}));
  auto digest = graph_digest_for_source(graph, "c1");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest->text,
            "The graph so far for this source (build on it; reference these ids verbatim; do not restate them):\n"
            "\nprop_z \u2014 Zeta: Last by id, first in the file.\nprop_a \u2014 Alpha: Second."
            "\n\nChains already asserted by this source:"
            "\nprop_b + prop_a -> prop_c\nprop_a + prop_z -[supports]-> prop_c\nprop_z -[respondsTo]-> prop_a");
  EXPECT_EQ(digest->node_ids, (std::set<std::string>{"prop_a", "prop_z"}));
}

// A part's listed usage keeps a stage's latest steps and folds the earlier ones into its first,
// their counts summed; the batch's record keeps every step.
TEST_F(BatchTest, AListedUsageFoldsEarlierStepsAndKeepsTheTotals) {
  StageAccumulators usage = new_stage_accumulators();
  usage.extractor.model = "p:m";
  for (std::uint64_t i = 1; i <= 20; ++i) {
    store::session::CallUsage step;
    step.input_tokens = i;
    step.output_tokens = 2 * i;
    if (i % 2 == 0) step.cache_read_tokens = 1;
    usage.extractor.steps.push_back(step);
  }
  usage.auditor.steps.push_back(store::session::CallUsage{.input_tokens = 5});
  const base::CancelSignal cancel;
  auto entry = new_run_entry("c1", "t", "b#000001", 1, 1, cancel);
  set_run_usage(*entry, usage);
  const Json listed = entry->run.usage;
  const Json& steps = listed["extractor"]["steps"];
  ASSERT_EQ(steps.size(), 8u) << listed.dump();
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;
  for (const Json& step : steps) {
    input += step.value("inputTokens", std::uint64_t{0});
    output += step.value("outputTokens", std::uint64_t{0});
    cached += step.value("cacheReadTokens", std::uint64_t{0});
  }
  EXPECT_EQ(input, 210u);
  EXPECT_EQ(output, 420u);
  EXPECT_EQ(cached, 10u);
  EXPECT_EQ(steps.back()["inputTokens"], 20);  // the latest as they were
  EXPECT_EQ(listed["extractor"]["model"], "p:m");
  EXPECT_EQ(listed["auditor"]["steps"], Json::parse(R"([{"inputTokens":5}])"));
  EXPECT_EQ(stages_snapshot(usage).extractor->steps.size(), 20u);
}

TEST_F(BatchTest, RunUsageIsAppendedOncePerBatch) {
  save_chat("c1", {teacher("m1", 1)});
  StageAccumulators usage = new_stage_accumulators();
  const ExtractionStats none{1, 0, 1, 0, 0, 0, 0};
  append_run_usage(*registry, "c1", "b#000001", 0, none, usage);
  append_run_usage(*registry, "c1", "b#000001", 0, none, usage);
  const auto record = load_chat("c1");
  ASSERT_EQ(record.extractions.size(), 1u);
  EXPECT_FALSE(record.extractions[0].stats);
  EXPECT_EQ(base::to_json_value(*record.extractions[0].stages).dump(), R"({"extractor":{"steps":[]},"auditor":{"steps":[]}})");

  // A chat deleted meanwhile is skipped.
  append_run_usage(*registry, "gone", "b#000002", 0, none, usage);
  EXPECT_FALSE(*registry->chats->load_session("gone"));

  // A clock set back gives a duration of 0.
  auto back = build_run_usage("b#3", 5000, 4000, "now", none, usage);
  EXPECT_EQ(back.duration_ms, 0u);
  EXPECT_EQ(build_run_usage("b#3", 4000, 5000, "now", none, usage).duration_ms, 1000u);
}

}  // namespace
}  // namespace corvanel::agents::extraction::testing
