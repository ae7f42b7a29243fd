// A writer process killed at random moments of its appends and rewrites, again and again on the
// same folder: every line it reported written is read back, a line torn by the kill is skipped
// and never glued to the next record, and a rewrite leaves the old or the new whole file.
#include "store/graph/removal.h"
#include "store/jsonio.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>

namespace corvanel::store::graph {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::TempDir;

// Long lines, so that an append takes long enough to be cut.
NodeLine line_for(std::uint64_t seq) {
  return NodeLine{.id = "n" + std::to_string(seq),
                  .name = "node " + std::to_string(seq),
                  .statement = std::string(1500 + seq % 700, static_cast<char>('a' + seq % 26)),
                  .provenance = {{"chat", "m" + std::to_string(seq)}}};
}

std::string text_for(std::uint64_t seq) {
  std::string text;
  serialize_node_line(line_for(seq), text);
  return text;
}

struct Report {
  char kind;  // 'A': lines up to `seq` appended; 'r': removing node `seq`; 'R': node `seq` removed
  std::uint64_t seq;
};

void send(int fd, Report report) {
  char bytes[9];
  bytes[0] = report.kind;
  std::memcpy(bytes + 1, &report.seq, 8);
  if (::write(fd, bytes, sizeof bytes) != sizeof bytes) ::_exit(4);
}

// Makes the coming append stop part way, as a kill inside its write would: the file may grow
// by only part of the batch.
void cut_next_append(const fs::path& file, std::size_t batch_bytes, std::mt19937& random) {
  std::error_code error;
  const std::uintmax_t size = fs::exists(file) ? fs::file_size(file, error) : 0;
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{size + 1 + random() % (batch_bytes - 1), RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// The child: appends batches and now and then removes one of its own nodes, reporting each
// step only once it has returned. Some writers die inside an append of their own.
[[noreturn]] void run_writer(const fs::path& data_dir, int report_fd, std::uint64_t first_seq, std::uint32_t seed) {
  GraphStore store(data_dir);
  std::mt19937 random(seed);
  std::uint64_t next = first_seq;
  // A third of the writers die inside their first, second or third append.
  const std::uint64_t dying_append = random() % 3 == 0 ? random() % 3 : UINT64_MAX;
  std::uint64_t appends = 0;
  while (true) {
    if (next > first_seq && random() % 6 == 0) {
      const std::uint64_t victim = first_seq + random() % (next - first_seq);
      send(report_fd, {'r', victim});
      if (!remove_graph_nodes(store, "n" + std::to_string(victim))) ::_exit(3);
      send(report_fd, {'R', victim});
      continue;
    }
    std::vector<NodeLine> batch;
    const std::uint64_t count = 1 + random() % 300;
    for (std::uint64_t i = 0; i < count; ++i) batch.push_back(line_for(next + i));
    if (appends++ == dying_append) {
      cut_next_append(store.file(kNodesFile), store::encode_json_lines(batch).size(), random);
      (void)write_node_lines(store, batch);
      ::raise(SIGKILL);
    }
    if (!write_node_lines(store, batch)) ::_exit(2);
    next += count;
    send(report_fd, {'A', next - 1});
  }
}

struct Expectations {
  std::set<std::uint64_t> confirmed;  // reported appended and not reported removed
  std::set<std::uint64_t> removed;    // reported removed
  std::uint64_t attempted_below = 0;  // no line of a seq at or above this exists
};

// Checks the stored bytes line by line and counts the torn lines.
std::uint64_t check_folder(const GraphStore& store, const Expectations& expect, std::string& failure) {
  const std::string bytes = read_file(store.file(kNodesFile));
  std::set<std::uint64_t> present;
  std::uint64_t torn = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    std::string_view line(bytes.data() + start, (end == std::string::npos ? bytes.size() : end) - start);
    start = end == std::string::npos ? bytes.size() : end + 1;
    if (line.empty()) continue;
    auto record = parse_json_line<NodeLine>(line);
    std::uint64_t seq = 0;
    if (line.size() > 8) seq = std::strtoull(std::string(line.substr(8, 20)).c_str(), nullptr, 10);
    if (record) {
      seq = std::stoull(record->id.substr(1));
      if (line != text_for(seq)) failure = "a stored line differs from what was written: " + std::string(line.substr(0, 60));
      if (!present.insert(seq).second) failure = "line written twice: n" + std::to_string(seq);
      continue;
    }
    // A torn line is the start of one record, never a record glued to another. One cut before
    // the id's digits can only be checked against the shared opening.
    constexpr std::string_view opening = "{\"id\":\"n";
    const bool start_of_one = line.size() > opening.size()
                                  ? line.size() < text_for(seq).size() && std::string_view(text_for(seq)).starts_with(line)
                                  : opening.starts_with(line);
    if (!start_of_one)
      failure = "an unreadable line that is not the start of one record: " + std::string(line.substr(0, 60));
    ++torn;
  }
  for (std::uint64_t seq : expect.confirmed)
    if (!present.contains(seq)) failure = "reported line missing: n" + std::to_string(seq);
  for (std::uint64_t seq : expect.removed)
    if (present.contains(seq)) failure = "removed line back: n" + std::to_string(seq);
  for (std::uint64_t seq : present)
    if (seq >= expect.attempted_below) failure = "line never written: n" + std::to_string(seq);

  auto lines = read_node_lines_file(store);
  if (!lines) {
    failure = "read failed: " + lines.error().text();
  } else if (lines->records.size() != present.size() || lines->skipped != torn) {
    failure = "the reader saw " + std::to_string(lines->records.size()) + " lines and skipped " +
              std::to_string(lines->skipped) + "; the file holds " + std::to_string(present.size()) + " and " +
              std::to_string(torn) + " torn";
  }
  return torn;
}

TEST(GraphCrash, KilledWritersLoseNothingTheyReportedAndGlueNothing) {
  TempDir root;
  std::mt19937 random(std::random_device{}());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  std::uint64_t rounds = 0, torn_before = 0, killed_mid_write = 0;
  std::unique_ptr<GraphStore> store;
  Expectations expect;
  for (; rounds < 400 && (rounds < 20 || std::chrono::steady_clock::now() < deadline); ++rounds) {
    if (rounds % 4 == 0) {  // a fresh folder now and then keeps the files small
      const fs::path data_dir = root / ("data" + std::to_string(rounds));
      store = std::make_unique<GraphStore>(data_dir);
      expect = {};
      torn_before = 0;
    }
    const std::uint64_t first_seq = rounds * 1'000'000;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_writer(store->dir().parent_path(), fds[1], first_seq, static_cast<std::uint32_t>(random()));
    }
    ::close(fds[1]);
    ::usleep(static_cast<useconds_t>(random() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);

    std::uint64_t appended_until = first_seq;
    char bytes[9];
    while (::read(fds[0], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
      Report report{bytes[0], 0};
      std::memcpy(&report.seq, bytes + 1, 8);
      if (report.kind == 'A') {
        for (std::uint64_t seq = appended_until; seq <= report.seq; ++seq) expect.confirmed.insert(seq);
        appended_until = report.seq + 1;
      } else {
        expect.confirmed.erase(report.seq);  // it may be gone from here on
        if (report.kind == 'R') expect.removed.insert(report.seq);
      }
    }
    ::close(fds[0]);
    expect.attempted_below = first_seq + 1'000'000;

    std::string failure;
    const std::uint64_t torn = check_folder(*store, expect, failure);
    ASSERT_EQ(failure, "") << "round " << rounds;
    if (torn > torn_before) ++killed_mid_write;
    torn_before = torn;
  }
  std::cout << "[ crash    ] " << rounds << " writers killed, " << killed_mid_write << " of them in the middle of a line\n";
}

// A node's removal killed as it writes one of its two files (the larger of the two, by the
// file-size limit: writing past it kills the process), with the node's chains in the other:
// afterwards the node is still listed, so that a repeated removal (which the route makes only
// for a listed node) finishes it, or it is gone with every chain that names it.
TEST(GraphCrash, ANodeRemovalKilledAtEitherWriteConverges) {
  struct Stop {
    const char* name;
    std::size_t node_lines, chain_lines;  // the larger file is the one whose write is killed
  };
  const Stop stops[] = {{"killed writing chains.jsonl", 3, 2000}, {"killed writing nodes.jsonl", 2000, 3}};
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    TempDir dir;
    GraphStore store(dir.path());
    std::vector<NodeLine> nodes{NodeLine{.id = "victim", .name = "v", .statement = "the removed one"}};
    for (std::size_t i = 0; i < stop.node_lines; ++i) nodes.push_back(line_for(i));
    ASSERT_TRUE(write_node_lines(store, nodes));
    std::vector<ChainLine> chains{ChainLine{.id = "k_from", .premises = {"victim"}, .conclusion = "n0"},
                                  ChainLine{.id = "k_to", .premises = {"n1"}, .conclusion = "victim"}};
    for (std::size_t i = 0; i < stop.chain_lines; ++i) {
      chains.push_back(ChainLine{.id = "k" + std::to_string(i), .premises = {"n1"}, .conclusion = "n2",
                                 .topic = std::string(100, 't')});
    }
    ASSERT_TRUE(write_chain_lines(store, chains));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      const rlimit limit{64 * 1024, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      (void)remove_graph_nodes(store, "victim");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the removal was not killed, status " << status;

    auto listed = [&] {
      auto lines = read_node_lines(store);
      EXPECT_TRUE(lines);
      return lines && std::ranges::any_of(lines->records, [](const auto& n) { return n.id == "victim"; });
    };
    if (listed()) {
      ASSERT_TRUE(remove_graph_nodes(store, "victim"));
    }
    EXPECT_FALSE(listed());
    auto left = read_chain_lines_file(store);
    ASSERT_TRUE(left);
    for (const auto& chain : left->records) {
      EXPECT_NE(chain.id, "k_from");
      EXPECT_NE(chain.id, "k_to");
    }
    EXPECT_EQ(left->records.size(), stop.chain_lines);
  }
}

}  // namespace
}  // namespace corvanel::store::graph
