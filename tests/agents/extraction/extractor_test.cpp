#include "agents/extraction/extractor.h"

#include "base/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvanel::agents::extraction {
namespace {

using store::graph::ChainRelation;
using Texts = std::vector<std::string>;

const PassageIds kChat = std::set<std::string>{"m1", "m2"};
const PassageIds kNotes = std::nullopt;
const std::set<std::string> kDigest = {"prop_old"};

std::expected<ExtractionSubmission, Texts> check(const char* arguments, const PassageIds& passages = kNotes) {
  return parse_extraction_submission(Json::parse(arguments), passages, kDigest);
}

Texts problems_of(const char* arguments, const PassageIds& passages = kNotes) {
  auto result = check(arguments, passages);
  if (result) return {};
  return result.error();
}

const std::string kChatFraming =
    "The source below is teaching-session prose: the teacher's lesson text, one passage per `TEACHER [message-id]` "
    "label. Every proposition you submit must carry `messageId` \xE2\x80\x94 the exact id copied from the passage "
    "label it came from, in this stretch.";
const std::string kNotesFraming =
    "The source below is the author's personal notes file, shown verbatim under its path. There are no passage "
    "anchors; submit propositions without any message id.";

TEST(ExtractionPrompt, InstructionsThenARuleThenTheFramingOfTheSource) {
  const std::string chat = extraction_system_prompt(kChat);
  const std::string notes = extraction_system_prompt(kNotes);
  const std::string separator = "\n\n---\n\n";
  ASSERT_TRUE(chat.ends_with(separator + kChatFraming));
  ASSERT_TRUE(notes.ends_with(separator + kNotesFraming));
  // An empty set of passages is still a chat stretch.
  EXPECT_EQ(extraction_system_prompt(std::set<std::string>{}), chat);

  const std::string instructions = chat.substr(0, chat.size() - separator.size() - kChatFraming.size());
  EXPECT_EQ(notes.substr(0, instructions.size()), instructions);
  EXPECT_TRUE(instructions.starts_with("# Extraction\n\nUncover the source's core ideas"));
  EXPECT_TRUE(instructions.ends_with("- Include every field of the submit shape even when it is empty."));
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 21);  // 22 lines, no closing line feed
  for (const char* line : {
           "\n## Links\n\nEvery chain names its premises, its conclusion, and a `relation`:\n\n- `entails` (the "
           "default) \xE2\x80\x94 the premises,",
           "state the proposition with its holder: \"Hobbes holds that the state of nature is a state of war\", not "
           "\"The state of nature is a state of war\". Two opposed views",
           "put it in `attribution` (\"Hobbes\", \"the Stoics\", \"the Federalist Papers\"); leave it out when no one "
           "is named, and never guess one.\n\n- Give each chain a `topic`",
           "(e.g. \"Reaction equilibrium\", \"Recursion\", \"Causes of the Reformation\", \"Price elasticity\", "
           "\"Bread fermentation\"), in sentence case, no quotes and no closing punctuation.\n- With a 'graph so far' "
           "digest present,",
       }) {
    EXPECT_NE(instructions.find(line), std::string::npos) << line;
  }
}

TEST(ExtractorTool, SchemaKeysInOrderAndMessageIdOnlyForChatStretches) {
  const auto notes = extractor_tool(kNotes);
  EXPECT_EQ(notes.name, "submit");
  EXPECT_EQ(notes.description, "Deliver ALL findings in this one call. Include every field even when empty.");
  EXPECT_EQ(
      notes.input_schema.dump(),
      R"({"type":"object","properties":{"propositions":{"type":"array","items":{"type":"object","properties":{)"
      R"("id":{"type":"string","description":"Local id: p1, p2, …"},)"
      R"("name":{"type":"string","description":"Short established label."},)"
      R"("statement":{"type":"string","description":"One true, self-contained, world-facing idea."},)"
      R"("aliases":{"type":"array","items":{"type":"string"},"description":"Verbatim source phrasings (may be empty)."}},)"
      R"("required":["id","name","statement"]}},)"
      R"("chains":{"type":"array","items":{"type":"object","properties":{)"
      R"("premises":{"type":"array","items":{"type":"string"},"minItems":1,"description":"Ids used JOINTLY to reach the conclusion."},)"
      R"("conclusion":{"type":"string"},)"
      R"("relation":{"type":"string","enum":["entails","supports","contradicts","respondsTo"],"description":"entails (default): the premises together make the conclusion follow; supports: offered as a reason or evidence for it; contradicts: set against it; respondsTo: a position framed as a reply to it."},)"
      R"("attribution":{"type":"string","description":"Who argues this link when the source names them — a person, school or text (e.g. \"Hobbes\"). Omit when unnamed."},)"
      R"("topic":{"type":"string","description":"1–3 words naming what the argument is about, sentence case (e.g. \"Reaction equilibrium\", \"Recursion\", \"Causes of the Reformation\", \"Price elasticity\", \"Bread fermentation\")."}},)"
      R"("required":["premises","conclusion"]}}},"required":["propositions","chains"]})");

  const auto chat = extractor_tool(std::set<std::string>{});
  const Json& item = chat.input_schema["properties"]["propositions"]["items"];
  EXPECT_EQ(item["required"], Json::parse(R"(["id","name","statement","messageId"])"));
  EXPECT_EQ(item["properties"].back().dump(),
            R"({"type":"string","description":"The passage anchor: the exact id copied from the TEACHER [message-id] label this idea came from."})");
  Json without = chat.input_schema;
  without["properties"]["propositions"]["items"]["properties"].erase("messageId");
  without["properties"]["propositions"]["items"]["required"].erase(3);
  EXPECT_EQ(without, notes.input_schema);
}

TEST(ExtractionSubmissionCheck, AcceptsTrimmedRecordsInOrder) {
  auto accepted = check(R"({
    "propositions": [
      {"id": " p1 ", "name": " Osmosis ", "statement": " Water crosses membranes. ", "aliases": [" as is ", "", 3],
       "messageId": " m2 "},
      {"id": "p2", "name": "Gradient", "statement": "Solutes set the gradient.", "aliases": "no list", "messageId": "m1"}
    ],
    "chains": [
      {"premises": ["p2", "   ", 7, " prop_old "], "conclusion": " p1 ", "relation": "RESPONDS_TO",
       "topic": "“Cell   transport”", "attribution": 5},
      {"premises": ["p1"], "conclusion": "prop_old", "relation": null, "topic": {}, "attribution": "  ( the  Stoics ) "}
    ]})",
                        kChat);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().front();
  ASSERT_EQ(accepted->propositions.size(), 2u);
  const auto& first = accepted->propositions[0];
  EXPECT_EQ(first.id, "p1");
  EXPECT_EQ(first.name, "Osmosis");
  EXPECT_EQ(first.statement, "Water crosses membranes.");
  EXPECT_EQ(first.aliases, (Texts{" as is ", ""}));
  EXPECT_EQ(first.message_id, "m2");
  EXPECT_TRUE(accepted->propositions[1].aliases.empty());

  ASSERT_EQ(accepted->chains.size(), 2u);
  const auto& chain = accepted->chains[0];
  EXPECT_EQ(chain.premises, (Texts{"p2", "prop_old"}));
  EXPECT_EQ(chain.conclusion, "p1");
  EXPECT_EQ(chain.relation, ChainRelation::responds_to);
  EXPECT_EQ(chain.topic, "Cell transport");
  EXPECT_EQ(chain.attribution, std::nullopt);
  EXPECT_EQ(chain.message_id, std::nullopt);
  EXPECT_EQ(accepted->chains[1].relation, ChainRelation::entails);
  EXPECT_EQ(accepted->chains[1].topic, std::nullopt);
  EXPECT_EQ(accepted->chains[1].attribution, "the Stoics");
}

TEST(ExtractionSubmissionCheck, NotesIgnoreMessageIdsAndEmptyArraysAreASubmission) {
  auto notes = check(R"({"propositions":[{"id":"p1","name":"n","statement":"s","messageId":"m1"}],"chains":[]})");
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->propositions.at(0).message_id, std::nullopt);
  EXPECT_TRUE(notes->propositions.at(0).aliases.empty());

  auto empty = check(R"({"propositions":[],"chains":[]})", kChat);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->propositions.empty());
  EXPECT_TRUE(empty->chains.empty());
}

TEST(ExtractionSubmissionCheck, ReportsEveryProblemInOrder) {
  const std::string kPropositionsRequired = "the `propositions` field is required (empty array when none)";
  const std::string kChainsRequired = "the `chains` field is required (empty array when none)";
  auto anchor = [](const std::string& id) {
    return "proposition `" + id +
           "` must anchor to a passage of THIS stretch \xE2\x80\x94 copy the exact id from one of its TEACHER "
           "[message-id] labels";
  };
  auto references = [](int n, const std::string& endpoint) {
    return "chain " + std::to_string(n) + " references `" + endpoint +
           "`, which is neither a proposition of this submission nor an existing graph id from the digest";
  };
  auto relation = [](int n, const std::string& shown) {
    return "chain " + std::to_string(n) + " has relation " + shown +
           " \xE2\x80\x94 use entails, supports, contradicts or respondsTo (or omit it for entails)";
  };
  struct Case {
    const char* arguments;
    PassageIds passages;
    Texts problems;
  };
  const std::vector<Case> cases = {
      {R"({})", kNotes, {kPropositionsRequired, kChainsRequired}},
      {R"([1,2])", kNotes, {kPropositionsRequired, kChainsRequired}},
      {R"({"propositions":{"id":"p1"},"chains":"[]"})", kNotes, {kPropositionsRequired, kChainsRequired}},
      // Without propositions the chains are still checked, against the digest alone.
      {R"({"propositions":3,"chains":[{"premises":["prop_old"],"conclusion":"p1"}]})",
       kNotes,
       {kPropositionsRequired, references(1, "p1")}},
      {R"({"propositions":[{"id":"p1","name":"  ","statement":"s"},"x"],"chains":[{"premises":["p1"],"conclusion":"prop_old"}]})",
       kNotes,
       {"proposition 1 needs id, name and statement", "proposition 2 needs id, name and statement",
        references(1, "p1")}},
      // Chat stretches: a missing, empty or foreign anchor; an empty set of passages fails every one.
      {R"({"propositions":[{"id":"p1","name":"n","statement":"s"},{"id":" p2 ","name":"n","statement":"s","messageId":" "},
          {"id":"p3","name":"n","statement":"s","messageId":"m9"},{"id":"p4","name":"n","statement":"s","messageId":"m1"}],"chains":[]})",
       kChat,
       {anchor("p1"), anchor("p2"), anchor("p3")}},
      {R"({"propositions":[{"id":"p1","name":"n","statement":"s","messageId":"m1"}],"chains":[]})",
       std::set<std::string>{},
       {anchor("p1")}},
      // Two propositions under one local id: a chain naming it could mean either.
      {R"({"propositions":[{"id":"p1","name":"a","statement":"s"},{"id":" p1","name":"b","statement":"t"},{"id":"p2","name":"c","statement":"u"}],"chains":[]})",
       kNotes,
       {"proposition 2 reuses the id `p1` of an earlier proposition \xE2\x80\x94 give every proposition its own id"}},
      {R"({"propositions":[],"chains":[{"premises":[],"conclusion":""},{"premises":[" ",4],"conclusion":"prop_old"},{"premises":["prop_old"],"conclusion":"  "},{}]})",
       kNotes,
       {"chain 1 has no premises \xE2\x80\x94 a bare idea rides the proposition list alone",
        "chain 2 has no premises \xE2\x80\x94 a bare idea rides the proposition list alone", "chain 3 has no conclusion",
        "chain 4 has no premises \xE2\x80\x94 a bare idea rides the proposition list alone"}},
      {R"({"propositions":[{"id":"p1","name":"n","statement":"s"}],"chains":[{"premises":["a","b"],"conclusion":"c"},{"premises":["p1","p1"],"conclusion":"p1"}]})",
       kNotes,
       {references(1, "a"), references(1, "b"), references(1, "c"),
        "chain 2 lists its conclusion `p1` among its own premises"}},
      {R"({"propositions":[{"id":"p1","name":"n","statement":"s"}],"chains":[
          {"premises":["p1"],"conclusion":"prop_old","relation":""},
          {"premises":["p1"],"conclusion":"prop_old","relation":2},
          {"premises":["p1"],"conclusion":"prop_old","relation":"entails\t"},
          {"premises":["p1"],"conclusion":"x","relation":{"a":1}}]})",
       kNotes,
       {relation(1, ""), relation(2, "2"), relation(3, "entails\t"), references(4, "x"), relation(4, R"({"a":1})")}},
  };
  for (const auto& [arguments, passages, problems] : cases) {
    EXPECT_EQ(problems_of(arguments, passages), problems) << arguments;
  }
}

TEST(ExtractionSubmissionCheck, RelationWordsFoldCaseAndSeparators) {
  const std::vector<std::pair<Json, ChainRelation>> cases = {
      {"respondsTo", ChainRelation::responds_to},  {"RESPONDSTO", ChainRelation::responds_to},
      {"responds to", ChainRelation::responds_to}, {"responds-to", ChainRelation::responds_to},
      {"Responds_To", ChainRelation::responds_to}, {"Supports", ChainRelation::supports},
      {"contra dicts", ChainRelation::contradicts}, {nullptr, ChainRelation::entails},
  };
  for (const auto& [word, expected] : cases) {
    Json arguments = Json::parse(R"({"propositions":[{"id":"p1","name":"n","statement":"s"}],"chains":[]})");
    arguments["chains"].push_back(Json{{"premises", {"p1"}}, {"conclusion", "prop_old"}, {"relation", word}});
    auto accepted = parse_extraction_submission(arguments, kNotes, kDigest);
    ASSERT_TRUE(accepted.has_value()) << word.dump();
    EXPECT_EQ(accepted->chains.at(0).relation, expected) << word.dump();
  }
}

TEST(ChainLabels, TopicKeepsThreeWordsWithinTwentyFourCharacters) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Causes of the Reformation", "Causes of the"},
      {"\xE2\x80\x9Creaction equilibrium\xE2\x80\x9D", "Reaction equilibrium"},
      {"photosynthesis chemistry", "Photosynthesis chemistry"},  // 14 + 1 + 9 = 24 fits
      {"photosynthesi chloroplast", "Photosynthesi"},    // 13 + 1 + 11 = 25 does not
      {std::string(30, 'x'), "X" + std::string(23, 'x')},
      {"---", std::nullopt},
      {"  \"  \"  ", std::nullopt},
      {"recursion!", "Recursion"},
      {"c++ / 'templates'", "C templates"},  // word edges lose their marks
      {"\xC3\x9F" "e und mehr", "SSe und mehr"},  // the upper case of sharp s is two letters
      {"\xC3\xA9lan vital", "\xC3\x89lan vital"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_topic(text), expected) << text;
}

TEST(ChainLabels, AttributionCollapsesSpacesTrimsMarksAndClipsAtEighty) {
  EXPECT_EQ(normalize_attribution("  (John   Stuart\tMill)  "), "John Stuart Mill");
  EXPECT_EQ(normalize_attribution("\xE2\x80\x9C[Kant]\xE2\x80\x9D"), "Kant");
  EXPECT_EQ(normalize_attribution(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(normalize_attribution(std::string(79, 'a') + " b"), std::string(79, 'a'));
  EXPECT_EQ(normalize_attribution(" ( ) "), std::nullopt);
}

}  // namespace
}  // namespace corvanel::agents::extraction
