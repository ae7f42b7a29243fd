// The knowledge base's fact and chain records, and the resolution of resource addresses.
#include "kb/fact_records.h"

#include "kb/scripted_knowledge.h"

#include "store/review/days.h"
#include "store/session/record_json.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvanel::kb {
namespace {

using store::graph::GraphNode;
using store::session::SessionRecord;
using store::session::SessionsById;

SessionRecord fact_session(const std::string& json) {
  auto record = store::session::parse_session_record(json);
  EXPECT_TRUE(record) << record.error().text();
  return record ? std::move(*record) : SessionRecord{};
}

std::string fact_highlight(const std::string& id, const std::string& kind, const std::string& message,
                           const std::string& quote, std::size_t start) {
  const std::string color = kind == "bookmark" ? "" : R"("color":")" + kind + R"(",)";
  return R"({"id":")" + id + R"(","kind":")" + (kind == "bookmark" ? "bookmark" : "highlight") + R"(",)" + color +
         R"("createdAt":"2026-01-05T00:00:00.000Z","anchor":{"messageId":")" + message + R"(","quote":")" + quote +
         R"(","prefix":"","suffix":"","start":)" + std::to_string(start) + R"(,"end":)" +
         std::to_string(start + quote.size()) + "}}";
}

// "Entropy" (alias "Disorder Measure") learned in two sessions and from one notes file.
class FactRecords : public ::testing::Test {
 protected:
  FactRecords() {
    node.id = "prop_e";
    node.name = "Entropy";
    node.statement = "Entropy never decreases.";
    node.aliases = {"Disorder Measure"};
    node.discipline = "physics";
    node.created_at = "2026-01-01T00:00:00.000Z";
    node.provenance = {{"c1", "m1"}, {"src_1", ""}, {"c2", "m1"}, {"c1", "m2"}, {"c_gone", "m1"}, {"c1", ""}};

    // On m1 a bookmark comes first, then a highlight holding the name only inside a longer
    // word, then one holding the alias in other letter case: the last gives the quote.
    sessions.emplace("c1", fact_session(R"({"id":"c1","title":"Thermo","createdAt":"2026-01-05T10:00:00.000Z",
      "messages":[
        {"role":"user","id":"u0","content":"hi"},
        {"role":"assistant","id":"m1","content":[{"type":"text","text":"Entropylike things. A disorder measure rises."}]},
        {"role":"assistant","id":"m2","content":[{"type":"text","text":"Nothing here."}]}],
      "annotations":[)" + fact_highlight("b1", "bookmark", "m1", "disorder measure", 22) + "," +
                                          fact_highlight("h1", "key", "m1", "Entropylike", 0) + "," +
                                          fact_highlight("h2", "exam", "m1", "disorder measure", 22) + "," +
                                          fact_highlight("h3", "confusing", "m1", "disorder measure", 22) + "]}"));
    sessions.emplace("c2", fact_session(R"({"id":"c2","title":"","createdAt":"2026-01",
      "messages":[{"role":"assistant","id":"m1","content":[{"type":"text","text":"Entropy again."}]}],
      "annotations":[)" + fact_highlight("h4", "key", "m1", "Entropy gone", 0) + "]}"));
    sources["src_1"] = store::graph::SourceEntry{"src_1", "/notes/thermo.md"};
    indices["c1"] = {{"u0", 0}, {"m1", 1}, {"m2", 2}};
    review_doc.nodes["prop_e"] = store::review::ReviewItem{5, "2026-01-10T00:00:00.000Z", "2026-02-01T00:00:00.000Z"};
  }

  KbFact fact() const {
    const store::review::ReviewContext context{review_doc, 1'768'435'200'000, zone};
    return kb_fact_record(node, KbFactInputs{sessions, sources, indices, context});
  }

  GraphNode node;
  SessionsById sessions;
  store::graph::SourcesDoc sources;
  std::unordered_map<std::string, MessageIndex> indices;
  store::review::ReviewDoc review_doc;
  store::review::FixedOffsetZone zone{0};
};

TEST_F(FactRecords, AFactNamesItsSourcesPassagesReviewAndMarks) {
  const Json got = base::to_json_value(fact());
  const Json want = Json::parse(R"({
    "id": "prop_e", "name": "Entropy", "statement": "Entropy never decreases.", "aliases": ["Disorder Measure"],
    "sources": [
      {"kind": "session", "sessionId": "c1", "title": "Thermo", "date": "2026-01-05"},
      {"kind": "notes", "title": "thermo.md"},
      {"kind": "session", "sessionId": "c2", "title": "Untitled session", "date": "2026-01"}
    ],
    "provenance": [
      {"sessionId": "c1", "sessionTitle": "Thermo", "messageId": "m1", "messageIndex": 1, "quote": "disorder measure"},
      {"sessionId": "c2", "messageId": "m1"},
      {"sessionId": "c1", "sessionTitle": "Thermo", "messageId": "m2", "messageIndex": 2}
    ],
    "discipline": "physics", "createdAt": "2026-01-01T00:00:00.000Z",
    "review": {"strength": 5, "nextDue": "2026-02-01T00:00:00.000Z"},
    "marks": {"highlights": {"key": 0, "exam": 1, "confusing": 1}, "shaky": true}
  })");
  EXPECT_EQ(got, want) << got.dump(2);
}

TEST_F(FactRecords, WithoutAReviewItemOrLoadedSessionsAFactHasNeither) {
  review_doc.nodes.clear();
  sessions.clear();
  node.discipline.reset();
  const KbFact plain = fact();
  EXPECT_FALSE(plain.review);
  EXPECT_FALSE(plain.discipline);
  EXPECT_TRUE(plain.provenance.empty());
  ASSERT_EQ(plain.sources.size(), 1u);  // the notes file needs no session
  EXPECT_EQ(plain.sources[0].kind, "notes");
  EXPECT_EQ(plain.marks.highlights.confusing, 0u);
  EXPECT_FALSE(plain.marks.shaky);
}

TEST(FactRecordPieces, DatePart) {
  struct Case {
    std::optional<std::string> timestamp;
    std::optional<std::string> date;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"2026-01-05", "2026-01-05"},
      {"2026-1-5", "2026-1-5"},
      {"2026-01-05T10:00:00.000Z", "2026-01-05"},
      {"2026-01-0\xC3\xA9x", "2026-01-0\xC3\xA9x"},  // the eleventh byte is inside a character
      {"2026-01-05\xC3\xA9", "2026-01-05"},
  };
  for (const Case& c : cases) EXPECT_EQ(kb_date_part(c.timestamp), c.date) << c.timestamp.value_or("(none)");
}

TEST(FactRecordPieces, NotesTitle) {
  const std::pair<std::string, std::string> cases[] = {
      {"/notes/thermo.md", "thermo.md"}, {"thermo.md", "thermo.md"}, {"/notes/folder/", "folder"},
      {"/notes/folder/.", "folder"},     {"", "notes"},             {"/", "notes"},
      {"//", "notes"},                   {"..", "notes"},           {"/notes/..", "notes"},
      {"/notes/\xFFx.md", "\xEF\xBF\xBDx.md"},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(kb_notes_title(path), title) << path;
}

TEST(FactRecordPieces, ChainRecordsCarryNoIdAndOnlyTheOptionalsTheyHave) {
  std::vector<store::graph::GraphNode> nodes(3);
  nodes[0].id = "p1";
  nodes[1].id = "p2";
  nodes[2].id = "p3";
  store::graph::GraphChain plain{"ch1", {"p1", "p2"}, "p3"};
  plain.relation = store::graph::ChainRelation::contradicts;
  store::graph::GraphChain full = plain;
  full.relation = store::graph::ChainRelation::responds_to;
  full.topic = "t";
  full.attribution = "a";
  const store::graph::GraphModel model = store::graph::build_graph_model(std::move(nodes), {plain, full});
  ASSERT_EQ(model.chains.size(), 2u);
  EXPECT_EQ(base::to_json_value(kb_chain_record(model, model.chains[0])),
            Json::parse(R"({"premises":["p1","p2"],"conclusion":"p3","relation":"contradicts"})"));
  EXPECT_EQ(base::to_json_value(kb_chain_record(model, model.chains[1])),
            Json::parse(R"({"premises":["p1","p2"],"conclusion":"p3","relation":"respondsTo","topic":"t","attribution":"a"})"));
}

using testing::ScriptedKnowledge;

TEST(KbResources, AddressesAreComparedByteForByte) {
  auto source = std::make_shared<ScriptedKnowledge>();
  source->session_markdown["c1"] = "# Thermo";
  struct Case {
    std::string address;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"corvanel://notebook", "# Notebook"},
      {"corvanel://notebook/", std::nullopt},
      {"corvanel://notebookx", std::nullopt},
      {"Corvanel://notebook", std::nullopt},
      {"corvanel://note", std::nullopt},
      {"corvanel://session/", std::nullopt},
      {"corvanel://session/c1", "# Thermo"},
      {"corvanel://session/c2", std::nullopt},
      {"corvanel://SESSION/c1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = read_kb_resource(source, c.address);
    ASSERT_TRUE(read) << c.address;
    EXPECT_EQ(*read, c.text) << c.address;
  }
  EXPECT_EQ(source->asked(), (std::vector<std::string>{"notebook:(all)", "markdown:c1", "markdown:c2"}));
}

TEST(KbResources, ANotebookFailureKeepsItsText) {
  auto source = std::make_shared<ScriptedKnowledge>();
  source->failure = "I/O error: no graph";
  const auto read = read_kb_resource(source, "corvanel://notebook");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "I/O error: no graph");
}

}  // namespace
}  // namespace corvanel::kb
