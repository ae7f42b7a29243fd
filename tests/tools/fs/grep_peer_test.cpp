// Our `grep` in literal mode against Debian's GNU grep (`grep -rnF`, with `-i` and `-C N`) on one
// fixture tree: the same files, line numbers, matches and context lines. The outputs are parsed
// and compared as sets of entries, since GNU grep walks in directory order and separates groups
// with "--".
#include "tools/fs/fs_fixture.h"
#include "support/patterns.h"
#include "support/skip_unless_ci.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <sys/wait.h>

namespace corvanel::tools::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::fs_text;
using testing::FsCase;
using testing::run_fs_tool;

constexpr const char* kGnuGrep = "/usr/bin/grep";

struct GrepEntry {
  std::string file;
  std::uint64_t line = 0;
  bool match = false;  // false: a context line
  std::string text;
  auto operator<=>(const GrepEntry&) const = default;
};

std::string grep_peer_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string grep_peer_run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

// Lines of "path:N:text" / "path-N-text" (GNU) or the same with one space after the second
// separator (ours). The fixture's paths hold neither ':' nor '-' nor digits.
std::set<GrepEntry> grep_peer_parse(const std::string& output, bool ours) {
  const std::string gnu_line = R"(^([^:\-0-9]+)([:\-])([0-9]+)\2(.*)$)";
  const std::string our_line = R"(^([^:\-0-9]+)([:\-])([0-9]+)\2 (.*)$)";
  std::set<GrepEntry> entries;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line == "--" || (ours && line == "no matches found")) continue;
    const auto parts = corvanel::testing::match_groups(line, ours ? our_line : gnu_line);
    if (!parts) {
      ADD_FAILURE() << (ours ? "ours: " : "GNU grep: ") << line;
      continue;
    }
    entries.insert({(*parts)[1], std::stoull((*parts)[3]), (*parts)[2] == ":", (*parts)[4]});
  }
  return entries;
}

struct PeerFile {
  const char* path;
  std::string bytes;
};

std::vector<PeerFile> grep_peer_tree() {
  std::string long_file;
  for (int i = 1; i <= 40; ++i)
    long_file += i % 9 == 0 ? fmt::format("row {} has a Cell in it\n", i) : fmt::format("row {} plain\n", i);
  return {
      // Matches on the first and last lines, the last without a line end.
      {"Notes.md", "cell at the very start\nnothing\nmiddle CELL here\nnothing again\nlast line cell"},
      // Windows that overlap at -C 1 and -C 3, and touch at -C 3.
      {"bio/chapter.txt",
       "intro\ncell one\nfiller\ncell two\nfiller\nfiller\nfiller\nfiller\ncEll three\nfiller\nfiller\nend\n"},
      {"bio/Deep/Runs.txt", "a\nb\nCell\ncell\ncellular cells\nc\n"},
      {"bio/Deep/empty.txt", ""},
      {"bio/Deep/blank.txt", "\n\n\n"},
      {"Other/none.txt", "no match in here\nnor here\n"},
      {"Other/tail.TXT", "x\ny\nz\nthe end is a cell\n\n\n"},
      {"Other/literal.txt", "a.b* is literal\naxbbb is not\n(a.b*) again\nA.B* upper\n"},
      {"Other/accent.txt", "\xC3\x89T\xC3\x89 cell\n\xC3\xA9t\xC3\xA9 lower\nplain\n"},
      {"long.log", long_file},
  };
}

// GNU grep does not count the empty piece after a final LF as a line; ours does (it can only
// show as context), so that entry is left out of our side.
std::uint64_t grep_peer_line_count(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto lfs = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return bytes.back() == '\n' ? lfs : lfs + 1;
}

TEST(GrepPeer, LiteralSearchFindsWhatGnuGrepFinds) {
  if (!stdfs::exists(kGnuGrep)) CORVANEL_SKIP_UNLESS_CI(std::string(kGnuGrep) + " missing");
  FsCase c;
  std::map<std::string, std::uint64_t> line_counts;
  for (const PeerFile& file : grep_peer_tree()) {
    c.write(file.path, file.bytes);
    line_counts[file.path] = grep_peer_line_count(file.bytes);
  }
  for (const char* pattern : {"cell", "a.b*", "\xC3\xA9t\xC3\xA9", "e", "row 3"}) {
    for (const bool ignore_case : {false, true}) {
      for (const int context : {0, 1, 3}) {
        const std::string label = fmt::format("pattern {:?} -i {} -C {}", pattern, ignore_case, context);
        const std::string command =
            fmt::format("cd {} && LC_ALL=C.UTF-8 {} -rnF {} -C {} -e {} 2>&1", grep_peer_quoted(c.folder.string()),
                        kGnuGrep, ignore_case ? "-i" : "", context, grep_peer_quoted(pattern));
        const std::set<GrepEntry> theirs = grep_peer_parse(grep_peer_run(command), false);

        const ToolOutput out = run_fs_tool(new_grep_tool(c.shared), {{"pattern", pattern},
                                                                     {"literal", true},
                                                                     {"ignoreCase", ignore_case},
                                                                     {"context", context},
                                                                     {"limit", 10000}});
        ASSERT_FALSE(out.is_error) << label << ": " << fs_text(out);
        std::set<GrepEntry> ours;
        for (const GrepEntry& entry : grep_peer_parse(fs_text(out), true))
          if (entry.line <= line_counts[entry.file]) ours.insert(entry);

        EXPECT_FALSE(theirs.empty()) << label;
        EXPECT_EQ(ours, theirs) << label << "\nours:\n" << fs_text(out) << "\nGNU grep:\n"
                                << grep_peer_run(command);
        EXPECT_EQ(out.details["matches"].get<std::size_t>(),
                  std::count_if(theirs.begin(), theirs.end(), [](const GrepEntry& e) { return e.match; }))
            << label;
      }
    }
  }
}

}  // namespace
}  // namespace corvanel::tools::fs
