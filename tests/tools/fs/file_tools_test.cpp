/*
 * Checks the read, ls, find and grep tools against real files in temporary folders, comparing the
 * exact text shown to the model and often the structured details beside it. A test writes files
 * through its FsCase, builds a tool over that folder and calls it through run_fs_tool, which
 * blocks until the reply is in. The cancellation test is the exception: it starts its calls on a
 * runtime of its own, since it has to act while a read is still going on. The expected strings are
 * part of what is tested, so a change to a tool's wording, ordering or limits has to be matched
 * here.
 */
#include "tools/fs/fs_fixture.h"

#include "base/crypto.h"
#include "base/image/prepare.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>
#include <thread>

namespace corvanel::tools::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::fs_text;
using testing::FsCase;
using testing::run_fs_tool;

// Every line ends in a line feed, the last one too, so a count of 5 also shows that the reader
// does not count an empty sixth line after the final line feed.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// One row of the read table. The file is written as "f" and its path is added in the loop, so
// `arguments` holds just the extras. An error row expects null `details`.
struct ReadCase {
  const char* name;
  std::string bytes;
  Json arguments;  // besides the path
  std::string text;
  Json details;
  bool error = false;
};

TEST(ReadTool, WindowsTrailersAndKinds) {
  // Longer than the 51,200-byte window by itself, so the reader has to cut inside a line.
  const std::string big_line(60000, 'x');
  const std::string three_byte = "\xE2\x82\xAC";  // €
  // Grows to 52,002 bytes of three-byte characters. The window of 51,200 is not a multiple of
  // three, so the cut must fall back to 51,198 (17,066 whole characters) rather than split one.
  std::string euro_line;
  while (euro_line.size() < 52000) euro_line += three_byte;
  // An empty file gets its own message even when an offset is given. A carriage return goes only
  // when a line feed follows it, a byte order mark stays, and an undecodable byte becomes U+FFFD.
  // Reading 10 of 25 lines leaves 15 and continues at 11, while a read that reaches the end has no
  // trailing note. After a cut line the rest of that line is not offered: the note points to the
  // next line, or to nothing if there is none.
  const std::vector<ReadCase> cases = {
      {"empty", "", {{"offset", 3}}, "[file is empty]", {{"path", "f"}, {"totalLines", 0}}},
      {"lf only", "\n", {}, "", {{"path", "f"}, {"firstLine", 1}, {"lastLine", 1}, {"totalLines", 1}}},
      {"leading empty", "\n\nx", {}, "\n\nx", {{"path", "f"}, {"firstLine", 1}, {"lastLine", 3}, {"totalLines", 3}}},
      {"crlf and bom", "\xEF\xBB\xBFy\r\na\rb\r\n\xFF", {}, "\xEF\xBB\xBFy\na\rb\n\xEF\xBF\xBD",
       {{"path", "f"}, {"firstLine", 1}, {"lastLine", 3}, {"totalLines", 3}}},
      {"limit", numbered_lines(25), {{"limit", 10}},
       numbered_lines(10).substr(0, numbered_lines(10).size() - 1) +
           "\n[Showing lines 1\u201310 of 25; 15 lines remain. Continue with offset 11.]",
       {{"path", "f"}, {"firstLine", 1}, {"lastLine", 10}, {"totalLines", 25}}},
      {"offset last", numbered_lines(5), {{"offset", 5}}, "line 5",
       {{"path", "f"}, {"firstLine", 5}, {"lastLine", 5}, {"totalLines", 5}}},
      {"offset past", numbered_lines(5), {{"offset", 6}}, "offset 6 is beyond the end of f (5 lines total)", nullptr,
       true},
      {"pdf", "%PDF-1.7\n...", {}, "f is a PDF — the PDF reader is switched off in Settings, so it can't be read right "
                                   "now. Tell the learner if it matters.", {{"path", "f"}, {"pdf", true}}},
      {"utf16", std::string("\xFF\xFEh\0i\0", 6), {},
       "f is a binary file (for example a Word, PowerPoint or archive file) that Corvanel can't read yet. Tell the "
       "learner you can't open this type; a PDF or text version would work.",
       {{"path", "f"}, {"unsupported", true}}},
      // A BMP signature on text that does not decode is read as text.
      {"BM text", "BM is a text file\n", {}, "BM is a text file",
       {{"path", "f"}, {"firstLine", 1}, {"lastLine", 1}, {"totalLines", 1}}},
      // A line longer than the window is shown cut, and reading goes on at the next line.
      {"long first line", big_line + "\nnext\n", {},
       big_line.substr(0, 51200) +
           "\n[Showing lines 1\u20131 of 2. Line 1 is longer than 50 KB: only its first 50 KB are shown. Continue "
           "with offset 2.]",
       {{"path", "f"}, {"firstLine", 1}, {"lastLine", 1}, {"totalLines", 2}}},
      {"long only line", euro_line, {},
       euro_line.substr(0, 51198) +
           "\n[Showing lines 1\u20131 of 1. Line 1 is longer than 50 KB: only its first 50 KB are shown.]",
       {{"path", "f"}, {"firstLine", 1}, {"lastLine", 1}, {"totalLines", 1}}},
  };
  for (const ReadCase& k : cases) {
    // A fresh folder for each row, so no row sees the file of the one before.
    FsCase c;
    c.write("f", k.bytes);
    Json arguments = k.arguments;
    arguments["path"] = "f";
    // The last argument false stands for a PDF reader that is switched off, which the "pdf" row's
    // text depends on; the tests below that pass true get a pointer to the `pdf` tool instead.
    const ToolOutput out = run_fs_tool(new_read_tool(c.shared, ReadImageMode::attach, false), arguments);
    EXPECT_EQ(fs_text(out), k.text) << k.name;
    EXPECT_EQ(out.details, k.details) << k.name;
    EXPECT_EQ(out.is_error, k.error) << k.name;
  }
}

TEST(ReadTool, LineAndByteCeilings) {
  FsCase c;
  c.write("2500", numbered_lines(2500));
  c.write("2000", numbered_lines(2000));
  std::string wide;
  // Neighbouring lines differ in their letter, and each is 300 letters and a line feed.
  for (int i = 0; i < 200; ++i) wide += std::string(300, 'a' + i % 26) + "\n";
  c.write("wide", wide);
  auto tool = new_read_tool(c.shared, ReadImageMode::attach, true);
  EXPECT_TRUE(fs_text(run_fs_tool(tool, {{"path", "2500"}}))
                  .ends_with("line 2000\n[Showing lines 1\u20132000 of 2500. Stopped at the 2000-line limit. Continue "
                             "with offset 2001.]"));
  // Exactly at the ceiling nothing remains, so no note may follow the last line.
  EXPECT_TRUE(fs_text(run_fs_tool(tool, {{"path", "2000"}})).ends_with("line 2000"));
  EXPECT_TRUE(fs_text(run_fs_tool(tool, {{"path", "2500"}, {"limit", 3000}})).ends_with("offset 2001.]"));
  // 170 lines of 301 bytes make 51,169; the 171st would pass 51,200.
  EXPECT_TRUE(fs_text(run_fs_tool(tool, {{"path", "wide"}}))
                  .ends_with("\n[Showing lines 1\u2013170 of 200. Stopped at the 50 KB output limit. Continue with "
                             "offset 171.]"));
  // Lines past the window are only counted, eight bytes at a time: line feeds at every place
  // of a word, runs of them, bytes with the top bit set, a last line without a line feed.
  std::string varied;
  std::uint64_t lines = 0;
  // Lengths run from 0 to 10, which moves the line feeds through the places of an eight-byte word.
  // The byte 0x8A is a line feed (0x0A) with its top bit set, so a count that loses that bit would
  // come out too high.
  for (int i = 0; i < 3000; ++i, ++lines) varied += std::string(static_cast<std::size_t>(i % 11), i % 3 ? 'v' : '\x8A') + "\n";
  varied += "\n\n\n\n\n\n\n\n\n\xC3\xA9tail";
  // Nine line feeds end nine lines, and the unterminated tail is the tenth, for 3010 in all.
  lines += 10;
  c.write("varied", varied);
  // With a limit of 1 only the first line is shown, so nearly the whole total comes from the
  // counting path.
  const ToolOutput counted = run_fs_tool(tool, {{"path", "varied"}, {"limit", 1}});
  EXPECT_EQ(counted.details["totalLines"], lines);
}

TEST(ReadTool, ImagesErrorsAndRefusals) {
  FsCase c;
  // One opaque red pixel in four channels, the smallest picture that really decodes.
  const std::vector<std::uint8_t> red_pixel = {255, 0, 0, 255};
  const auto encoded = base::image::encode_png(red_pixel, 1, 1, 4);
  ASSERT_TRUE(encoded);
  const std::string png(encoded->begin(), encoded->end());
  // The name says text and the bytes say PNG: the kind must come from the bytes.
  c.write("att_1/pic.txt", png);
  // Written only so that att_1/dir exists as a directory.
  c.write("att_1/dir/x", "");
  auto attach = new_read_tool(c.shared, ReadImageMode::attach, true);
  ToolOutput out = run_fs_tool(attach, {{"path", "att_1/pic.txt"}});
  EXPECT_EQ(fs_text(out), fmt::format("att_1/pic.txt: image (image/png, {} bytes) attached.", png.size()));
  // Stops the test here if the image part is absent, since the next line indexes it.
  ASSERT_EQ(out.content.size(), 2u);
  const auto& image = std::get<ImagePart>(out.content[1]);
  EXPECT_EQ(image.media_type, "image/png");
  // The attached data is the file's own bytes, not a re-encoded picture.
  EXPECT_EQ(image.data_base64, base::encode_base64(png));
  EXPECT_EQ(out.details, (Json{{"path", "att_1/pic.txt"}, {"image", "image/png"}, {"bytes", png.size()}}));

  // A PNG signature over bytes that do not decode is no image: it is read on as text.
  c.write("att_1/fake.png", std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
  out = run_fs_tool(attach, {{"path", "att_1/fake.png"}});
  EXPECT_EQ(out.content.size(), 1u);
  EXPECT_NE(fs_text(out).find("rest"), std::string::npos);

  out = run_fs_tool(new_read_tool(c.shared, ReadImageMode::omit, true), {{"path", "att_1/pic.txt"}});
  EXPECT_EQ(fs_text(out), "att_1/pic.txt is an image (image/png). The active model does not accept image input, so "
                          "the image will be omitted from the request.");
  // In omit mode the text stands alone, with no image part after it.
  EXPECT_EQ(out.content.size(), 1u);

  out = run_fs_tool(attach, {{"path", "att_1/dir"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(fs_text(out), "cannot read att_1/dir: Is a directory");
  // Only the start is compared, which leaves the wording of the system's reason open.
  EXPECT_TRUE(fs_text(run_fs_tool(attach, {{"path", "att_1/none"}})).starts_with("cannot read att_1/none: "));
  EXPECT_EQ(fs_text(run_fs_tool(attach, {{"path", "../x"}})), outside_attachments_text("../x"));
  EXPECT_EQ(fs_text(run_fs_tool(attach, Json::object())), "read: `path` is required");
  c.write("att_1/doc.pdf", "%PDF-1.4");
  EXPECT_EQ(fs_text(run_fs_tool(attach, {{"path", "att_1/doc.pdf"}})),
            "att_1/doc.pdf is a PDF. Read it with the PDF reader: the `pdf` tool, given this path and your question.");
}

// Whether this process holds `path` open (the read has reached it).
bool read_holds_open(const stdfs::path& path) {
  std::error_code code;
  // If the directory can't be opened, the error code form gives an empty range and the answer is
  // false instead of an exception.
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd", code)) {
    std::error_code ignored;
    // A descriptor that has gone by now yields an empty path, which matches nothing. The links
    // hold resolved absolute paths, so `path` must be spelled the same way to be found.
    if (stdfs::read_symlink(entry.path(), ignored) == path) return true;
  }
  return false;
}

TEST(ReadTool, ACancelledReadOfAHugeFileGivesItsThreadBackAndRoutesAnswerMeanwhile) {
  FsCase c;
  // A terabyte with text at its head and a hole after it: counting its lines would take minutes.
  c.write("huge.txt", numbered_lines(3000));  // text past the probe for binary files
  // The shift needs the wide type, as 1 << 40 does not fit an int. Growing the file adds a hole
  // that reads as zeros and takes up hardly any disk.
  stdfs::resize_file(c.folder / "huge.txt", std::uintmax_t{1} << 40);
  // The second number is the size of the blocking pool. With just one thread there, a read that
  // occupied it would hold up the route work below.
  base::Runtime runtime{2, 1};
  base::CancelSignal cancel;
  auto tool = new_read_tool(c.shared, ReadImageMode::attach, false);
  // The future lets this thread go on while the read runs; run_fs_tool would block until it ended.
  auto call = boost::asio::co_spawn(runtime.next_strand(), tool->call(Json{{"path", "huge.txt"}}, cancel),
                                    boost::asio::use_future);
  // Generous bounds only, so that a fault fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Cancelling before the file is open would only test a call that never started reading, so wait
  // until the descriptor shows up.
  while (!read_holds_open(c.folder / "huge.txt") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(read_holds_open(c.folder / "huge.txt"));

  // The one blocking thread is the routes': their file work does not queue behind the read.
  auto route_work = [] { return 7; };
  auto route = boost::asio::co_spawn(runtime.next_strand(), base::run_blocking(std::move(route_work)),
                                     boost::asio::use_future);
  const bool route_answered = route.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Cancel before asserting on the route: a failed ASSERT leaves the test at once, and the
  // terabyte read would otherwise still be running while the runtime is torn down.
  cancel.cancel();
  ASSERT_TRUE(route_answered);
  EXPECT_EQ(route.get(), 7);

  // Counting to the end would take far longer than this bound, so a ready future means the read
  // stopped partway.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const ToolReply reply = call.get();
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(fs_text(tool_result_output(reply)), "aborted while reading huge.txt");
  // And the read's thread is free for the next call.
  c.write("small.txt", "one\n");
  // Takes a new signal, because the first one stays cancelled.
  auto next = boost::asio::co_spawn(runtime.next_strand(), tool->call(Json{{"path", "small.txt"}}, {}),
                                    boost::asio::use_future);
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fs_text(tool_result_output(next.get())), "one");
}

TEST(LsTool, OrderLimitsAndErrors) {
  FsCase c;
  c.write("b.txt", "");
  c.write("A.md", "");
  c.write("c/x", "");
  c.write("lab.txt", "");
  c.write("lab/y", "");
  // A link to a directory is listed by its bare name, without the slash that `c/` gets.
  stdfs::create_symlink(c.folder / "c", c.folder / "d");
  auto ls = new_ls_tool(c.shared);
  ToolOutput out = run_fs_tool(ls, Json::object());
  // Case is folded for the order, and the slash takes part in it: "lab.txt" comes before "lab/"
  // because '.' (0x2E) sorts below '/' (0x2F).
  EXPECT_EQ(fs_text(out), "A.md\nb.txt\nc/\nd\nlab.txt\nlab/");
  EXPECT_EQ(out.details, (Json{{"path", "."}, {"entries", 6}, {"shown", 6}}));
  out = run_fs_tool(ls, {{"limit", 2}});
  EXPECT_EQ(fs_text(out), "A.md\nb.txt\n[truncated: 2-entry limit reached; 6 entries total]");
  EXPECT_EQ(fs_text(run_fs_tool(ls, {{"path", "b.txt"}})), "not a directory: b.txt");
  EXPECT_EQ(fs_text(run_fs_tool(ls, {{"path", "zz"}})), "path not found: zz");
  out = run_fs_tool(ls, {{"path", "c/"}});
  EXPECT_EQ(fs_text(out), "x");

  FsCase many;
  // Three digits keep name order equal to number order, so the 500th entry shown is f499.
  for (int i = 0; i < 600; ++i) many.write(fmt::format("f{:03}", i), "");
  out = run_fs_tool(new_ls_tool(many.shared), Json::object());
  EXPECT_TRUE(fs_text(out).ends_with("f499\n[truncated: 500-entry limit reached; 600 entries total]"));
  EXPECT_EQ(out.details, (Json{{"path", "."}, {"entries", 600}, {"shown", 500}}));

  FsCase empty;
  out = run_fs_tool(new_ls_tool(empty.shared), Json::object());
  EXPECT_EQ(fs_text(out), "directory is empty");
  // An empty directory has no `shown` in its details, unlike a listing with entries.
  EXPECT_EQ(out.details, (Json{{"path", "."}, {"entries", 0}}));
}

TEST(FindTool, MatchesLimitsAndMessages) {
  FsCase c;
  c.write("att_1/lab/a.csv", "");
  c.write("att_1/lab/b.csv", "");
  c.write("att_1/notes.md", "");
  // Matches the pattern too, yet must be missing from the results: the walk leaves node_modules
  // out.
  c.write("att_1/node_modules/c.csv", "");
  auto find = new_find_tool(c.shared);
  ToolOutput out = run_fs_tool(find, {{"pattern", "*.csv"}});
  EXPECT_EQ(fs_text(out), "att_1/lab/a.csv\natt_1/lab/b.csv");
  EXPECT_EQ(out.details, (Json{{"matches", 2}}));
  // Results are relative to the searched path, so the att_1/ prefix goes.
  EXPECT_EQ(fs_text(run_fs_tool(find, {{"pattern", "*.csv"}, {"path", "att_1"}})), "lab/a.csv\nlab/b.csv");
  // Two matches under a limit of 2 carry no note; it appears only when a further match was held
  // back, as with the limit of 1 next.
  EXPECT_EQ(fs_text(run_fs_tool(find, {{"pattern", "*.csv"}, {"limit", 2}})), "att_1/lab/a.csv\natt_1/lab/b.csv");
  EXPECT_EQ(fs_text(run_fs_tool(find, {{"pattern", "*.csv"}, {"limit", 1}})),
            "att_1/lab/a.csv\n[result limit reached: first 1 matches shown]");
  EXPECT_EQ(fs_text(run_fs_tool(find, {{"pattern", "{x,y}.z"}})), "no files found matching {x,y}.z");
  EXPECT_EQ(fs_text(run_fs_tool(find, {{"pattern", "*"}, {"path", "att_1/notes.md"}})),
            "not a directory: att_1/notes.md");
  EXPECT_EQ(fs_text(run_fs_tool(find, {{"pattern", "*"}, {"path", "nope"}})), "search path not found: nope");
  base::CancelSignal aborted;
  // Cancelled before the call, so the search ends with nothing found and must say so rather than
  // claim there are no matches.
  aborted.cancel();
  EXPECT_EQ(fs_text(run_fs_tool(find, {{"pattern", "*.csv"}}, aborted)),
            "aborted before any files matching *.csv were found");
  FsCase none;
  // Removes the attachment folder itself, which has its own message, apart from the one for a
  // missing search path.
  stdfs::remove(none.folder);
  EXPECT_EQ(fs_text(run_fs_tool(new_find_tool(none.shared), {{"pattern", "*"}})), no_attachments_text());
}

TEST(GrepTool, MatchesContextNotesAndSkips) {
  FsCase c;
  c.write("notes/ch1.md", "one\ntwo\nhit three\nhit four\nfive\nsix\n");
  // The explicit length keeps the NUL, which makes the file binary. A search of the folder passes
  // over it silently; only naming it directly brings a message.
  c.write("notes/bin.dat", std::string("hit\0", 4));
  // Grep takes a lone carriage return as a line end, giving three lines here, whereas read keeps
  // it inside the line.
  c.write("notes/cr.txt", "a\rhit\rc");
  // One byte over 2 MB (2,097,152), the smallest size that is refused.
  c.write("big.txt", std::string(2097153, 'h'));
  auto grep = new_grep_tool(c.shared);
  ToolOutput out = run_fs_tool(grep, {{"pattern", "hit"}, {"context", 1}, {"path", "notes"}});
  // Line 4, in line 3's context, matches too: it is written once, as a match.
  EXPECT_EQ(fs_text(out), "ch1.md-2- two\nch1.md:3: hit three\nch1.md:4: hit four\nch1.md-5- five\ncr.txt-1- a\n"
                          "cr.txt:2: hit\ncr.txt-3- c");
  EXPECT_EQ(out.details, (Json{{"matches", 3}}));
  // The file has six lines; the empty piece after its final line feed counts as a seventh.
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "^$"}, {"path", "notes/ch1.md"}})), "ch1.md:7: ");
  // The only match in the .txt files meets the limit exactly, so no limit note follows.
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "hit"}, {"glob", "*.txt"}, {"limit", 1}})),
            "notes/cr.txt:2: hit");
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "hit"}, {"limit", 2}})),
            "notes/ch1.md:3: hit three\nnotes/ch1.md:4: hit four\n[match limit reached: first 2 matches shown]");
  c.write("dots.txt", "a.b\naxb\nA.B\n");
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "a.b"}, {"literal", true}, {"path", "dots.txt"}})),
            "dots.txt:1: a.b");
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "a.b"}, {"literal", true}, {"ignoreCase", true},
                                       {"path", "dots.txt"}})),
            "dots.txt:1: a.b\ndots.txt:3: A.B");
  out = run_fs_tool(grep, {{"pattern", "("}});
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(fs_text(out).starts_with("invalid regex: ")) << fs_text(out);
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "("}, {"literal", true}})), "no matches found");
  // One character over the 500 shown per line.
  c.write("long.txt", std::string(501, 'q'));
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "q"}, {"path", "long.txt"}})),
            "long.txt:1: " + std::string(500, 'q') +
                "…[line truncated]\n[some lines were truncated at 500 chars — use read to see full lines]");
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "x"}, {"path", "nope"}})), "path not found: nope");
  base::CancelSignal aborted;
  aborted.cancel();
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "hit"}}, aborted)), "aborted before any matches were found");
  // A file named and passed over is said to be, not reported as holding no match.
  out = run_fs_tool(grep, {{"pattern", "h"}, {"path", "big.txt"}});
  EXPECT_EQ(fs_text(out), "big.txt was not searched: it is over grep's 2 MB limit — read it in parts with read instead");
  EXPECT_EQ(out.details, (Json{{"matches", 0}, {"skipped", true}}));
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "hit"}, {"path", "notes/bin.dat"}})),
            "notes/bin.dat was not searched: it is a binary file");
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a grep that
  // simply opened it could hang the test.
  ASSERT_EQ(::mkfifo((c.folder / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(fs_text(run_fs_tool(grep, {{"pattern", "hit"}, {"path", "pipe"}})),
            "pipe was not searched: it is not a regular file that can be read");
}

// The whole file is searched at once for the lines worth checking; each is then checked on its
// own, so anchors, \A and \z keep to the line and no match spans a line break.
TEST(GrepTool, LineRulesHoldOverTheWholeTextSearch) {
  FsCase c;
  // Five lines by grep's count: "ab", "cd", an empty one, "ab cd", and the empty piece after the
  // last line feed.
  c.write("f", "ab\ncd\n\nab cd\n");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"b\\sc", "f:4: ab cd"},
      {"b\\nc", "no matches found"},
      {"^cd$", "f:2: cd"},
      {"\\Aab", "f:1: ab\nf:4: ab cd"},
      {"cd\\z", "f:2: cd\nf:4: ab cd"},
      {"(?i)AB", "f:1: ab\nf:4: ab cd"},
      {"^$", "f:3: \nf:5: "},
      {"b$", "f:1: ab"},
      {"\\bcd", "f:2: cd\nf:4: ab cd"},
      {"d\\s*$", "f:2: cd\nf:4: ab cd"},
  };
  for (const auto& [pattern, text] : cases) {
    EXPECT_EQ(fs_text(run_fs_tool(new_grep_tool(c.shared), {{"pattern", pattern}, {"path", "f"}})), text) << pattern;
  }
  // Context around matches in a row, and a match in the last line's context.
  c.write("g", "x\nhit\nhit\ny\nz\nhit");
  EXPECT_EQ(fs_text(run_fs_tool(new_grep_tool(c.shared), {{"pattern", "hit"}, {"path", "g"}, {"context", 2}})),
            "g-1- x\ng:2: hit\ng:3: hit\ng-4- y\ng-5- z\ng:6: hit");
}

TEST(GrepTool, ANulPastTheProbeAndAFileOfExactlyTwoMegabytes) {
  FsCase c;
  // Fills the 8192 bytes probed for a binary file, so the NUL right after them goes unseen and the
  // file is searched as text.
  std::string late_nul(8192, 'a');
  late_nul += std::string("\0hit", 4);
  c.write("late.txt", late_nul);
  std::string exact(2097152, 'a');
  // Overwrites three bytes in place, keeping the size at exactly 2 MB, which is still searched.
  exact.replace(0, 3, "hit");
  c.write("exact.txt", exact);
  // In late.txt "hit" stands mid-line after the NUL, so the anchored pattern finds exact.txt
  // alone; without the anchor, below, both files match.
  const std::string text = fs_text(run_fs_tool(new_grep_tool(c.shared), {{"pattern", "^hit"}}));
  EXPECT_TRUE(text.starts_with("exact.txt:1: hit")) << text.substr(0, 40);
  EXPECT_EQ(run_fs_tool(new_grep_tool(c.shared), {{"pattern", "hit"}}).details, (Json{{"matches", 2}}));
}

}  // namespace
}  // namespace corvanel::tools::fs
