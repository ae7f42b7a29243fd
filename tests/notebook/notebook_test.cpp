/*
 * Checks that a knowledge graph and its chat sessions become a Markdown notebook and a JSON
 * notebook document, from single chain lines and prose cuts up to whole exports. The broad cases
 * open a graph store and a chat store on one data folder, render with a fixed export time, and
 * compare with stored golden files or literal text. The layout cases skip the disk: a fixture
 * gathers facts and parsed sessions in memory, and the layout runs once they are all added. The
 * last case keeps a document between calls, changes one source file, and compares the next answer
 * with one built without the kept document.
 */
#include "notebook/document_layout.h"
#include "notebook/export.h"
#include "store/graph/store.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace corvanel::notebook {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::write_file;

// Namespace-scope constants in one file are initialised in the order they are defined, so this
// must stay above kNotebookData, which is built from it.
const fs::path kGoldenDir = CORVANEL_EXPORT_GOLDEN_DIR;
const fs::path kNotebookData = kGoldenDir / "notebook_data";
// A fixed time keeps the golden output independent of the clock. The expected texts below show
// just its date part, 2026-04-02.
constexpr std::string_view kExportTime = "2026-04-02T12:30:00.000Z";

// The actual text goes to golden_file together with the path, and what that returns is the
// expected side. The file name is printed on a mismatch, because one test checks several files.
void expect_notebook_golden(const std::string& actual, const std::string& name) {
  EXPECT_EQ(actual, corvanel::testing::golden_file(actual, kGoldenDir / name)) << name;
}

// EXPECT is used because ASSERT cannot return from a function that gives a value. After a failed
// serialization the caller still gets whatever is in the string, so its own comparison is likely
// to fail too.
std::string document_json(const NotebookDocument& document) {
  std::string out;
  EXPECT_TRUE(serialize_notebook_document(document, out).has_value());
  return out;
}

TEST(NotebookGolden, FixtureMapAsMarkdownAndDocument) {
  const store::graph::GraphStore graph(kNotebookData);
  const store::session::ChatStore chats(kNotebookData);
  auto markdown = render_notebook_markdown(graph, chats, std::nullopt, kExportTime);
  ASSERT_TRUE(markdown.has_value()) << markdown.error().text();
  expect_notebook_golden(*markdown, "notebook.md");
  auto document = build_notebook_document(graph, chats, kExportTime);
  ASSERT_TRUE(document.has_value()) << document.error().text();
  // The serializer ends its output without a line break, as the literal comparison for the empty
  // folder shows, so one is added here to match the stored file.
  expect_notebook_golden(document_json(*document) + "\n", "notebook.json");
}

TEST(NotebookMarkdown, DisciplineFilters) {
  const store::graph::GraphStore graph(kNotebookData);
  const store::session::ChatStore chats(kNotebookData);
  // The same text serves a filter that matches nothing: "physics" has no facts in this data, and
  // the reader gets the empty-map message and not a bare title.
  const std::string empty_map =
      "# Notebook\n\n*Exported 2026-04-02.*\n\nYour knowledge map is empty — nothing has been extracted yet. Start a "
      "session or import notes to build it.\n";
  EXPECT_EQ(render_notebook_markdown(graph, chats, "physics", kExportTime).value(), empty_map);

  // "unsorted" takes the facts without a key only: "Star signs", whose key the table does not
  // know, is under "Unsorted" in the whole notebook but not picked here.
  EXPECT_EQ(render_notebook_markdown(graph, chats, "unsorted", kExportTime).value(),
            "# Notebook\n\n*Exported 2026-04-02.*\n\n## Unsorted\n\n### Other\n\n- **Free fact** — No source at all.\n");

  // A chain with a premise in another discipline is left out under the filter.
  const std::string biology = render_notebook_markdown(graph, chats, "biology", kExportTime).value();
  // Chain lines name the facts as stored, untrimmed.
  EXPECT_NE(biology.find("  - *Transport:* Diffusion →  Osmosis \n"), std::string::npos) << biology;
  // "supports" is the verb format_chain_line writes for that relation, so its absence from the
  // whole text shows that the chain reaching into another discipline was dropped.
  EXPECT_EQ(biology.find("supports"), std::string::npos) << biology;
  EXPECT_EQ(biology.find("## Imported notes"), std::string::npos) << biology;
}

// A folder without any files is a valid empty map, not an error. The time "2026" is shorter than a
// date and is printed whole, while a full timestamp is reduced to its first ten characters.
TEST(NotebookMarkdown, EmptyFolderAndShortExportTime) {
  corvanel::testing::TempDir dir;
  const store::graph::GraphStore graph(dir.path());
  const store::session::ChatStore chats(dir.path());
  const std::string text = render_notebook_markdown(graph, chats, std::nullopt, "2026").value();
  EXPECT_TRUE(text.starts_with("# Notebook\n\n*Exported 2026.*\n\nYour knowledge map is empty")) << text;
  auto document = build_notebook_document(graph, chats, "2026-04-02T00:00:00Z");
  EXPECT_EQ(document_json(document.value()),
            R"({"exportedAt":"2026-04-02","disciplines":[],"passages":[],"passagesOmitted":0,"sessions":[],"notes":[]})");
}

TEST(NotebookMarkdown, UnreadableMapIsAnError) {
  corvanel::testing::TempDir dir;
  // This is well-formed JSON of the wrong shape. Unlike a missing file, it has to surface as an
  // error from both entry points, or a damaged map would be exported as an empty one.
  write_file(dir.path() / "graph" / "sources.json", "[1, 2]");
  const store::graph::GraphStore graph(dir.path());
  const store::session::ChatStore chats(dir.path());
  EXPECT_FALSE(render_notebook_markdown(graph, chats, std::nullopt, kExportTime).has_value());
  EXPECT_FALSE(build_notebook_document(graph, chats, kExportTime).has_value());
}

TEST(FormatChainLine, Relations) {
  NotebookKnowledge knowledge;
  // Just "p" has a fact, named "P". The ids "q" and "c" have none, so the expected lines show them
  // as they stand: premises "p" and "q" print as "P + q".
  knowledge.facts.resize(1);
  knowledge.facts[0].id = "p";
  knowledge.facts[0].name = "P";
  const NotebookFactLinks links(knowledge);
  using store::graph::ChainRelation;
  struct Case {
    ChainRelation relation;
    std::optional<std::string> attribution;
    std::string line;
  };
  // Attribution is trimmed before use: " Ann " prints as "(Ann)", and " \t" leaves nothing, so no
  // brackets appear. An entails chain is drawn with an arrow and drops its attribution even when
  // one is given.
  const std::vector<Case> cases = {
      {ChainRelation::entails, " Ann ", "P + q → c"},
      {ChainRelation::supports, " Ann ", "P + q supports c (Ann)"},
      {ChainRelation::supports, " \t", "P + q supports c"},
      {ChainRelation::contradicts, std::nullopt, "P + q contradicts c"},
      {ChainRelation::responds_to, "Bo", "P + q responds to c (Bo)"},
  };
  for (const Case& c : cases) {
    store::graph::GraphChain chain;
    chain.premises = {"p", "q"};
    chain.conclusion = "c";
    chain.relation = c.relation;
    chain.attribution = c.attribution;
    EXPECT_EQ(format_chain_line(chain, links), c.line);
  }
}

TEST(NotebookFactLinks, NamesAndConcludingChainsByTheFirstFactOfAnId) {
  NotebookKnowledge knowledge;
  // Id "a" occurs twice on purpose, at positions 0 and 2, so the lookup has to choose between "A"
  // and "A again".
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{"a", "A"}, {"b", "B"}, {"a", "A again"}}) {
    store::graph::GraphNode fact;
    fact.id = id;
    fact.name = name;
    knowledge.facts.push_back(fact);
  }
  const auto chain = [](std::vector<std::string> premises, std::string conclusion) {
    store::graph::GraphChain c;
    c.premises = std::move(premises);
    c.conclusion = std::move(conclusion);
    c.relation = store::graph::ChainRelation::entails;
    return c;
  };
  // Conclusions by position are a, b, nowhere, a. Fact "a" must therefore report 0 and 3, and "b"
  // reports 1. Position 2 concludes in an id without a fact, so it appears under none of the facts
  // checked below.
  knowledge.chains = {chain({"b"}, "a"), chain({"gone"}, "b"), chain({"a"}, "nowhere"), chain({"b", "a"}, "a")};
  const NotebookFactLinks links(knowledge);

  EXPECT_EQ(links.name_or_id("a"), "A");  // the first fact of an id names it
  EXPECT_EQ(links.name_or_id("gone"), "gone");
  // Copies the returned range into a vector, so that results can be compared with a literal list
  // and with each other.
  const auto positions = [&](std::size_t fact) {
    const auto chains = links.chains_concluding_in(knowledge.facts[fact]);
    return std::vector<std::uint32_t>(chains.begin(), chains.end());
  };
  EXPECT_EQ(positions(0), (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(positions(1), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(positions(2), positions(0));  // a repeated id shows the same chains
  EXPECT_EQ(format_chain_line(knowledge.chains[3], links), "B + A → A");
  EXPECT_EQ(format_chain_line(knowledge.chains[1], links), "gone → B");
}

TEST(CutPassageProse, PrefersBalancedBreaks) {
  struct Case {
    std::string prose;
    // Counted in bytes: an allowance of 3 for "ab" followed by a two-byte character would cut
    // inside that character, so the result steps back to "ab".
    std::size_t allowance;
    std::string cut;
  };
  // In the first case the paragraph breaks start at bytes 3 and 8. Both fit in 12, so the later
  // one wins and 8 bytes remain. Blanks before a chosen break are dropped, as in "one". A break at
  // the very start would leave nothing, so "\n\nabc" with 4 is cut by character instead. The split
  // literal before "cd" is needed because a hex escape would otherwise swallow those letters as
  // digits.
  const std::vector<Case> cases = {
      {"one\n\ntwo\n\nthree", 12, "one\n\ntwo"},
      {"one  \n\ntwo", 9, "one"},
      // The later break would leave "$$" open: the earlier one is taken.
      {"a\n\n$$x\n\ny$$", 10, "a"},
      {"a\n\n```\ncode\n\nmore```", 17, "a"},
      // No paragraph break fits: a line break, then the character boundary.
      {"one\ntwo three", 10, "one"},
      {"onetwothree", 5, "onetw"},
      {"ab\xC3\xA9" "cd", 3, "ab"},
      {"\n\nabc", 4, "\n\nab"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_passage_prose(c.prose, c.allowance), c.cut) << c.prose;
}

// A map of one session in memory: `facts` facts, each drawn from the listed messages.
struct LayoutFixture {
  NotebookKnowledge knowledge;
  NotebookSessions sessions;

  // The id argument is the key in both maps, whatever "id" the JSON holds, so the two should
  // agree. A failed ASSERT leaves just this method; the calling test carries on without the
  // session.
  void add_session(const std::string& id, const std::string& json) {
    auto record = store::session::parse_session_record(json);
    ASSERT_TRUE(record.has_value()) << record.error().text();
    // Must come before the record is moved into the session map, since it reads the date and title
    // out of it.
    knowledge.origins[id] = {NotebookOriginKind::session, record->created_at, record->title};
    sessions.emplace(id, std::move(*record));
  }
  void add_fact(const std::string& id, std::vector<store::graph::ProvenancePoint> provenance) {
    store::graph::GraphNode node;
    node.id = id;
    node.name = id;
    node.statement = "s";
    node.provenance = std::move(provenance);
    // The first provenance point also decides the fact's first chat. The check matters because
    // front() on an empty vector is undefined.
    if (!node.provenance.empty()) node.first_chat = node.provenance.front().chat_id;
    knowledge.facts.push_back(std::move(node));
  }
  // Lays out whatever has been added so far, so call it after the last add_session and add_fact.
  NotebookDocument lay_out() const { return layout_notebook_document(knowledge, sessions, kExportTime); }
};

// The text is pasted into the JSON unescaped, so callers must pass strings without quotes,
// backslashes or line breaks.
std::string assistant_json(const std::string& id, const std::string& text) {
  return R"({"role":"assistant","id":")" + id + R"(","content":[{"type":"text","text":")" + text + R"("}]})";
}
// Pads an SVG to exactly the given number of bytes. The opening tag takes 40 and the closing one
// 6, so 60 gives 14 spaces; below 46 the unsigned subtraction would wrap. Single quotes inside the
// tag keep the enclosing JSON string valid.
std::string figure_json(const std::string& id, std::size_t bytes) {
  const std::string head = "<svg xmlns='http://www.w3.org/2000/svg'>";
  const std::string svg = head + std::string(bytes - head.size() - 6, ' ') + "</svg>";
  return R"({"role":"custom","id":"steer-)" + id + R"(","customType":"subagent-steer","content":"figure ready",)"
         R"("details":{"jobId":")" + id + R"(","kind":"visual","result":{"svg":")" + svg + R"("}}})";
}

TEST(NotebookLayout, SharedPassagesAndThePerFactLimit) {
  LayoutFixture f;
  f.add_session("c", R"({"id":"c","title":"T","createdAt":"2026-01-01T00:00:00Z","messages":[)" + assistant_json("m1", "one") + "," +
                         assistant_json("m2", "two") + "," + assistant_json("m3", "three") + "," +
                         assistant_json("m4", "four") + "]}");
  f.add_session("d", R"({"id":"d","title":"U","messages":[)" + assistant_json("m1", "other") + "]}");
  // Five sources in two sessions. The first three messages of "c" use up the fact's three
  // passages, so m4 gets no entry, while "d" is still listed because it is a different session.
  f.add_fact("first", {{"c", "m1"}, {"c", "m2"}, {"c", "m3"}, {"c", "m4"}, {"d", "m1"}});
  f.add_fact("second", {{"c", "m1"}});
  const NotebookDocument document = f.lay_out();
  ASSERT_EQ(document.passages.size(), 3u);
  const auto& first = document.disciplines.at(0).clusters.at(0).nodes.at(0).sources;
  ASSERT_EQ(first.size(), 4u);  // the fourth message of "c" is not listed; "d" stays without passage
  // Passage numbers count from one, so the third source refers to the element at index 2 of the
  // passages.
  EXPECT_EQ(first[2].passage, 3u);
  EXPECT_EQ(first[3].label, "U");
  EXPECT_EQ(first[3].passage, std::nullopt);
  EXPECT_EQ(first[3].date, std::nullopt);
  const auto& second = document.disciplines.at(0).clusters.at(0).nodes.at(1).sources;
  ASSERT_EQ(second.size(), 1u);
  // The second fact cites m1 as well and reuses passage 1. Its text is embedded under the first
  // fact, so here it is a reference without embedding, and the document keeps three passages.
  EXPECT_EQ(second[0].passage, 1u);
  EXPECT_FALSE(second[0].embed);
  EXPECT_TRUE(first[0].embed);
}

// Session "c" with `count` teaching messages m0, m1, ..., and a fact from each.
void add_facts_of_one_passage_each(LayoutFixture& f, int count) {
  std::string messages;
  for (int i = 0; i < count; ++i) messages += (i ? "," : "") + assistant_json("m" + std::to_string(i), "t");
  f.add_session("c", R"({"id":"c","title":"T","messages":[)" + messages + "]}");
  for (int i = 0; i < count; ++i) f.add_fact("f" + std::to_string(i), {{"c", "m" + std::to_string(i)}});
}

TEST(NotebookLayout, ThreeHundredPassagesAtMost) {
  LayoutFixture f;
  // Messages m0 to m299 fill the limit. The omitted count goes by citation and not by distinct
  // message, which is why citing m301 a second time raises it from 2 to 3.
  add_facts_of_one_passage_each(f, 302);
  f.add_fact("again", {{"c", "m301"}});
  const NotebookDocument document = f.lay_out();
  EXPECT_EQ(document.passages.size(), 300u);
  EXPECT_EQ(document.passages_omitted, 3u);  // m300, m301, and m301 once more
}

TEST(NotebookLayout, PassagesOmittedOfASessionFirstNamedAfterTheLimit) {
  LayoutFixture f;
  // Exactly 300 passages use up the limit before session "d" is cited, so its messages must still
  // be examined to count what was left out.
  add_facts_of_one_passage_each(f, 300);
  // Only messages that give a passage count: teaching text, or a send_to_user message.
  f.add_session("d", R"({"id":"d","title":"U","messages":[)" + assistant_json("text", "t") + "," +
                         assistant_json("blank", "  ") + "," +
                         R"({"role":"assistant","id":"failed","stopReason":"error","content":[{"type":"text","text":"t"}]},)"
                         R"({"role":"assistant","id":"sent","content":[{"type":"toolCall","id":"k","name":"send_to_user","arguments":{"message":"hi"}}]},)"
                         R"({"role":"user","id":"asked","content":"q"}]})");
  // Six citations, two of them counted. The blank text, the turn that stopped with an error, the
  // learner's own message and the unknown id "none" would give no passage anyway.
  f.add_fact("late", {{"d", "text"}, {"d", "blank"}, {"d", "failed"}, {"d", "sent"}, {"d", "asked"}, {"d", "none"}});
  const NotebookDocument document = f.lay_out();
  EXPECT_EQ(document.passages.size(), 300u);
  EXPECT_EQ(document.passages_omitted, 2u);  // "text" and "sent"
}

TEST(NotebookLayout, FigureLimits) {
  LayoutFixture f;
  // 600,000 bytes is never taken; the small one after it is. Then sixteen figures of 512 KiB
  // fill the 8 MiB budget of the document, less what the small one took.
  std::string messages = figure_json("big", 600'000) + "," + figure_json("small", 100) + "," + assistant_json("m0", "t");
  for (int i = 1; i <= 5; ++i) {
    for (int k = 0; k < 4; ++k) messages += "," + figure_json("g" + std::to_string(i * 10 + k), 524'288);
    messages += "," + assistant_json("m" + std::to_string(i), "t");
  }
  f.add_session("c", R"({"id":"c","title":"T","messages":[)" + messages + "]}");
  for (int i = 0; i <= 5; ++i) f.add_fact("f" + std::to_string(i), {{"c", "m" + std::to_string(i)}});
  const NotebookDocument document = f.lay_out();
  // Guards the fixed indexes below; without it a short list would be read out of range.
  ASSERT_GE(document.passages.size(), 6u);
  EXPECT_TRUE(document.passages[0].truncated);
  // The small figure and the text. The passage is marked truncated because the big figure was
  // dropped, yet that drop does not stop the next figure from being taken.
  ASSERT_EQ(document.passages[0].parts.size(), 2u);
  EXPECT_EQ(std::get<NotebookFigure>(document.passages[0].parts[0]).svg.size(), 100u);
  std::size_t figures = 0;
  for (const auto& passage : document.passages) {
    for (const auto& part : passage.parts) figures += std::holds_alternative<NotebookFigure>(part);
  }
  EXPECT_EQ(figures, 1u + 15u);  // 100 + 15 * 524,288 <= 8 MiB < 100 + 16 * 524,288
  EXPECT_FALSE(document.passages[1].truncated);
  // Passages 1 to 3 take four figures each, twelve in all. The one at index 4 belongs to m4 and
  // has room for three more, so its fourth is dropped and it is marked truncated.
  EXPECT_TRUE(document.passages[4].truncated);
}

TEST(NotebookLayout, RemovedAndImportedSources) {
  LayoutFixture f;
  f.knowledge.origins["src"] = {NotebookOriginKind::imported_notes, "2026-01-01T00:00:00Z", "dir/notes.md"};
  // "gone" has no entry in the origins and counts as removed. Its two points fold into one source
  // at the place of the first, so three points give two sources. The imported file has an empty
  // message id and is labelled by its name without the folder.
  f.add_fact("fact", {{"gone", "m"}, {"src", ""}, {"gone", "n"}});
  const NotebookDocument document = f.lay_out();
  const auto& sources = document.disciplines.at(0).clusters.at(0).nodes.at(0).sources;
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].kind, NotebookSourceKind::removed);
  EXPECT_EQ(sources[0].label, "Removed session");
  EXPECT_EQ(sources[1].kind, NotebookSourceKind::notes);
  EXPECT_EQ(sources[1].label, "notes.md");
  EXPECT_EQ(sources[1].date, "2026-01-01");
  EXPECT_EQ(document.disciplines[0].clusters[0].label, "Removed session");
}

TEST(IndexSessionFigures, FiguresJoinTheNextTextAndTrailingOnesTheLast) {
  const auto record = store::session::parse_session_record(
      R"({"id":"c","messages":[)" + figure_json("a", 60) + "," + assistant_json("m1", "x") + "," + figure_json("b", 70) +
      "," + assistant_json("m2", "y") + "," + figure_json("c", 80) + "]}");
  ASSERT_TRUE(record.has_value());
  const SessionPassageIndex index = index_session_figures(*record);
  // The figure before m1 comes first, then the text. Figure "c" has no text after it, so it is
  // appended to m2, giving the order figure, "y", figure.
  ASSERT_EQ(index.at("m1").size(), 2u);
  EXPECT_TRUE(index.at("m1")[0].figure);
  ASSERT_EQ(index.at("m2").size(), 3u);
  EXPECT_EQ(index.at("m2")[1].text, "y");
  // For a figure part the text holds the SVG itself, hence the 80 bytes asked of figure_json.
  EXPECT_EQ(index.at("m2")[2].text.size(), 80u);
}

// The document kept between calls: answered again while the files it came from are unchanged,
// and every change to one of them, made after it was kept (the files settled first), is in the
// next answer, which is the one a fresh read gives.
TEST(NotebookDocumentKept, EveryChangeToAFileTheDocumentCameFromIsSeenByTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> change;
  };
  // Replaces the first match only, and a missing match fails the test so that a case cannot pass
  // without changing anything. Three of the four edits keep the file's length, as "Osmosis" to
  // "Osmosys" does, so a check by size alone would miss them.
  const auto edit = [](const fs::path& file, std::string_view from, std::string_view to) {
    std::string text = corvanel::testing::read_file(file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_file(file, text);
  };
  const Case cases[] = {
      {"a fact renamed", [&](const fs::path& data) { edit(data / "graph" / "nodes.jsonl", "Osmosis", "Osmosys"); }},
      {"an argument's topic changed", [&](const fs::path& data) { edit(data / "graph" / "chains.jsonl", "Transport", "Transfer"); }},
      {"a notes file renamed", [&](const fs::path& data) { edit(data / "graph" / "sources.json", "bio basics", "bio bases!"); }},
      {"a session retitled", [&](const fs::path& data) { edit(data / "chats" / "chat_cells.json", "\"Cells\"", "\"Celts\""); }},
      {"a session removed", [](const fs::path& data) { fs::remove(data / "chats" / "chat_figs.json"); }},
      {"a missing session written",
       [](const fs::path& data) {
         write_file(data / "chats" / "chat_gone.json",
                    R"({"id":"chat_gone","title":"Back again","createdAt":"2026-03-01T00:00:00.000Z","messages":[]})");
       }},
  };
  // Each case gets its own copy of the data, so changes do not mix. All copies are made before the
  // single wait below, which then serves the six cases together.
  std::vector<corvanel::testing::TempDir> dirs(std::size(cases));
  for (const auto& dir : dirs) fs::copy(kNotebookData, dir.path(), fs::copy_options::recursive);
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // past the clock's coarsest tick: reads are kept

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path data = dirs[i].path();
    const store::graph::GraphStore graph(data);
    const store::session::ChatStore chats(data);
    const auto keep = new_notebook_document_keep();
    // Builds without the kept document and so gives the reference answer. An error is turned into
    // text, so a refusal can be compared like any other result.
    auto fresh = [&] {
      auto document = build_notebook_document(graph, chats, kExportTime);
      return document ? document_json(*document) : "refused: " + document.error().text();
    };
    auto kept = [&](std::string_view at = kExportTime) {
      auto document = build_notebook_document(graph, chats, at, keep.get());
      return document ? document_json(*document) : "refused: " + document.error().text();
    };
    // The first call fills the kept document and the second must repeat it. Comparing with a fresh
    // build in between shows that keeping it does not alter the content.
    const std::string before = kept();
    EXPECT_EQ(before, fresh());
    EXPECT_EQ(kept(), before);
    // The kept document is dated by each call.
    const std::string next_day = kept("2026-04-03T08:00:00.000Z");
    EXPECT_NE(next_day.find(R"("exportedAt":"2026-04-03")"), std::string::npos) << next_day;

    cases[i].change(data);
    // Two checks are needed: differing from the earlier answer rules out a stale document, and
    // matching a fresh build rules out one that was just partly renewed. The stores stay open
    // across the change, so they too must notice it.
    const std::string after = kept();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, fresh());
  }
}

}  // namespace
}  // namespace corvanel::notebook
