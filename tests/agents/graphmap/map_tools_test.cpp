/*
 * Checks how the stored knowledge graph is turned into sessions and propositions, and how the map
 * tools word them as replies. The fixture writes graph files to a temporary folder,
 * `StoreGraphMap` reads them, and the tools format what the map returns. Tests work upwards
 * through these layers: map queries first, then the pattern and file name helpers, then exact
 * reply texts for the audit and teaching tools. The last tests cover empty, refused and damaged
 * folders and the lookup of chat titles. Reply texts are compared literally, so a change of
 * wording or order in a tool has to be matched here.
 */
#include "agents/tools/graphmap/map_tools.h"

#include "base/async/runtime.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace corvanel::agents::graphmap {
namespace {

using corvanel::testing::TempDir;
using corvanel::testing::write_file;
using corvanel::tools::TextBody;
using corvanel::tools::ToolReply;

// The UTF-8 bytes of an em dash, joined into the expected replies so that they do not depend on
// the encoding of this source file.
const std::string kDash = "\xE2\x80\x94";

// `std::get` throws if the reply carries another kind of body, so a wrong kind fails the test
// instead of passing as empty text.
std::string text_of(const ToolReply& reply) { return std::get<TextBody>(reply.body).text; }

// A small map: two chats, one imported file, a source id the sources document lacks, and a
// proposition without provenance. Node ids repeat on a later line (folded into the first).
constexpr const char* kNodes =
    R"({"id":"prop_1","name":"Newton's first law","statement":"A body keeps its velocity unless a force acts.","aliases":["Law of inertia"],"createdAt":"2026-03-01T10:00:00.000Z","provenance":[{"chatId":"chat_b","messageId":"m1"}],"discipline":"physics"}
{"id":"prop_2","name":"Photosynthesis","statement":"Plants turn light into sugar.","aliases":[],"createdAt":"2026-03-05T09:00:00.000Z","provenance":[{"chatId":"src_file","messageId":"x"}],"discipline":"no-such-key"}
{"id":"prop_3","name":"Inertia","statement":"Mass resists changes of motion.","aliases":["*ab"],"provenance":[],"discipline":"physics"}
{"id":"prop_4","name":"Newtonian fluid","statement":"Viscosity does not depend on shear rate.","aliases":["NEWTON fluid"],"createdAt":"2026-02-01T08:00:00.000Z","provenance":[{"chatId":"chat_b","messageId":"m2"}]}
{"id":"prop_5","name":"\u00c9nergie cin\u00e9tique","statement":"E = mv\u00b2/2","aliases":[],"provenance":[{"chatId":"chat_a","messageId":"m3"}]}
{"id":"prop_6","name":"Orphan source fact","statement":"From a source gone missing.","aliases":[],"createdAt":"2026-03-05T09:00:00.000Z","provenance":[{"chatId":"src_gone","messageId":"x"}]}
{"id":"prop_1","name":"ignored","statement":"A body keeps its velocity unless a force acts.","aliases":["First law"],"provenance":[{"chatId":"chat_c","messageId":"m9"}]}
)";

// The path mixes backslashes and a slash, so the expected name `week 1.md` needs both treated as
// separators.
constexpr const char* kSources = R"({"src_file":{"id":"src_file","filePath":"C:\\notes\\biology/week 1.md"}})";

class MapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "graph" / "nodes.jsonl", kNodes);
    write_file(dir / "graph" / "sources.json", kSources);
  }
  // Each call builds a new store and map over the same folder, so no state carries over between
  // queries in a test.
  GraphMapPtr map() {
    auto graph = std::make_shared<const store::graph::GraphStore>(dir.path());
    return std::make_shared<StoreGraphMap>(graph, [](std::string_view id) -> std::optional<std::string> {
      // Only `chat_b` has a title. The other chat falls back to its id as the display name.
      if (id == "chat_b") return "Mechanics review";
      return std::nullopt;  // chat_a: deleted or untitled
    });
  }
  TempDir dir;
};

TEST_F(MapFixture, BirthSessionsAreNamedCountedAndOrderedByLastActivity) {
  // `chat_b` owns prop_1 (1 March) and prop_4 (1 February), so its count is 2, its creation date
  // the earlier and its last activity the later. `chat_a` has no dates and comes last. `src_gone`
  // is still a file, named by its id, though the sources document lacks it. prop_3 has no
  // provenance and counts for no session.
  auto sessions = map()->birth_sessions();
  ASSERT_TRUE(sessions) << sessions.error();
  std::vector<MapSession> expected = {
      {"src_file", "week 1.md", "file", "2026-03-05T09:00:00.000Z", "2026-03-05T09:00:00.000Z", 1},
      {"src_gone", "src_gone", "file", "2026-03-05T09:00:00.000Z", "2026-03-05T09:00:00.000Z", 1},
      {"chat_b", "Mechanics review", "chat", "2026-02-01T08:00:00.000Z", "2026-03-01T10:00:00.000Z", 2},
      {"chat_a", "chat_a", "chat", std::nullopt, std::nullopt, 1},
  };
  EXPECT_EQ(*sessions, expected);

  auto born = map()->session_propositions("chat_b");
  // Two layers are tested here: the outer one says whether the read worked, the inner one whether
  // the session is known.
  ASSERT_TRUE(born && *born);
  ASSERT_EQ((*born)->size(), 2u);
  EXPECT_EQ((**born)[0].id, "prop_1");
  // The repeated prop_1 line adds its alias `First law` after the existing one, while its name
  // `ignored` is dropped.
  EXPECT_EQ((**born)[0].aliases, (std::vector<std::string>{"Law of inertia", "First law"}));
  EXPECT_EQ((**born)[1].id, "prop_4");
  // The map compares ids exactly, without trimming or case folding; trimming happens in the tools.
  // `chat_c` appears only on the repeated prop_1 line, and a folded line does not create a birth
  // session.
  for (const char* unknown : {"CHAT_B", " chat_b", "", "chat_c"}) {
    auto none = map()->session_propositions(unknown);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << unknown;
  }
}

TEST_F(MapFixture, FindMatchesNamesStatementsAndAliasesCaseInsensitively) {
  // Uses EXPECT plus an `if` because gtest's ASSERT macros return without a value, which a lambda
  // returning a vector cannot do.
  auto ids = [&](std::string_view pattern) {
    std::vector<std::string> found;
    auto hits = map()->find_propositions(pattern);
    EXPECT_TRUE(hits);
    if (hits) {
      for (const auto& hit : *hits) found.push_back(hit.id);
    }
    return found;
  };
  using Ids = std::vector<std::string>;
  // A blank pattern, whether empty or only whitespace, lists everything in file order.
  EXPECT_EQ(ids(""), (Ids{"prop_1", "prop_2", "prop_3", "prop_4", "prop_5", "prop_6"}));
  EXPECT_EQ(ids("  \t"), ids(""));
  EXPECT_EQ(ids("newton"), (Ids{"prop_1", "prop_4"}));  // prop_4 by name and alias: listed once
  EXPECT_EQ(ids("newton*"), (Ids{"prop_1", "prop_4"}));
  // With a star present the pattern is anchored at both ends: `Newton's first law` starts with
  // `newton'`, but `Newtonian fluid` does not.
  EXPECT_EQ(ids("newton'*"), (Ids{"prop_1"}));
  EXPECT_EQ(ids("*law"), (Ids{"prop_1"}));             // an alias ends with it; anchored at the end
  // prop_1 is found through its alias `Law of inertia`, prop_3 through its name.
  EXPECT_EQ(ids("inert"), (Ids{"prop_1", "prop_3"}));
  EXPECT_EQ(ids("n?wton"), (Ids{"prop_1", "prop_4"}));
  // `?` stands for exactly one character, and `newton` has two between the `n` and `ton`.
  EXPECT_EQ(ids("n?ton"), Ids{});
  EXPECT_EQ(ids("\xC3\x89NERGIE"), (Ids{"prop_5"}));    // full Unicode lower-casing
  EXPECT_EQ(ids("*b"), (Ids{"prop_3"}));                // `*ab`: the pattern's star stays a wildcard
  EXPECT_EQ(ids("zebra"), Ids{});
}

TEST(MapGlob, StandardWildcardMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A pattern containing a star must cover the whole text: `ab*c` fails on `abcd` because the `d`
  // is left over. Without a star it may match anywhere, so `abc` is found in `xabcd`. A star may
  // match nothing, which is why `**` accepts empty text, but `?` may not, so `a?c` rejects `ac`.
  for (const auto& [pattern, text, matches] : std::vector<Case>{
           {"*b", "*ab", true},
           {"*b", "ab", true},
           {"a*", "*a", false},
           {"*a*", "x*a", true},
           {"a*c", "abbbc", true},
           {"a*c", "abbbd", false},
           {"a?c", "abc", true},
           {"a?c", "ac", false},
           {"**", "", true},
           {"*", "anything", true},
           {"abc", "abc", true},
           {"abc", "xabcd", true},   // no star: wrapped
           {"ab*c", "abcd", false},
           {"*x*y", "axbxcy", true},
           {"\xC3\xA9*", "\xC3\x89t\xC3\xA9", true},  // é* against Été
           {"?", "\xC3\xA9", true},                    // one character, two bytes
       }) {
    // Only the pattern is compiled; the text goes in as written. The match of `é*` against `Été`
    // therefore relies on the matcher lower-casing the text itself.
    EXPECT_EQ(map_glob_matches(compile_map_pattern(pattern), text), matches) << pattern << " / " << text;
  }
  // Compiling trims, lower-cases and, when there is no star, wraps the pattern in stars. A `?`
  // alone does not prevent the wrapping. The result is UTF-32, so one element is one code point.
  EXPECT_EQ(compile_map_pattern(" Ab?"), U"*ab?*");
  EXPECT_EQ(compile_map_pattern("ab*"), U"ab*");
}

TEST(MapSourceName, LastComponentOrTheWholePath) {
  EXPECT_EQ(source_file_name("/home/u/notes/bio.md"), "bio.md");
  EXPECT_EQ(source_file_name("C:\\notes\\chem.txt"), "chem.txt");
  // A trailing separator is skipped, so the last real component is used.
  EXPECT_EQ(source_file_name("notes/"), "notes");
  EXPECT_EQ(source_file_name("plain.md"), "plain.md");
  // `..` does not count as a file name, so the whole path comes back.
  EXPECT_EQ(source_file_name("notes/.."), "notes/..");
  EXPECT_EQ(source_file_name(""), "");
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(source_file_name("a/b\xFF.md"), "b\xEF\xBF\xBD.md");
}

TEST_F(MapFixture, AuditToolsAnswerTheirLines) {
  auto tools = audit_map_tools(map());
  ASSERT_EQ(tools.size(), 3u);
  auto run = [&](std::size_t index, const Json& arguments) {
    // Calls `answer` directly, without a runtime. The reference cast throws if a tool in the list
    // is not a `MapTool`.
    return dynamic_cast<const MapTool&>(*tools[index]).answer(arguments);
  };
  EXPECT_EQ(tools[0]->name(), "find");
  // Compared as dumped text, so the order of the keys is part of the expectation too.
  EXPECT_EQ(tools[0]->input_schema().dump(),
            R"({"type":"object","properties":{"pattern":{"type":"string"}},"required":["pattern"]})");
  EXPECT_EQ(tools[1]->input_schema().dump(), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(tools[2]->input_schema().dump(),
            R"({"type":"object","properties":{"session":{"type":"string"}},"required":["session"]})");

  base::Runtime runtime(1, 1);
  // The one query in this test that takes the asynchronous `call` path; the rest use `answer`.
  ToolReply found = runtime.block_on(tools[0]->call(Json{{"pattern", "newton'*"}}, {}));
  EXPECT_FALSE(found.is_error);
  EXPECT_TRUE(found.details.is_null());
  EXPECT_EQ(text_of(found), "prop_1 " + kDash +
                                " Newton's first law: A body keeps its velocity unless a force acts. [born in chat_b] "
                                "[subject: Physics]");
  // prop_1 matches through an alias, yet its line shows only name and statement. prop_3 has no
  // provenance, so the `born in` tag is left out altogether.
  EXPECT_EQ(text_of(run(0, Json{{"pattern", "inertia"}})),
            "prop_1 " + kDash +
                " Newton's first law: A body keeps its velocity unless a force acts. [born in chat_b] [subject: "
                "Physics]\nprop_3 " + kDash + " Inertia: Mass resists changes of motion. [subject: Physics]");
  // The discipline `no-such-key` is not a known subject and reads `none`, the same as a
  // proposition without any discipline.
  EXPECT_EQ(text_of(run(0, Json{{"pattern", "photo"}})),
            "prop_2 " + kDash + " Photosynthesis: Plants turn light into sugar. [born in src_file] [subject: none]");
  for (const Json& arguments : {Json{{"pattern", "zebra"}}}) EXPECT_EQ(text_of(run(0, arguments)), "no matches");
  EXPECT_EQ(text_of(run(0, Json{{"pattern", 5}})), text_of(run(0, Json::object())));  // both: everything

  // The arguments may be null because this tool takes none. The noun follows the count: `1
  // proposition`, `2 propositions`.
  EXPECT_EQ(text_of(run(1, nullptr)),
            "week 1.md " + kDash + " file, 1 proposition (id: src_file)\nsrc_gone " + kDash +
                " file, 1 proposition (id: src_gone)\nMechanics review " + kDash +
                " chat, 2 propositions (id: chat_b)\nchat_a " + kDash + " chat, 1 proposition (id: chat_a)");

  // The tool trims the id before asking the map, so padding and a newline do no harm.
  EXPECT_EQ(text_of(run(2, Json{{"session", "  chat_a\n"}})),
            "prop_5 " + kDash + " \xC3\x89nergie cin\xC3\xA9tique: E = mv\xC2\xB2/2 [born in chat_a] [subject: none]");
  // The message quotes the trimmed id in its original case. Case still matters for the lookup, so
  // `Chat_A` is not `chat_a`.
  EXPECT_EQ(text_of(run(2, Json{{"session", " Chat_A "}})),
            "No session `Chat_A` " + kDash + " call list_sessions for the current ids.");
  // An argument that is not a string is treated as an empty id.
  EXPECT_EQ(text_of(run(2, Json{{"session", 3}})), "No session `` " + kDash + " call list_sessions for the current ids.");
}

TEST_F(MapFixture, TeachingListingToolsAnswerTheirLines) {
  ListSessionsTool sessions(map());
  ListPropositionsTool propositions(map());
  // These sizes pin the descriptions by byte count, so an edit that changes the length of either
  // text must update the number here.
  EXPECT_EQ(sessions.description().size(), 322u);
  EXPECT_EQ(propositions.description().size(), 125u);
  EXPECT_EQ(sessions.input_schema().dump(), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(propositions.input_schema().dump(),
            R"({"type":"object","properties":{"session":{"type":"string","description":"A session id from list_sessions."}},"required":["session"]})");
  EXPECT_EQ(sessions.kind(), corvanel::tools::ToolKind::ordinary);
  EXPECT_EQ(sessions.timeout(), std::chrono::seconds(30));

  ToolReply listed = sessions.answer(Json{{"ignored", true}});
  EXPECT_FALSE(listed.is_error);
  // Unlike the audit listing, this one gives both dates, and a session without any shows `unknown`
  // for each.
  EXPECT_EQ(text_of(listed),
            "week 1.md " + kDash +
                " file, 1 proposition, created 2026-03-05T09:00:00.000Z, last active 2026-03-05T09:00:00.000Z (id: "
                "src_file)\nsrc_gone " + kDash +
                " file, 1 proposition, created 2026-03-05T09:00:00.000Z, last active 2026-03-05T09:00:00.000Z (id: "
                "src_gone)\nMechanics review " + kDash +
                " chat, 2 propositions, created 2026-02-01T08:00:00.000Z, last active 2026-03-01T10:00:00.000Z (id: "
                "chat_b)\nchat_a " + kDash + " chat, 1 proposition, created unknown, last active unknown (id: chat_a)");

  // Lists names only, without ids or statements, in the order the map returns them.
  EXPECT_EQ(text_of(propositions.answer(Json{{"session", " chat_b "}})), "- Newton's first law\n- Newtonian fluid");
  // Begins with the closing backtick, so the expected text is the opening part, the id and this
  // tail. With an empty id the two backticks stand side by side.
  const std::string unknown_tail = "` is known to the map " + kDash + " call list_sessions for the current list of ids.";
  EXPECT_EQ(text_of(propositions.answer(Json{{"session", "CHAT_B"}})), "No session `CHAT_B" + unknown_tail);
  // A missing argument and an explicit null both end up as the empty id.
  EXPECT_EQ(text_of(propositions.answer(Json::object())), "No session `" + unknown_tail);
  EXPECT_EQ(text_of(propositions.answer(Json{{"session", nullptr}})), "No session `" + unknown_tail);
}

TEST(MapTools, AnEmptyFolderAndAFailedRead) {
  TempDir dir;
  auto graph = std::make_shared<const store::graph::GraphStore>(dir.path());
  // The lambda returns `std::nullopt` itself, which converts to the empty optional string the
  // lookup is declared to return.
  auto map = std::make_shared<StoreGraphMap>(graph, [](std::string_view) { return std::nullopt; });
  // Nothing has been written to the folder yet. Missing graph files count as an empty graph, not
  // as a read error.
  EXPECT_EQ(text_of(ListSessionsTool(map).answer(nullptr)),
            "The knowledge graph is empty " + kDash + " no sessions have contributed propositions yet.");
  EXPECT_EQ(text_of(ListPropositionsTool(map).answer(Json{{"session", "x"}})),
            "No session `x` is known to the map " + kDash + " call list_sessions for the current list of ids.");
  EXPECT_EQ(text_of(AuditListSessionsTool(map).answer(nullptr)), "the graph is empty");
  // A blank pattern matches everything, but with no propositions the reply is still `no matches`.
  EXPECT_EQ(text_of(FindTool(map).answer(Json{{"pattern", ""}})), "no matches");

  // A folder written by a newer build is refused by the read guard.
  write_file(dir / "graph" / "format.json", R"({"version":2})");
  const std::string refusal = "the app is older than its data " + kDash +
                              " upgrade before touching the map (graph format 2, this build understands 1)";
  // The map is the one that answered normally above, so the format file has to be noticed on a
  // later read. The two teaching tools say `knowledge graph` in their prefix, the three audit
  // tools just `graph`; the refusal after it is identical.
  for (const auto& [reply, prefix] : std::vector<std::pair<ToolReply, std::string>>{
           {ListSessionsTool(map).answer(nullptr), "Could not read the knowledge graph: "},
           {ListPropositionsTool(map).answer(Json{{"session", "x"}}), "Could not read the knowledge graph: "},
           {FindTool(map).answer(Json{{"pattern", "a"}}), "Could not read the graph: "},
           {AuditListSessionsTool(map).answer(nullptr), "Could not read the graph: "},
           {AuditListPropositionsTool(map).answer(Json{{"session", "x"}}), "Could not read the graph: "},
       }) {
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(text_of(reply), prefix + refusal);
  }

  // A damaged sources document fails the session list, after the nodes read fine.
  TempDir other;
  write_file(other / "graph" / "nodes.jsonl", kNodes);
  // Valid JSON, but the entry lacks the `id` field that the fixture's sources document has.
  write_file(other / "graph" / "sources.json", R"({"src_file":{"filePath":"x"}})");
  auto damaged = std::make_shared<StoreGraphMap>(std::make_shared<const store::graph::GraphStore>(other.path()),
                                                 [](std::string_view) { return std::nullopt; });
  ToolReply reply = ListSessionsTool(damaged).answer(nullptr);
  EXPECT_TRUE(reply.is_error);
  // Only the start of the message is checked; the text after `corrupt store file` is left open.
  EXPECT_TRUE(text_of(reply).starts_with("Could not read the knowledge graph: corrupt store file ")) << text_of(reply);
  // Listing the propositions of one session still works, so the damaged sources document affects
  // only what needs it.
  EXPECT_FALSE(ListPropositionsTool(damaged).answer(Json{{"session", "chat_a"}}).is_error);
}

TEST(MapTools, ChatTitleLookupReadsTheStoredTitle) {
  TempDir dir;
  auto chats = std::make_shared<const store::session::ChatStore>(dir.path());
  store::session::SessionRecord titled;
  titled.id = "chat_t";
  titled.title = "Cell biology";
  ASSERT_TRUE(chats->save_session(titled));
  store::session::SessionRecord untitled;
  untitled.id = "chat_u";
  ASSERT_TRUE(chats->save_session(untitled));
  // Placed among the saved chats but not parseable, to show that a failed read gives no title
  // instead of an error.
  write_file(chats->dir() / "chat_bad.json", "{not json");

  auto lookup = chat_title_lookup(chats);
  // A stored title comes back as it is. An untitled, missing or unreadable chat, or an id shaped
  // like a path, gives an empty optional, for which the map shows the id instead.
  EXPECT_EQ(lookup("chat_t"), "Cell biology");
  EXPECT_EQ(lookup("chat_u"), std::nullopt);
  EXPECT_EQ(lookup("chat_missing"), std::nullopt);
  EXPECT_EQ(lookup("chat_bad"), std::nullopt);
  EXPECT_EQ(lookup("../etc/passwd"), std::nullopt);
}

}  // namespace
}  // namespace corvanel::agents::graphmap
