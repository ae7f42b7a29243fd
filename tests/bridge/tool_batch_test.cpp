/*
 * Follows tool calls through a ToolBatch, where intents announced by the model are paired with
 * calls that arrive separately. The tests push intents into the batch directly, admit calls before
 * or after sealing it, and read the status: no value while calls are missing, tool_use when all
 * are paired, an error on a mismatch. The remaining tests cover the JSON comparison, the tool list
 * and the conversion of tool results.
 */
#include "bridge/tool_batch.h"
#include "bridge/tool_server.h"

#include <gtest/gtest.h>

namespace corvanel::bridge {
namespace {

ToolBatch batch_of(std::vector<std::string> declared) {
  std::vector<engine::ToolDefinition> tools;
  for (auto& name : declared) tools.push_back({name, "", Json::object()});
  return new_tool_batch(tools);
}

TEST(ToolBatch, AdmitsCallsOnlyWithAFreshIdForADeclaredTool) {
  ToolBatch batch = batch_of({"read"});
  EXPECT_EQ(admit_tool_call(batch, std::nullopt, "read", {}).error().kind, ToolBatchErrorKind::missing_tool_use_id);
  EXPECT_EQ(admit_tool_call(batch, "", "read", {}).error().kind, ToolBatchErrorKind::missing_tool_use_id);
  EXPECT_TRUE(admit_tool_call(batch, "a", "read", Json::object()));
  EXPECT_EQ(admit_tool_call(batch, "a", "read", {}).error().kind, ToolBatchErrorKind::reused_tool_use_id);
  EXPECT_EQ(admit_tool_call(batch, "b", "rm", {}).error().text(), "undeclared tool: rm");
  // The refused call for "rm" has already used up the id "b", so a retry under a declared tool
  // fails too.
  EXPECT_EQ(admit_tool_call(batch, "b", "read", {}).error().kind, ToolBatchErrorKind::reused_tool_use_id);
  reset_tool_batch(batch);  // ids stay seen across steps of a session
  EXPECT_EQ(admit_tool_call(batch, "a", "read", {}).error().kind, ToolBatchErrorKind::reused_tool_use_id);
}

TEST(ToolBatch, PairsCallsWithIntentsInEitherOrderAndEndsInArrivalOrder) {
  ToolBatch batch = batch_of({"read", "ls"});
  batch.intents.push_back({"A", "read", Json{{"path", "x"}, {"n", 1}}});
  batch.intents.push_back({"B", "ls", Json::object()});
  ASSERT_TRUE(admit_tool_call(batch, "B", "ls", Json::object()));  // before the seal: waits
  // The dereference reaches into a successful status; the nullopt inside means still waiting, not
  // failed.
  EXPECT_EQ(*tool_batch_status(batch), std::nullopt);
  ASSERT_TRUE(seal_tool_batch(batch));
  EXPECT_EQ(*tool_batch_status(batch), std::nullopt);  // A still missing
  ASSERT_TRUE(admit_tool_call(batch, "A", "read", Json{{"n", 1}, {"path", "x"}}));  // key order does not matter
  EXPECT_EQ(*tool_batch_status(batch), engine::StopReason::tool_use);
  const auto parts = finish_tool_step({engine::TextPart{"t"}}, batch, engine::StopReason::tool_use);
  ASSERT_EQ(parts.size(), 3u);
  // B comes first because its call arrived first, although A's intent was listed first.
  EXPECT_EQ(std::get<engine::ToolCallPart>(parts[1]).id, "B");
  EXPECT_EQ(std::get<engine::ToolCallPart>(parts[2]).id, "A");
  // With a stop reason other than tool_use, the paired calls are left out of the parts.
  EXPECT_EQ(finish_tool_step({}, batch, engine::StopReason::stop).size(), 0u);
}

TEST(ToolBatch, RefusesMismatchesAndBrokenBatches) {
  ToolBatch batch = batch_of({"read"});
  batch.intents.push_back({"A", "read", Json{{"n", 1}}});
  ASSERT_TRUE(seal_tool_batch(batch));
  // Admission succeeds despite the differing arguments, 1 against 1.0; the mismatch surfaces in
  // the status.
  ASSERT_TRUE(admit_tool_call(batch, "A", "read", Json{{"n", 1.0}}));
  EXPECT_EQ(tool_batch_status(batch).error().kind, ToolBatchErrorKind::intent_mismatch);

  ToolBatch empty = batch_of({"read"});
  // A batch without intents cannot be sealed, nor can one with the same id twice.
  EXPECT_EQ(seal_tool_batch(empty).error().kind, ToolBatchErrorKind::invalid_batch);
  ToolBatch twice = batch_of({"read"});
  twice.intents = {{"A", "read", {}}, {"A", "read", {}}};
  EXPECT_EQ(seal_tool_batch(twice).error().kind, ToolBatchErrorKind::invalid_batch);
}

TEST(ToolBatch, CancellationsRemoveIntentsButNotPairedCalls) {
  ToolBatch batch = batch_of({"read"});
  batch.intents = {{"A", "read", Json::object()}, {"B", "read", Json::object()}};
  ASSERT_TRUE(admit_tool_call(batch, "A", "read", Json::object()));
  ASSERT_TRUE(seal_tool_batch(batch));
  EXPECT_EQ(*tool_batch_status(batch), std::nullopt);
  cancel_tool_call(batch, "B");  // the one still missing: the rest is complete
  EXPECT_EQ(*tool_batch_status(batch), engine::StopReason::tool_use);
  cancel_tool_call(batch, "A");  // paired: stays
  EXPECT_EQ(batch.matched.size(), 1u);
  // A cancelled id is still known to the batch after its intent is gone, while "Z" never belonged
  // to it.
  EXPECT_TRUE(check_refused_tool_call(batch, "B"));
  EXPECT_FALSE(check_refused_tool_call(batch, "Z"));

  ToolBatch only = batch_of({"read"});
  only.intents = {{"A", "read", Json::object()}};
  cancel_tool_call(only, "A");  // before the seal: the seal drops its intent
  ASSERT_TRUE(seal_tool_batch(only));
  EXPECT_TRUE(only.intents.empty());
  // Sealing succeeds although the cancellation leaves no intents, but an emptied batch does not
  // count as complete.
  EXPECT_FALSE(tool_batch_complete(only));
}

TEST(ToolJsonEqual, TellsIntegersFromFractions) {
  EXPECT_TRUE(tool_json_equal(Json::parse(R"({"a":[1,{"b":2}],"c":"x"})"), Json::parse(R"({"c":"x","a":[1,{"b":2}]})")));
  EXPECT_FALSE(tool_json_equal(Json::parse("1"), Json::parse("1.0")));
  // Signedness does not matter: a parsed 1 equals one built from a signed integer. Only the
  // integer and fraction forms differ.
  EXPECT_TRUE(tool_json_equal(Json::parse("1"), Json(std::int64_t{1})));
  EXPECT_FALSE(tool_json_equal(Json::parse("[1,2]"), Json::parse("[2,1]")));
}

TEST(BridgeToolList, MarksEveryToolReadOnlyAndRefusesASchemaThatIsNoObject) {
  // The hint is set to true even for a tool named write_note.
  auto list = build_bridge_tool_list({{"write_note", "Writes.", Json{{"type", "object"}}}});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)->dump(),
            R"([{"name":"write_note","description":"Writes.","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}}])");
  EXPECT_EQ((*build_bridge_tool_list({}))->dump(), "[]");
  EXPECT_EQ(build_bridge_tool_list({{"t", "", Json(true)}}).error(), "tool t input_schema must be a JSON object, got true");
}

TEST(BridgeToolContent, KeepsFitImagesAndNotesTheRest) {
  // An unfit image becomes a text note in its own place, so four inputs give four entries. The
  // format match is case-sensitive. Size is judged on the base64 text: 5'242'881 characters is one
  // more than 5 * 1024 * 1024, though it would decode to only about 3.9 million bytes.
  const Json content = to_mcp_tool_content({engine::ToolResultText{"hi"}, engine::ToolResultImage{"image/png", "AA=="},
                                            engine::ToolResultImage{"image/PNG", "AA=="},
                                            engine::ToolResultImage{"image/gif", std::string(5'242'881, 'A')}});
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0].dump(), R"({"type":"text","text":"hi"})");
  EXPECT_EQ(content[1].dump(), R"({"type":"image","data":"AA==","mimeType":"image/png"})");
  EXPECT_EQ(content[2]["text"], "[image omitted: image/PNG is not a format the model accepts (jpeg, png, gif, webp)]");
  EXPECT_EQ(content[3]["text"], "[image omitted: 5.0 MB is over the model's 5 MB per-image limit]");
}

}  // namespace
}  // namespace corvanel::bridge
