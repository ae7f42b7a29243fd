// The attachment file tools at the sizes a learner's folder can reach, on a tree the benchmark
// makes in a temporary folder: `grep` over 500 MB of text in 1 MB files with a rarely matching
// pattern, beside GNU `grep -rn` on the same tree in the same run (goal: ratio 1.0 or better);
// the first `read` window of a 1 GB log (goal: under 1.5 s, under 20 MB resident); `find`
// over 100,000 files (goal: under 1 s).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/fs/file_tools.h"

namespace {

using namespace corvanel;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kGrepFolders = 10;
constexpr int kGrepFilesPerFolder = 50;
constexpr std::size_t kGrepFileBytes = 1 << 20;
constexpr const char* kRareWord = "quixotic";

// Lines of common words, cheap to make and not all alike; `rare` lands in three files.
void make_text_tree(const stdfs::path& root) {
  static const char* words[] = {"the",    "cell",    "membrane", "energy", "of",        "protein", "and",
                                "light",  "binding", "site",     "enzyme", "reaction",  "rate",    "water",
                                "carbon", "bond",    "a",        "in",     "structure", "model"};
  std::uint64_t seed = 12345;
  for (int f = 0; f < kGrepFolders; ++f) {
    const stdfs::path folder = root / ("unit_" + std::to_string(f)) / "notes";
    stdfs::create_directories(folder);
    for (int n = 0; n < kGrepFilesPerFolder; ++n) {
      std::string text;
      text.reserve(kGrepFileBytes + 128);
      while (text.size() < kGrepFileBytes) {
        const int count = 6 + static_cast<int>(seed % 9);
        for (int w = 0; w < count; ++w) {
          seed = seed * 6364136223846793005ull + 1442695040888963407ull;
          if (w) text += ' ';
          text += words[(seed >> 33) % std::size(words)];
        }
        text += '\n';
      }
      if ((f * kGrepFilesPerFolder + n) % 170 == 17) text += std::string("a ") + kRareWord + " turn of phrase\n";
      std::ofstream(folder / ("chapter_" + std::to_string(n) + ".txt"), std::ios::binary) << text;
    }
  }
}

void make_log(const stdfs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i)
    block += "2026-12-18T05:00:00.000Z INFO request " + std::to_string(i) + " served in 12 ms from the cache\n";
  for (std::size_t written = 0; written < bytes; written += block.size()) out << block;
}

void make_many_files(const stdfs::path& root, int folders, int per_folder) {
  for (int f = 0; f < folders; ++f) {
    const stdfs::path folder = root / ("set_" + std::to_string(f));
    stdfs::create_directories(folder);
    for (int n = 0; n < per_folder; ++n) {
      const char* ext = n % 50 == 0 ? ".md" : ".txt";
      std::ofstream(folder / ("file_" + std::to_string(n) + ext));
    }
  }
}

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The peak resident size since the last reset_peak_rss, in MB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

std::string details_text(const tools::ToolReply& reply) { return reply.details.dump(); }

}  // namespace

// With an argument ("read", "find" or "grep") only that part runs, for a profiler.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto runs = [&](std::string_view part) { return only.empty() || only == part; };
  const auto dir = stdfs::temp_directory_path() / ("corvanel_file_tools_bench_" + std::to_string(::getpid()));
  const stdfs::path text_tree = dir / "text";
  const stdfs::path log_folder = dir / "log";
  const stdfs::path many = dir / "many";
  stdfs::create_directories(log_folder);
  if (runs("read")) make_log(log_folder / "server.log", std::size_t{1} << 30);
  if (runs("grep")) make_text_tree(text_tree);
  if (runs("find")) make_many_files(many, 100, 1000);
  const base::CancelSignal never;

  // read: the first window of the log, streamed (it counts every line).
  if (runs("read")) {
    tools::ToolReply window;
    reset_peak_rss();
    const double rss_before = peak_rss_mb();
    const double read_s = best_seconds(3, [&] {
      window = tools::fs::read_file_window({log_folder / "server.log", "server.log", std::nullopt, std::nullopt,
                                            tools::fs::ReadImageMode::attach, false});
    });
    const double read_rss = peak_rss_mb();
    std::printf("read, first window of 1 GB   %8.1f ms  peak RSS %.1f MB (%.1f MB before)  %s\n", read_s * 1e3,
                read_rss, rss_before, details_text(window).c_str());
  }

  // find over 100,000 files.
  if (runs("find")) {
    tools::ToolReply found;
    const double find_s =
        best_seconds(3, [&] { found = tools::fs::find_files(many, ".", "**/file_1*0.md", 1000, never); });
    std::printf("find, 100,000 files          %8.1f ms  %s\n", find_s * 1e3, details_text(found).c_str());
  }

  // grep, ours against GNU grep, both warm.
  if (runs("grep")) {
    tools::ToolReply grepped;
    tools::fs::GrepArgs args{.pattern = kRareWord};
    const double ours_s = best_seconds(3, [&] { grepped = tools::fs::grep_attachments(text_tree, args, never); });
    const std::string gnu = "cd '" + text_tree.string() + "' && LC_ALL=C.UTF-8 grep -rn " + kRareWord + " > /dev/null";
    const double gnu_s = best_seconds(3, [&] { (void)std::system(gnu.c_str()); });
    std::printf("grep, 500 MB in 1 MB files   %8.1f ms  %s\n", ours_s * 1e3, details_text(grepped).c_str());
    std::printf("GNU grep -rn, same tree      %8.1f ms  GNU/ours %5.2fx (goal 1.0 or better)\n", gnu_s * 1e3,
                gnu_s / ours_s);
    args.ignore_case = true;
    const double ours_i_s = best_seconds(3, [&] { grepped = tools::fs::grep_attachments(text_tree, args, never); });
    const std::string gnu_i =
        "cd '" + text_tree.string() + "' && LC_ALL=C.UTF-8 grep -rni " + kRareWord + " > /dev/null";
    const double gnu_i_s = best_seconds(3, [&] { (void)std::system(gnu_i.c_str()); });
    std::printf("grep -i, same tree           %8.1f ms  GNU/ours %5.2fx\n", ours_i_s * 1e3, gnu_i_s / ours_i_s);
  }

  stdfs::remove_all(dir);
  return 0;
}
