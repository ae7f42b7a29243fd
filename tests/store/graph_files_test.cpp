// The graph folder's files as stored bytes: the format stamp's guards, the folded views of the
// node and chain logs, appends after torn lines, lines that do not read, sources.json,
// positions.json and the change stamp.
#include "store/graph/files.h"
#include "store/graph/removal.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

namespace corvanel::store::graph {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::write_file;
using corvanel::testing::TempDir;

// The exact bytes a first write must leave in the format file: two-space indent and a final line
// feed. The tests compare whole files, so a change of layout alone would fail them.
constexpr std::string_view kStamp = "{\n  \"version\": 1\n}\n";

// Flattens a folded node into one line of text, so that a failed comparison shows the whole node
// at once. Each list item ends with a comma, which keeps an empty list ("aliases:|") apart from a
// list holding one empty text ("aliases:,|").
std::string node_text(const GraphNode& node) {
  std::string text = node.id + "|" + node.name + "|" + node.statement + "|aliases:";
  for (const auto& alias : node.aliases) text += alias + ",";
  text += "|prov:";
  for (const auto& point : node.provenance) text += point.chat_id + "/" + point.message_id + ",";
  // The unknown flag shows only while no discipline is set: "?" stands for a text that was no key,
  // "-" for none at all. A key found on any line of the node takes the place of both.
  text += "|first:" + node.first_chat.value_or("-") + "|disc:" + node.discipline.value_or(node.discipline_unknown ? "?" : "-") +
          "|at:" + node.created_at.value_or("-");
  return text;
}

// Premises are printed in their stored order with repeats kept, so the text also shows which
// line's premise list survived the fold.
std::string chain_text(const GraphChain& chain) {
  std::string text = chain.id + "|";
  for (const auto& premise : chain.premises) text += premise + ",";
  text += "->" + chain.conclusion + "|" + std::string(chain_relation_name(chain.relation)) + "|prov:";
  for (const auto& point : chain.provenance) text += point.chat_id + "/" + point.message_id + ",";
  text += "|topic:" + chain.topic.value_or("-") + "|by:" + chain.attribution.value_or("-");
  return text;
}

// GoogleTest builds a new fixture for each test, so no files carry over between tests. The cases
// looped over inside one test do share a folder and must overwrite or remove what the case before
// them left.
class GraphFiles : public ::testing::Test {
 protected:
  GraphFiles() : store(dir.path()) {}
  fs::path graph_file(std::string_view name) const { return store.file(name); }

  // Must stay declared before the store: members are built in this order, and the store's
  // constructor argument comes from this folder's path.
  TempDir dir;
  GraphStore store;
};

// Lines with the same id fold into one node. The first line fixes its place in the order, its
// name, statement and creation time; later lines can only add aliases and provenance points or
// fill in a missing discipline.
TEST_F(GraphFiles, FoldedNodeViews) {
  struct Case {
    std::string name;
    std::string nodes_jsonl;
    std::vector<std::string> nodes;
    // Counts the lines that could not be read. Blank lines are not among them, so most cases leave
    // it at zero.
    std::uint64_t skipped = 0;
  };
  // In the first case the second line of A offers statement S2 and aliases x and y. The statement
  // goes in ahead of that line's own aliases and the repeated x is dropped, giving x,S2,y. In the
  // blank-line case the lone brace and the line that opens with a byte order mark make up the 2
  // skipped; lines of Unicode spaces pass as blank, and a carriage return before the line feed
  // does no harm.
  const Case cases[] = {
      {"repeated id folds into the first line",
       R"({"id":"A","name":"a","statement":"S1","aliases":["x"],"createdAt":"t1","provenance":[{"chatId":"c1","messageId":"m1"}]}
{"id":"B","name":"b","statement":"T","provenance":[]}
{"id":"A","name":"a2","statement":"S2","aliases":["x","y"],"createdAt":"t2","provenance":[{"chatId":"c1","messageId":"m1"},{"chatId":"c2","messageId":"m2"}],"discipline":"physics"}
)",
       {"A|a|S1|aliases:x,S2,y,|prov:c1/m1,c2/m2,|first:c1|disc:physics|at:t1", "B|b|T|aliases:|prov:|first:-|disc:-|at:-"}},
      {"same or empty statement adds no alias; first discipline stays",
       R"({"id":"A","name":"a","statement":"S","discipline":"law"}
{"id":"A","name":"a","statement":"S","provenance":[{"chatId":"c9"}],"discipline":"history"}
{"id":"A","name":"a","statement":"","aliases":["S","z"]}
)",
       {"A|a|S|aliases:S,z,|prov:c9/,|first:-|disc:law|at:-"}},
      {"a discipline text that is no key is told from none until a line gives a key",
       R"({"id":"A","name":"a","statement":"S","discipline":"astrology"}
{"id":"B","name":"b","statement":"T","discipline":"astrology"}
{"id":"B","name":"b","statement":"T","discipline":"physics"}
{"id":"C","name":"c","statement":"U","discipline":null}
)",
       {"A|a|S|aliases:|prov:|first:-|disc:?|at:-", "B|b|T|aliases:|prov:|first:-|disc:physics|at:-",
        "C|c|U|aliases:|prov:|first:-|disc:-|at:-"}},
      {"a later line's statement already an alias is not added twice",
       R"({"id":"A","name":"a","statement":"S","aliases":["T"]}
{"id":"A","name":"a","statement":"T"}
)",
       {"A|a|S|aliases:T,|prov:|first:-|disc:-|at:-"}},
      {"blank lines pass, unreadable lines count; last line without line feed; CRLF",
       "\n   \n{\n\xEF\xBB\xBF{\"id\":\"Z\",\"name\":\"z\",\"statement\":\"s\"}\r\n"
       "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"S\"}\r\n\xE3\x80\x80\n \xC2\xA0\t\n"
       "{\"id\":\"B\",\"name\":\"b\",\"statement\":\"T\"}",
       {"A|a|S|aliases:|prov:|first:-|disc:-|at:-", "B|b|T|aliases:|prov:|first:-|disc:-|at:-"},
       2},
      {"a line that is not UTF-8 hides only itself",
       "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"S\"}\n{\"id\":\"B\",\"name\":\"\xC0\xAF\",\"statement\":\"T\"}\n"
       "{\"id\":\"C\",\"name\":\"c\",\"statement\":\"U\"}\n",
       {"A|a|S|aliases:|prov:|first:-|disc:-|at:-", "C|c|U|aliases:|prov:|first:-|disc:-|at:-"},
       1},
  };
  for (const Case& c : cases) {
    // No format file is written here, so these reads also show that a folder without a stamp is
    // readable.
    write_file(graph_file(kNodesFile), c.nodes_jsonl);
    auto read = read_node_lines(store);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text();
    std::vector<std::string> got;
    for (const auto& node : read->records) got.push_back(node_text(node));
    // Comparing the whole vectors checks the order of the nodes as well as their content.
    EXPECT_EQ(got, c.nodes) << c.name;
    EXPECT_EQ(read->skipped, c.skipped) << c.name;
  }
}

// Chains fold by what they say, not by id: the signature is the set of premises, the conclusion
// and the relation, with a missing relation read as "entails".
TEST_F(GraphFiles, FoldedChainViews) {
  struct Case {
    std::string name;
    std::string chains_jsonl;
    std::vector<std::string> chains;
    std::uint64_t skipped = 0;
  };
  // In the first case b,a,a and a,b are the same set, so c2 folds into c1 and supplies its topic,
  // attribution and second point. c3 stays apart because its relation differs. The last line
  // reuses the id c1 with other premises, so two chains with that id come out. In the second case
  // the unknown relation "sideways" makes its line unreadable, which is the 1 skipped.
  const Case cases[] = {
      {"one signature: first line's id and premise order; later topic and points fill in",
       R"({"id":"c1","premises":["b","a","a"],"conclusion":"x","provenance":[{"chatId":"k","messageId":"1"}]}
{"id":"c2","premises":["a","b"],"conclusion":"x","topic":"t","attribution":"who","provenance":[{"chatId":"k","messageId":"1"},{"chatId":"k","messageId":"2"}]}
{"id":"c3","premises":["a","b"],"conclusion":"x","relation":"supports"}
{"id":"c1","premises":["a"],"conclusion":"x"}
)",
       {"c1|b,a,a,->x|entails|prov:k/1,k/2,|topic:t|by:who", "c3|a,b,->x|supports|prov:|topic:-|by:-",
        "c1|a,->x|entails|prov:|topic:-|by:-"}},
      {"the first topic stays; a line without premises is left out and not counted",
       R"({"id":"c1","premises":["a"],"conclusion":"x","topic":"first"}
{"id":"c2","premises":[],"conclusion":"x"}
{"id":"c3","premises":["a"],"conclusion":"x","topic":"second"}
{"id":"c4","premises":["a"],"conclusion":"x","relation":"sideways"}
)",
       {"c1|a,->x|entails|prov:|topic:first|by:-"},
       1},
  };
  for (const Case& c : cases) {
    write_file(graph_file(kChainsFile), c.chains_jsonl);
    auto read = read_chain_lines(store);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text();
    std::vector<std::string> got;
    for (const auto& chain : read->records) got.push_back(chain_text(chain));
    EXPECT_EQ(got, c.chains) << c.name;
    EXPECT_EQ(read->skipped, c.skipped) << c.name;
  }
}

TEST_F(GraphFiles, AFreshFolderReadsEmptyAndIsStampedByTheFirstAppend) {
  EXPECT_TRUE(read_node_lines(store)->records.empty());
  EXPECT_TRUE(read_chain_lines(store)->records.empty());
  EXPECT_TRUE(read_coverage_rows(store)->records.empty());
  EXPECT_TRUE(read_checkpoint_rows(store)->records.empty());
  EXPECT_TRUE(read_sources_doc(store)->empty());
  EXPECT_EQ(graph_revision(store), 0u);
  // Must come before the first write: it shows that none of the reads above created the folder.
  EXPECT_FALSE(fs::exists(store.dir()));

  // An empty append stamps the folder but creates no log.
  ASSERT_TRUE(write_node_lines(store, {}));
  EXPECT_EQ(read_file(graph_file(kFormatFile)), kStamp);
  EXPECT_FALSE(fs::exists(graph_file(kNodesFile)));
  // The format file now exists, yet the revision stays 0 because that file does not count towards
  // it.
  EXPECT_EQ(graph_revision(store), 0u);

  // The empty third member is left out of the stored line, as the bytes checked below show.
  ASSERT_TRUE(write_checkpoint_rows(store, {{"c1", "t1", {}}}));
  // A second call with two rows shows that an append keeps the earlier row and writes its own rows
  // in the order given.
  ASSERT_TRUE(write_checkpoint_rows(store, {{"c2", "t2", {}}, {"c3", "t3", {}}}));
  EXPECT_EQ(read_file(graph_file(kCheckpointsFile)),
            "{\"chatId\":\"c1\",\"foldedAt\":\"t1\"}\n{\"chatId\":\"c2\",\"foldedAt\":\"t2\"}\n"
            "{\"chatId\":\"c3\",\"foldedAt\":\"t3\"}\n");
  EXPECT_EQ(read_checkpoint_rows(store)->records.size(), 3u);
  EXPECT_GT(graph_revision(store), 0u);
}

// Reads and writes alike go through the stamp check. A missing stamp is accepted, as the other
// tests here rely on, but an empty stamp file counts as corrupt.
TEST_F(GraphFiles, FormatStampsOldCurrentAndNewer) {
  struct Case {
    std::string stamp;
    std::string outcome;  // "ok", "newer" or "corrupt"
  };
  // Older versions and extra keys pass, and so does the array form [1]. 4294967295, the largest
  // 32-bit unsigned value, must still be reported as newer rather than fail to parse, while a
  // negative number or a version given as text is corrupt.
  const Case cases[] = {
      {R"({"version":0})", "ok"},
      {R"({"version":1,"by":"x"})", "ok"},
      {"[1]", "ok"},
      {R"({"version":2})", "newer"},
      {R"({"version":4294967295})", "newer"},
      {"", "corrupt"},
      {"{}", "corrupt"},
      {R"({"version":-1})", "corrupt"},
      {R"({"version":"1"})", "corrupt"},
      {"\xEF\xBB\xBF{\"version\":1}", "corrupt"},
  };
  const std::string nodes = "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"S\"}\n";
  for (const Case& c : cases) {
    // An accepted case records a source and so creates this file. Left in place, it would break
    // the later check that a refused folder has none.
    fs::remove(graph_file(kSourcesFile));
    write_file(graph_file(kFormatFile), c.stamp);
    // Written afresh for each case, since an accepted case appends node B to it.
    write_file(graph_file(kNodesFile), nodes);
    // Read before the append, so an accepted case sees exactly one node. All four calls run before
    // the outcome is looked at, so a refused folder has had every one of these writers tried on
    // it.
    auto read = read_node_lines(store);
    auto appended = write_node_lines(store, {NodeLine{.id = "B", .name = "b", .statement = "T"}});
    auto removed = remove_graph_nodes(store, "none");
    auto recorded = record_import_source(store, SourceEntry{.id = "src_1"});
    if (c.outcome == "ok") {
      EXPECT_TRUE(read && read->records.size() == 1) << c.stamp;
      EXPECT_TRUE(appended) << c.stamp;
      EXPECT_TRUE(removed && recorded) << c.stamp;
      EXPECT_EQ(read_file(graph_file(kFormatFile)), c.stamp) << "an accepted stamp is never rewritten";
      continue;
    }
    // These two must stop the test on failure, because the lines below take the error out of both
    // results.
    ASSERT_FALSE(read) << c.stamp;
    ASSERT_FALSE(appended) << c.stamp;
    EXPECT_FALSE(removed) << c.stamp;
    EXPECT_FALSE(recorded) << c.stamp;
    EXPECT_FALSE(fs::exists(graph_file(kSourcesFile)));
    if (c.outcome == "newer") {
      EXPECT_EQ(appended.error().text(),
                "the app is older than its data \u2014 upgrade before touching the map (graph format " +
                    std::to_string(parse_json_line<FormatStamp>(c.stamp)->version) + ", this build understands 1)");
      EXPECT_TRUE(read.error().is<StoreError::NewerGraphFormat>());
    } else {
      // Only the start of the message is fixed; what follows the path depends on how the stamp is
      // broken.
      EXPECT_TRUE(appended.error().text().starts_with("corrupt store file " + graph_file(kFormatFile).string() + ": "))
          << appended.error().text();
      EXPECT_TRUE(read.error().is<StoreError::Corrupt>());
    }
    EXPECT_EQ(read_file(graph_file(kNodesFile)), nodes) << "a refused folder is never written";
    EXPECT_EQ(read_file(graph_file(kFormatFile)), c.stamp);
    // A missing sources file normally reads as an empty document, so a failure here can only come
    // from the stamp.
    EXPECT_FALSE(read_sources_doc(store));
  }
}

// Something that exists but cannot be read as a file must be told apart both from a missing stamp,
// which is accepted, and from a corrupt one.
TEST_F(GraphFiles, AFormatFileThatIsAFolderIsAnIoError) {
  fs::create_directories(graph_file(kFormatFile));
  auto read = read_node_lines(store);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("I/O error at " + graph_file(kFormatFile).string() + ": "));
}

// The append has to end the torn line first. Otherwise C would be glued to the rest of B and both
// would be lost as one unreadable line.
TEST_F(GraphFiles, AnAppendAfterATornLineStartsOnANewLine) {
  write_file(graph_file(kNodesFile), "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"S\"}\n{\"id\":\"B\",\"na");
  ASSERT_TRUE(write_node_lines(store, {NodeLine{.id = "C", .name = "c", .statement = "U"}}));
  // The torn bytes stay in the file as a line of their own; the append neither trims nor repairs
  // them.
  EXPECT_EQ(read_file(graph_file(kNodesFile)),
            "{\"id\":\"A\",\"name\":\"a\",\"statement\":\"S\"}\n{\"id\":\"B\",\"na\n"
            "{\"id\":\"C\",\"name\":\"c\",\"statement\":\"U\",\"aliases\":[],\"provenance\":[]}\n");
  auto read = read_node_lines(store);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->records.size(), 2u);
  EXPECT_EQ(read->records[1].id, "C");
  EXPECT_EQ(read->skipped, 1u);
}

TEST_F(GraphFiles, SourcesDocument) {
  EXPECT_TRUE(read_sources_doc(store)->empty());
  // Unknown keys such as "k" and "x" are accepted, and a missing file path reads as empty text.
  write_file(graph_file(kSourcesFile),
             R"({"src_1":{"id":"src_1","importedAt":"t","extractions":[{"startedAt":"s","x":1}],"k":true},"src_2":{"id":"src_2"}})");
  auto doc = read_sources_doc(store);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 2u);
  EXPECT_EQ(doc->at("src_1").extractions.size(), 1u);
  EXPECT_EQ(doc->at("src_2").file_path, "");

  // The id inside an entry is required even though the entry's key repeats it. Unlike a bad log
  // line, one bad entry makes the whole document fail.
  write_file(graph_file(kSourcesFile), R"({"src_1":{"filePath":"/a"}})");
  auto corrupt = read_sources_doc(store);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().text().starts_with("corrupt store file " + graph_file(kSourcesFile).string() + ": "));
  EXPECT_NE(corrupt.error().text().find("missing field `id`"), std::string::npos) << corrupt.error().text();
}

TEST_F(GraphFiles, PrunePositionsKeepsTheRestOfTheDocument) {
  write_file(graph_file(kPositionsFile),
             R"({"positions":{"gone":{"x":1,"y":2},"node":{"x":3.5,"y":-4},"chain":{"x":0,"y":0}},"layout":"force","updatedAt":"t","view":{"zoom":2}})");
  // An entry stays if its key is in either of the two lists, so only "gone" is dropped.
  ASSERT_TRUE(prune_positions(store.dir(), {"node"}, {"chain"}));
  // The rewrite sorts the position keys and stores coordinates as floating-point numbers, so 0
  // becomes 0.0. The other members keep their order and values: the zoom stays 2.
  EXPECT_EQ(read_file(graph_file(kPositionsFile)),
            "{\n  \"positions\": {\n    \"chain\": {\n      \"x\": 0.0,\n      \"y\": 0.0\n    },\n"
            "    \"node\": {\n      \"x\": 3.5,\n      \"y\": -4.0\n    }\n  },\n  \"layout\": \"force\",\n"
            "  \"updatedAt\": \"t\",\n  \"view\": {\n    \"zoom\": 2\n  }\n}\n");

  // Empty lists would drop every position, so unchanged bytes show that a document that does not
  // parse, or whose positions are no object, is left alone and still counts as success.
  for (std::string damaged : {"{", R"({"positions":[]})"}) {
    write_file(graph_file(kPositionsFile), damaged);
    EXPECT_TRUE(prune_positions(store.dir(), {}, {}));
    EXPECT_EQ(read_file(graph_file(kPositionsFile)), damaged);
  }
  fs::remove(graph_file(kPositionsFile));
  EXPECT_TRUE(prune_positions(store.dir(), {}, {}));
  EXPECT_FALSE(fs::exists(graph_file(kPositionsFile)));
}

TEST_F(GraphFiles, RevisionIsTheLatestOfTheDatedFiles) {
  auto set_mtime = [](const fs::path& path, std::int64_t seconds, long micros) {
    // The first entry is the access time and the second the modification time; both are set alike.
    struct timeval times[2] = {{seconds, micros}, {seconds, micros}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  };
  write_file(graph_file(kFormatFile), kStamp);
  // Later than the dates given to the other files below, so if this file were counted it would win
  // every check that follows.
  set_mtime(graph_file(kFormatFile), 2'000'000'000, 0);
  EXPECT_EQ(graph_revision(store), 0u) << "format.json is not dated";

  write_file(graph_file(kNodesFile), "");
  set_mtime(graph_file(kNodesFile), 1'700'000'000, 123'456);
  EXPECT_EQ(graph_revision(store), 1'700'000'000'123u);
  write_file(graph_file(kRenderSettingsFile), "{}");
  set_mtime(graph_file(kRenderSettingsFile), 1'700'000'001, 999'999);
  // Microseconds are cut down to milliseconds, not rounded: 999'999 gives 999 and does not carry
  // into the next second.
  EXPECT_EQ(graph_revision(store), 1'700'000'001'999u);
  // Converted to an unsigned number, a negative time would become huge and win, so the file has to
  // be passed over and the node log's time stands again.
  set_mtime(graph_file(kRenderSettingsFile), -5, 0);
  EXPECT_EQ(graph_revision(store), 1'700'000'000'123u) << "a time before 1970 is skipped";
}

TEST_F(GraphFiles, LatestModificationFoldsReadableFilesOverTheStartValue) {
  auto set_mtime = [](const fs::path& path, std::int64_t seconds, long micros) {
    struct timeval times[2] = {{seconds, micros}, {seconds, micros}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  };
  fs::create_directories(store.dir());
  write_file(store.file("old"), "");
  // 1'000 seconds and 5'000 microseconds make 1'000'005 ms. The 999 microseconds of the next file
  // are less than one millisecond, so it gives 2'000'000.
  set_mtime(store.file("old"), 1'000, 5'000);
  write_file(store.file("new"), "");
  set_mtime(store.file("new"), 2'000, 999);
  write_file(store.file("early"), "");
  set_mtime(store.file("early"), -1, 0);
  // The link itself is dated now, far later than its target, so the expected 2'000'000 can only
  // come from the file it points to.
  fs::create_symlink(store.file("new"), store.file("link"));

  struct Case {
    std::vector<std::string_view> names;
    std::uint64_t start;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{}, 7, 7},
      {{"missing", "early"}, 7, 7},  // nothing readable and dated after 1970: the start value
      {{"old"}, 0, 1'000'005},
      {{"old", "new", "missing"}, 0, 2'000'000},
      {{"missing", "old", "early"}, 0, 1'000'005},
      {{"old"}, 5'000'000, 5'000'000},  // a larger start value stands
      {{"link"}, 0, 2'000'000},         // a link is followed to its file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(latest_modification_ms(store.dir(), c.names, c.start), c.expected) << c.names.size() << " " << c.start;
  }
}

}  // namespace
}  // namespace corvanel::store::graph
