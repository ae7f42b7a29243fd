// The knowledge-base tools: catalogue, argument readers, matching and ranking, paging and
// the cuts of transcripts and the notebook.
#include "kb/tools.h"

#include "kb/scripted_knowledge.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::kb {
namespace {

using testing::ScriptedKnowledge;

// Builds a fact from only the fields that searches and filters look at. Sources, provenance,
// review and the rest keep their defaults, so a test that needs them sets them on the returned
// value.
KbFact fact(std::string id, std::string name, std::string statement = "", std::vector<std::string> aliases = {},
            std::optional<std::string> discipline = std::nullopt) {
  KbFact f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.statement = std::move(statement);
  f.aliases = std::move(aliases);
  f.discipline = std::move(discipline);
  return f;
}

Json args(std::string_view text) { return Json::parse(text); }

// Goes through the same entry point as the rest of the suite, but takes the arguments as JSON
// text, so a case shows exactly what a client would send, numbers beyond the signed range
// included.
KbToolOutcome call(const KnowledgeSource& knowledge, std::string_view tool, std::string_view arguments) {
  return call_kb_tool(knowledge, tool, args(arguments));
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. A wrong kind is
// therefore recorded as a failure, and the text is still returned for the caller to compare.
std::string error_of(const KbToolOutcome& outcome) {
  EXPECT_EQ(outcome.kind, KbToolOutcome::Kind::error);
  return outcome.text;
}

// Keeps the order and the repeats of the results, so comparing the ids checks the ranking as well
// as the matches.
std::vector<std::string> result_ids(const KbToolOutcome& outcome) {
  std::vector<std::string> ids;
  for (const Json& hit : outcome.object["results"]) ids.push_back(hit["id"].get<std::string>());
  return ids;
}

// The key lists and dumps compared here are not in alphabetical order, so these checks also rely
// on Json keeping keys in the order they were inserted.
TEST(KbTools, CatalogueListsFiveReadOnlyToolsWithTheirSchemas) {
  const Json tools = list_kb_tools();
  ASSERT_EQ(tools.size(), 5u);
  std::vector<std::string> names;
  for (const Json& tool : tools) {
    names.push_back(tool["name"]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : tool.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
    // The expected text borrows the tool's own title, which leaves the title free while pinning
    // the order and the values of the four hints.
    EXPECT_EQ(tool["annotations"].dump(),
              R"({"title":")" + tool["annotations"]["title"].get<std::string>() +
                  R"(","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    // Searches for the quoted key with its colon, so descriptions that say "(default 10)" in prose
    // do not count as a schema default.
    EXPECT_EQ(tool["inputSchema"].dump().find("\"default\":"), std::string::npos);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"search_knowledge", "get_node", "list_sessions", "get_session", "get_notebook"}));
  EXPECT_EQ(tools[0]["inputSchema"].dump(),
            R"({"type":"object","properties":{"query":{"type":"string","description":"Words to look for (case-insensitive)."},)"
            R"("discipline":{"type":"string","description":"Only facts in this discipline. A discipline id such as \"biology\", )"
            R"(\"chemistry\", \"physics\", \"mathematics\", \"history\" or \"philosophy\"; \"unsorted\" selects untagged items."},)"
            R"("limit":{"type":"integer","minimum":1,"maximum":50,"description":"Results per page (default 10)."},)"
            R"("cursor":{"type":"string","description":"nextCursor from the previous page."}},"required":["query"],"additionalProperties":false})");
  // Entries 2 and 4 are list_sessions and get_notebook, which can be called with no arguments.
  // Their schemas leave "required" out instead of holding an empty list.
  EXPECT_FALSE(tools[2]["inputSchema"].contains("required"));
  EXPECT_FALSE(tools[4]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["fromMessage"].dump(),
            R"({"type":"integer","minimum":0,"description":"Position of the first message to return (default 0)."})");
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["limit"]["description"],
            "Messages per page (default 30); a page also stops early when its text grows long.");
  EXPECT_EQ(list_kb_tools(), tools);
}

// Each case holds one call and the exact message it must give. Where a call has two things wrong,
// the message shows which check comes first.
TEST(KbTools, ArgumentsAreCheckedInOrderBeforeAnythingIsRead) {
  ScriptedKnowledge knowledge;
  struct Case {
    std::string tool;
    std::string arguments;
    std::string error;
  };
  // One character over the limit of 500; the accepted edge of exactly 500 is tried after the
  // table.
  const std::string long_query(501, 'a');
  // The first case also lacks "query", yet the unknown name is reported, so names are checked
  // before required values. The last case shows the tool name being checked before its arguments.
  // A blank query counts as missing, and -1 fails as not a whole number whereas 0 fails the range.
  // The cursor 18446744073709551616 is 2^64, one more than 64 bits can hold.
  const std::vector<Case> cases{
      {"search_knowledge", R"({"foo":1})", "unknown parameter \"foo\" (accepted: query, discipline, limit, cursor)"},
      {"search_knowledge", R"({"Query":"x"})", "unknown parameter \"Query\" (accepted: query, discipline, limit, cursor)"},
      {"search_knowledge", R"({})", "\"query\" is required"},
      {"search_knowledge", R"({"query":"  \t "})", "\"query\" is required"},
      {"search_knowledge", R"({"query":7})", "\"query\" must be a string"},
      {"search_knowledge", R"({"query":")" + long_query + R"("})", "\"query\" is longer than 500 characters"},
      {"search_knowledge", R"({"query":"x","discipline":3})", "\"discipline\" must be a string"},
      {"search_knowledge", R"({"query":"x","discipline":" Astrology "})", "unknown discipline \"astrology\""},
      {"search_knowledge", R"({"query":"x","limit":0})", "\"limit\" must be between 1 and 50"},
      {"search_knowledge", R"({"query":"x","limit":51})", "\"limit\" must be between 1 and 50"},
      {"search_knowledge", R"({"query":"x","limit":-1})", "\"limit\" must be a whole number"},
      {"search_knowledge", R"({"query":"x","limit":10.5})", "\"limit\" must be a whole number"},
      {"search_knowledge", R"({"query":"x","limit":"10"})", "\"limit\" must be a whole number"},
      {"search_knowledge", R"({"query":"x","limit":true})", "\"limit\" must be a whole number"},
      {"search_knowledge", R"({"query":"x","cursor":20})", "\"cursor\" must be a string"},
      {"search_knowledge", R"({"query":"x","cursor":""})", "\"cursor\" is not one this server issued"},
      {"search_knowledge", R"({"query":"x","cursor":"-1"})", "\"cursor\" is not one this server issued"},
      {"search_knowledge", R"({"query":"x","cursor":"2e1"})", "\"cursor\" is not one this server issued"},
      {"search_knowledge", R"({"query":"x","cursor":"+"})", "\"cursor\" is not one this server issued"},
      {"search_knowledge", R"({"query":"x","cursor":"18446744073709551616"})", "\"cursor\" is not one this server issued"},
      {"list_sessions", R"({"query":7})", "\"query\" must be a string"},
      {"list_sessions", R"({"limit":101})", "\"limit\" must be between 1 and 100"},
      {"get_node", R"({"id":"x","query":"y"})", "unknown parameter \"query\" (accepted: id, limit, cursor)"},
      {"get_node", R"({"id":"x","limit":201})", "\"limit\" must be between 1 and 200"},
      {"get_node", R"({"id":"x","cursor":"a"})", "\"cursor\" is not one this server issued"},
      {"get_session", R"({})", "\"id\" is required"},
      {"get_session", R"({"id":"s","fromMessage":-3})", "\"fromMessage\" must be a whole number"},
      {"get_notebook", R"({"discipline":"x"})", "unknown discipline \"x\""},
      {"Search_knowledge", R"({})", "unknown tool \"Search_knowledge\""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(call(knowledge, c.tool, c.arguments)), c.error) << c.arguments;
  // The scripted source logs what it is asked for. An empty log after all the cases means that a
  // refused call, even one with an unknown discipline, left no logged read.
  EXPECT_TRUE(knowledge.asked().empty());

  // Accepted edge values.
  EXPECT_EQ(call(knowledge, "search_knowledge", R"({"query":")" + std::string(500, 'a') + R"(","limit":null})").kind,
            KbToolOutcome::Kind::object);
  // 2^64-1 is a valid position for the argument reader, so the error comes from the lookup of the
  // session. The log entry checked next proves that the call got that far.
  EXPECT_EQ(call(knowledge, "get_session", R"({"id":"s","fromMessage":18446744073709551615})").kind,
            KbToolOutcome::Kind::error);  // reads, finds no session
  EXPECT_EQ(knowledge.asked().back(), "session:s");
  // Surrounding blanks and one leading plus are accepted around the digits, though "+" alone is
  // refused above. A null cursor means the first page, while an empty string is an error.
  EXPECT_EQ(kb_read_cursor(args(R"({"cursor":" 20 "})")), 20u);
  EXPECT_EQ(kb_read_cursor(args(R"({"cursor":"+20"})")), 20u);
  EXPECT_EQ(kb_read_cursor(args(R"({"cursor":null})")), 0u);
  // The reader trims and lower-cases before it compares. "unsorted" comes back as a value of its
  // own, distinct from nullopt, which a blank argument gives and which means no filter.
  EXPECT_EQ(kb_read_discipline(args(R"({"discipline":" Biology "})"), knowledge).value(), "biology");
  EXPECT_EQ(kb_read_discipline(args(R"({"discipline":"UNSORTED"})"), knowledge).value(), "unsorted");
  EXPECT_EQ(kb_read_discipline(args(R"({"discipline":""})"), knowledge).value(), std::nullopt);
}

TEST(KbTools, SearchScoresRankAndPages) {
  ScriptedKnowledge knowledge;
  knowledge.map.facts = {
      fact("f1", "Cell wall"),
      fact("f2", "Wall of the cell"),
      fact("f3", "Cell membrane", "it sits inside the wall"),
      fact("f4", "Cell nucleus"),
      fact("f5", "Osmosis", "water crosses a membrane", {"Cell diffusion"}),
  };
  // Every word has to be found somewhere in a fact, so f4 and f5 drop out for lack of "wall". A
  // word in the name gives 4 and one in the statement 1. f1 gets 4 + 4, plus 5 because its name is
  // the whole query, making 13; f2 gets 4 + 4 = 8; f3 gets 4 + 1 = 5.
  auto hits = call(knowledge, "search_knowledge", R"({"query":"cell wall"})");
  ASSERT_EQ(hits.kind, KbToolOutcome::Kind::object);
  EXPECT_EQ(result_ids(hits), (std::vector<std::string>{"f1", "f2", "f3"}));  // 13, 8, 5
  EXPECT_EQ(hits.object["total"], 3);
  EXPECT_TRUE(hits.object["nextCursor"].is_null());

  // One word: name 9, alias 2, topic 2, statement 1.
  knowledge.map.facts = {fact("s", "Water", "osmosis moves it"), fact("a", "Diffusion", "", {"OSMOSIS"}),
                         fact("n", "Osmosis"), fact("t", "Turgor")};
  // The topic counts for the premise "t", whose own text lacks the word. That gives "t" 2 points,
  // level with the alias match of "a", and the tie is settled by name: "diffusion" comes before
  // "turgor".
  KbChain chain{{"t"}, "n", "supports", std::string("Osmosis pressure"), std::nullopt};
  knowledge.map.arguments = {chain};
  hits = call(knowledge, "search_knowledge", R"({"query":"OSMOSIS"})");
  EXPECT_EQ(result_ids(hits), (std::vector<std::string>{"n", "a", "t", "s"}));

  // A chain's topic reaches every fact of the ids it names (each fact of a repeated id), in
  // any case; an id no fact has takes nothing.
  knowledge.map.facts = {fact("d", "Alpha"), fact("e", "Beta"), fact("d", "Gamma"), fact("f", "Delta")};
  // "e" is named by two chains about heat and "d" by one, yet the expected order is plain name
  // order: Alpha, Beta, Gamma. A second matching topic therefore adds nothing to the score; if it
  // did, "e" would come first. "f" is named by no chain and stays out.
  knowledge.map.arguments = {KbChain{{"zz"}, "d", "supports", std::string("cold"), std::nullopt},
                             KbChain{{"d"}, "e", "supports", std::string("Heat"), std::nullopt},
                             KbChain{{"e", "zz"}, "yy", "supports", std::string("HEAT"), std::nullopt}};
  EXPECT_EQ(result_ids(call(knowledge, "search_knowledge", R"({"query":"heat"})")),
            (std::vector<std::string>{"d", "e", "d"}));
  EXPECT_EQ(result_ids(call(knowledge, "search_knowledge", R"({"query":"cold"})")), (std::vector<std::string>{"d", "d"}));

  // Equal scores order by lower-cased name; equal names keep their stored order.
  knowledge.map.arguments.clear();
  // Comparing the names as stored would put "Cell x" before "beta x", since capitals sort before
  // small letters. Facts 3 and 4 are equal once lower-cased, so the sort has to be stable to keep
  // them in this order.
  knowledge.map.facts = {fact("1", "beta x"), fact("2", "Alpha x"), fact("3", "Cell x"), fact("4", "cell x")};
  EXPECT_EQ(result_ids(call(knowledge, "search_knowledge", R"({"query":"x"})")),
            (std::vector<std::string>{"2", "1", "3", "4"}));

  // Thirteen words: the thirteenth takes no part in matching, the bonus still sees it.
  knowledge.map.facts = {fact("w", "a b c d e f g h i j k l")};
  // "zzz" occurs nowhere in the fact, so the fact could not be a hit if the thirteenth word had to
  // match like the first twelve.
  auto thirteen = call(knowledge, "search_knowledge", R"({"query":"a b c d e f g h i j k l zzz"})");
  EXPECT_EQ(result_ids(thirteen), (std::vector<std::string>{"w"}));

  // Paging: 25 hits, 10 a page.
  knowledge.map.facts.clear();
  // The names run from "item a" to "item y", so all 25 facts match "item" in the same way and only
  // the paging differs between calls.
  for (int i = 0; i < 25; ++i) knowledge.map.facts.push_back(fact("p" + std::to_string(i), "item " + std::string(1, 'a' + i)));
  struct Page {
    std::string cursor;
    std::size_t count;
    // A string when another page follows, null when the results end with this one.
    Json next;
  };
  // The cursor is the offset of the first hit wanted, so "7" with ten hits a page leads to "17",
  // and "20" leaves five hits and no next page. An offset at or past the end is not an error but
  // an empty last page. That includes 2^64-1, where adding the page size in 64 bits would wrap
  // round to 9.
  for (const Page& page : std::vector<Page>{{"", 10, "10"}, {"10", 10, "20"}, {"20", 5, nullptr}, {"25", 0, nullptr},
                                            {"1000", 0, nullptr}, {"7", 10, "17"}, {"18446744073709551615", 0, nullptr}}) {
    // An empty cursor in the table means that the argument is left out, because an empty string
    // sent as a cursor is refused.
    std::string arguments = page.cursor.empty() ? R"({"query":"item"})"
                                                : R"({"query":"item","cursor":")" + page.cursor + R"("})";
    auto out = call(knowledge, "search_knowledge", arguments);
    EXPECT_EQ(out.object["results"].size(), page.count) << page.cursor;
    EXPECT_EQ(out.object["nextCursor"], page.next) << page.cursor;
    // The total counts all the hits, whatever part of them the page shows, even when the page is
    // empty.
    EXPECT_EQ(out.object["total"], 25);
  }
}

TEST(KbTools, SearchFiltersByDisciplineAndWritesHits) {
  ScriptedKnowledge knowledge;
  KbFact tagged = fact("b", "Cell", "", {}, "biology");
  // Seven sources are two more than a hit writes out, which gives the 5 and the moreSources of 2
  // checked below.
  for (int i = 0; i < 7; ++i) tagged.sources.push_back(KbSourceRef{"notes", std::nullopt, "n" + std::to_string(i), std::nullopt});
  tagged.review = KbReview{3, std::nullopt};
  // This fact carries the literal tag "unsorted". The filter of that name selects facts with no
  // tag, so this one must not turn up.
  KbFact odd = fact("u", "Cell", "", {}, "unsorted");
  knowledge.map.facts = {tagged, fact("n", "Cell"), odd};
  auto unsorted = call(knowledge, "search_knowledge", R"({"query":"cell","discipline":"unsorted"})");
  EXPECT_EQ(result_ids(unsorted), (std::vector<std::string>{"n"}));
  auto biology = call(knowledge, "search_knowledge", R"({"query":"cell","discipline":"Biology"})");
  ASSERT_EQ(result_ids(biology), (std::vector<std::string>{"b"}));
  const Json& hit = biology.object["results"][0];
  EXPECT_EQ(hit["sources"].size(), 5u);
  EXPECT_EQ(hit["moreSources"], 2);
  // A review without a due date writes nextDue as null instead of dropping the key.
  EXPECT_EQ(hit["review"].dump(), R"({"strength":3,"nextDue":null})");
  EXPECT_EQ(hit["marks"].dump(), R"({"highlights":{"key":0,"exam":0,"confusing":0},"shaky":false})");
  // Unfiltered, the three facts tie on score and name and keep their stored order, so entry 1 is
  // "n". It has no sources to cut, and moreSources is then absent rather than 0.
  EXPECT_FALSE(call(knowledge, "search_knowledge", R"({"query":"cell"})").object["results"][1].contains("moreSources"));
  // Filtering must leave the source's own map as it was, since later calls read the same one.
  EXPECT_EQ(knowledge.map.facts.size(), 3u);

  // From here on, reads of the scripted source fail with this text. The tool turns that into an
  // error outcome, with its own prefix before the source's message.
  knowledge.failure = "I/O error: disk gone";
  EXPECT_EQ(error_of(call(knowledge, "search_knowledge", R"({"query":"cell"})")),
            "could not read the knowledge base: I/O error: disk gone");
}

TEST(KbTools, GetNodeFollowsArguments) {
  ScriptedKnowledge knowledge;
  KbFact a = fact("a", "Alpha", "A.", {"Al"}, "physics");
  // One entry more than a node writes out, so 50 are listed and moreProvenance is 1.
  for (int i = 0; i < 51; ++i) a.provenance.push_back(KbProvenance{"c", std::nullopt, "m" + std::to_string(i)});
  knowledge.map.facts = {a, fact("b", "Beta"), fact("c", "Gamma")};
  // "a" stands twice among the premises of the first chain. That must still give a single
  // premiseOf entry, with both mentions of "a" left out of withPremises. In the second chain "zz"
  // belongs to no fact, so it is written with an empty name instead of being dropped.
  knowledge.map.arguments = {KbChain{{"b", "a", "a"}, "c", "entails", std::nullopt, std::string("Kant")},
                             KbChain{{"b", "zz"}, "a", "supports", std::string("Topic"), std::nullopt}};
  // The blanks around the id are trimmed before the lookup. Its case is kept, which is why "A"
  // finds nothing at the end of this test.
  auto node = call(knowledge, "get_node", R"({"id":"  a "})");
  ASSERT_EQ(node.kind, KbToolOutcome::Kind::object);
  const Json& out = node.object;
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  // Sources were not cut, so there is no moreSources key, while moreProvenance is there because
  // one entry was left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "statement", "aliases", "discipline", "createdAt", "marks", "review",
                                            "sources", "concludedBy", "premiseOf", "concludedByTotal", "premiseOfTotal",
                                            "nextCursor", "provenance", "moreProvenance"}));
  EXPECT_EQ(out["concludedBy"].dump(),
            R"([{"premises":[{"id":"b","name":"Beta"},{"id":"zz","name":""}],"topic":"Topic","relation":"supports","attribution":null}])");
  EXPECT_EQ(out["premiseOf"].dump(),
            R"([{"conclusion":{"id":"c","name":"Gamma"},"withPremises":[{"id":"b","name":"Beta"}],"topic":null,"relation":"entails","attribution":"Kant"}])");
  EXPECT_EQ(out["provenance"].size(), 50u);
  EXPECT_EQ(out["moreProvenance"], 1);
  EXPECT_TRUE(out["createdAt"].is_null());
  EXPECT_EQ(error_of(call(knowledge, "get_node", R"({"id":"A"})")), "no fact with id \"A\"");
}

TEST(KbTools, GetNodePagesItsArguments) {
  ScriptedKnowledge knowledge;
  knowledge.map.facts = {fact("a", "Alpha"), fact("b", "Beta"), fact("c", "Gamma")};
  // Arguments 0..119 conclude "a"; 120..239 take it as a premise, the odd ones also concluding it.
  for (int i = 0; i < 240; ++i) {
    // The topic serves as a serial number, so the entries can be told apart once they have been
    // collected across pages.
    const std::string topic = "t" + std::to_string(i);
    if (i < 120) {
      knowledge.map.arguments.push_back(KbChain{{"b"}, "a", "entails", topic, std::nullopt});
    } else {
      // An odd chain has "a" both as premise and as conclusion, so it belongs in both lists. "a"
      // is thus concluded by 120 + 60 = 180 chains and is a premise of 120, which makes 300
      // entries to page through.
      knowledge.map.arguments.push_back(KbChain{{"a", "c"}, i % 2 ? "a" : "b", "supports", topic, std::nullopt});
    }
  }
  // The concluding ones first, then those it is a premise of, each in stored order.
  std::vector<std::string> expected;
  for (int i = 0; i < 240; ++i) {
    if (i < 120 || i % 2) expected.push_back("c:t" + std::to_string(i));
  }
  for (int i = 120; i < 240; ++i) expected.push_back("p:t" + std::to_string(i));

  // Zero is no valid limit and stands here for leaving the argument out, which tests the default
  // page size. The zero and the seven are spelled as std::uint64_t because a braced list in a
  // range-for needs one common type.
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{7}, kKbNodeArgumentsMax}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> seen;
    Json cursor = nullptr;
    int pages = 0;
    do {
      Json arguments = Json::object();
      arguments["id"] = "a";
      if (limit != 0) arguments["limit"] = limit;
      // Sends nextCursor back exactly as it came. On the first round it is null, which reads as no
      // cursor at all.
      arguments["cursor"] = cursor;
      auto node = call_kb_tool(knowledge, "get_node", arguments);
      ASSERT_EQ(node.kind, KbToolOutcome::Kind::object) << node.text;
      const Json& out = node.object;
      EXPECT_EQ(out["concludedByTotal"], 180);
      EXPECT_EQ(out["premiseOfTotal"], 120);
      // One limit covers both lists together. With 7 a page, 25 pages take 175 of the concluding
      // entries, so the 26th holds the last 5 of them and the first 2 of the premise entries.
      const std::size_t on_page = out["concludedBy"].size() + out["premiseOf"].size();
      EXPECT_LE(on_page, limit == 0 ? kKbNodeArguments : limit);
      for (const Json& entry : out["concludedBy"]) {
        seen.push_back("c:" + entry["topic"].get<std::string>());
        // The first 120 chains start with premise "b", the later ones with "a" itself. In
        // concludedBy the fact is thus listed among the premises and named like any other.
        EXPECT_EQ(entry["premises"][0]["name"], entry["premises"][0]["id"] == "b" ? "Beta" : "Alpha");
      }
      for (const Json& entry : out["premiseOf"]) {
        seen.push_back("p:" + entry["topic"].get<std::string>());
        EXPECT_EQ(entry["conclusion"]["name"], entry["conclusion"]["id"] == "b" ? "Beta" : "Alpha");
        // The later chains have the premises "a" and "c"; the fact being asked about is left out
        // of its own companions, so only "c" remains.
        EXPECT_EQ(entry["withPremises"].dump(), R"([{"id":"c","name":"Gamma"}])");
      }
      cursor = out["nextCursor"];
      // A page may only be short when it is the last one; a cursor after a half-filled page would
      // fail here.
      if (!cursor.is_null()) {
        EXPECT_EQ(on_page, limit == 0 ? kKbNodeArguments : limit);
      }
      // Stops the loop if a cursor fails to advance. The smallest page size tried, 7, needs 43
      // pages for the 300 entries, well under this bound.
      ASSERT_LT(++pages, 100);
    } while (!cursor.is_null());
    // Equality with the full list shows that no entry is lost, repeated or moved where one page
    // ends and the next begins.
    EXPECT_EQ(seen, expected);
  }
  // Past the end: no arguments, no cursor, the fact itself as always.
  auto past = call(knowledge, "get_node", R"({"id":"a","cursor":"300"})");
  // The 300 entries fill offsets 0 to 299, so "300" is the first offset past them.
  EXPECT_EQ(past.object["name"], "Alpha");
  EXPECT_TRUE(past.object["concludedBy"].empty() && past.object["premiseOf"].empty());
  EXPECT_TRUE(past.object["nextCursor"].is_null());
}

// The kind is the same for every row and the message count keeps its default, which is the 0 seen
// in the dumped row.
KbSessionSummary summary(std::string id, std::string title, std::optional<std::string> discipline = std::nullopt) {
  KbSessionSummary row;
  row.id = std::move(id);
  row.title = std::move(title);
  row.kind = "teach";
  row.discipline = std::move(discipline);
  return row;
}

TEST(KbTools, ListSessionsFiltersByTitleWordsAndDiscipline) {
  ScriptedKnowledge knowledge;
  knowledge.sessions = {summary("1", "Cell Biology basics", "biology"), summary("2", "Thermodynamics"),
                        summary("3", "More cell BIOLOGY", "physics")};
  auto ids = [&](std::string_view arguments) {
    std::vector<std::string> out;
    // The outcome is held in a named variable because the loop below walks a reference into it;
    // looping over a member of the temporary could leave that reference dangling.
    const KbToolOutcome listed = call(knowledge, "list_sessions", arguments);
    for (const Json& row : listed.object["sessions"]) out.push_back(row["id"]);
    return out;
  };
  EXPECT_EQ(ids(R"({})"), (std::vector<std::string>{"1", "2", "3"}));
  // Unlike in search_knowledge, a blank query is allowed here and filters nothing.
  EXPECT_EQ(ids(R"({"query":"   "})"), (std::vector<std::string>{"1", "2", "3"}));
  // Each word must occur in the title, in any order and any case. Rows come back in stored order,
  // as there is no ranking.
  EXPECT_EQ(ids(R"({"query":"biology CELL"})"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(ids(R"({"query":"cell","discipline":"physics"})"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(ids(R"({"discipline":"unsorted"})"), (std::vector<std::string>{"2"}));
  auto paged = call(knowledge, "list_sessions", R"({"limit":2})").object;
  EXPECT_EQ(paged["nextCursor"], "2");
  EXPECT_EQ(paged["total"], 3);
  EXPECT_EQ(paged["sessions"][0].dump(), R"({"id":"1","title":"Cell Biology basics","kind":"teach","discipline":"biology","messageCount":0})");
}

TEST(KbTools, GetSessionPagesWithinItsTextBudget) {
  ScriptedKnowledge knowledge;
  KbSessionDetail detail;
  detail.session = summary("s", "S");
  // The text is sized in bytes, so each message has a known weight against the page's text budget.
  auto message = [](std::uint64_t index, std::size_t bytes) {
    return KbMessage{index, "m" + std::to_string(index), index % 2 == 0 ? "learner" : "tutor", std::string(bytes, 'x'),
                     std::nullopt};
  };
  // 40,000 and 30,000 bytes do not fit on one page together, so the first page ends after message
  // 0. Message 2, with 80,000, is over the budget by itself and must still be returned, alone, or
  // a reader could never get past it.
  detail.messages = {message(0, 40'000), message(1, 30'000), message(2, 80'000), message(3, 10), message(4, 10)};
  // An annotation is returned with the page that holds its message. These sit on messages 1 and 3
  // and the bookmark on 4, which gives the counts in the table.
  detail.highlights = {KbAnnotation{1, "m1", "key", "q"}, KbAnnotation{3, "m3", std::nullopt, "q3"}};
  detail.bookmarks = {KbAnnotation{4, "m4", std::nullopt, "b"}};
  detail.attachments = {"notes.pdf", "folder/"};
  knowledge.details["s"] = detail;

  struct Page {
    std::string arguments;
    std::vector<std::uint64_t> indices;
    Json next;
    std::size_t highlights;
    std::size_t bookmarks;
  };
  // nextFromMessage is a number, not a string like the cursors of the other tools, and null at the
  // end. Starting at 3 with limit 1 returns the highlight on message 3 but not the bookmark on 4.
  // Starting at 5, or at 2^64-1, gives an empty page and no error.
  for (const Page& page : std::vector<Page>{
           {R"({"id":"s"})", {0}, 1, 0, 0},
           {R"({"id":"s","fromMessage":1})", {1}, 2, 1, 0},
           {R"({"id":"s","fromMessage":2})", {2}, 3, 0, 0},
           {R"({"id":"s","fromMessage":3})", {3, 4}, nullptr, 1, 1},
           {R"({"id":"s","fromMessage":3,"limit":1})", {3}, 4, 1, 0},
           {R"({"id":"s","fromMessage":5})", {}, nullptr, 0, 0},
           {R"({"id":"s","fromMessage":18446744073709551615})", {}, nullptr, 0, 0},
       }) {
    auto out = call(knowledge, "get_session", page.arguments);
    ASSERT_EQ(out.kind, KbToolOutcome::Kind::object) << out.text;
    std::vector<std::uint64_t> indices;
    for (const Json& m : out.object["messages"]) indices.push_back(m["index"]);
    EXPECT_EQ(indices, page.indices) << page.arguments;
    EXPECT_EQ(out.object["nextFromMessage"], page.next) << page.arguments;
    EXPECT_EQ(out.object["highlights"].size(), page.highlights) << page.arguments;
    EXPECT_EQ(out.object["bookmarks"].size(), page.bookmarks) << page.arguments;
    EXPECT_EQ(out.object["totalMessages"], 5);
  }
  auto first = call(knowledge, "get_session", R"({"id":"s","fromMessage":3})").object;
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "attachments", "totalMessages", "fromMessage", "messages", "highlights",
                                            "bookmarks", "nextFromMessage"}));
  EXPECT_EQ(first["attachments"].dump(), R"(["notes.pdf","folder/"])");
  // The optional last field of the message is unset and its key is left out, not written as null.
  EXPECT_EQ(first["messages"][0].dump(), R"({"index":3,"id":"m3","role":"tutor","text":"xxxxxxxxxx"})");
  // The highlight's unset optional field disappears from the output in the same way.
  EXPECT_EQ(first["highlights"][0].dump(), R"({"messageIndex":3,"messageId":"m3","quote":"q3"})");
  // The message quotes the id after trimming, the form that was looked up.
  EXPECT_EQ(error_of(call(knowledge, "get_session", R"({"id":" t "})")), "no session with id \"t\"");
}

TEST(KbTools, NotebookIsCutAtALineWithinItsSize) {
  ScriptedKnowledge knowledge;
  // Fixes the length of the notice added after a cut, so a change to its text cannot go unnoticed.
  ASSERT_EQ(kKbNotebookContinues.size(), 94u);
  struct Case {
    std::string notebook;
    std::string expected;
  };
  // The 100,000 byte mark falls inside the second line, so the cut moves back to just after the
  // line break and keeps 60,001 bytes.
  const std::string lines = std::string(60'000, 'a') + "\n" + std::string(60'000, 'b');
  std::string accented = std::string(99'999, 'c') + "\xC3\xA9" + "tail";  // é across byte 100,000
  // Exactly 100,000 bytes pass whole, without the notice. One more byte brings the cut, and the
  // notice comes on top of the 100,000. With no line break to go back to, the cut is made at the
  // limit, except that it steps back to 99,999 where it would split the two bytes of a character.
  const std::vector<Case> cases{
      {std::string(100'000, 'x'), std::string(100'000, 'x')},
      {std::string(100'001, 'x'), std::string(100'000, 'x') + std::string(kKbNotebookContinues)},
      {lines, std::string(60'000, 'a') + "\n" + std::string(kKbNotebookContinues)},
      {accented, std::string(99'999, 'c') + std::string(kKbNotebookContinues)},
  };
  for (const Case& c : cases) {
    knowledge.notebook = c.notebook;
    auto out = call(knowledge, "get_notebook", R"({})");
    ASSERT_EQ(out.kind, KbToolOutcome::Kind::text);
    EXPECT_EQ(out.text, c.expected);
  }
  // Only the log matters here: it shows that the discipline reaches the source lower-cased.
  call(knowledge, "get_notebook", R"({"discipline":"Physics"})");
  EXPECT_EQ(knowledge.asked().back(), "notebook:physics");
}

TEST(KbTools, ArgumentSummaryHoldsNamesAndLengthsOnly) {
  // Entries are ordered by name, not as they were sent. A string counts without its quotes, so
  // "cell division" is 4 + 1 + 8 = 13, and the number 5 counts as its one digit.
  EXPECT_EQ(kb_argument_summary(args(R"({"query":"cell division","limit":5})")), "limit:1,query:13");
  EXPECT_EQ(kb_argument_summary(args(R"({})")), "");
  // Other values are measured by their compact JSON: [1,2] is 5 characters, without the space in
  // the argument as sent.
  EXPECT_EQ(kb_argument_summary(args(R"({"a":[1, 2]})")), "a:5");
}

}  // namespace
}  // namespace corvanel::kb
