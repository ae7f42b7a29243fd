// A 100 MB update package checked and unpacked as the desktop updater does it (the minisign
// signature checked over the downloaded bytes in 64 KiB pieces, the package written beside
// the program folder and unpacked with libzip) beside `minisign -V` plus `unzip` of the same
// file, in the same run: the median wall time of BENCH_RUNS runs of each and their ratio (goal:
// ours no slower, ratio <= 1), and the memory: our peak resident size (VmHWM) above what the
// package bytes themselves take, beside each program's peak resident size (goal: flat, a few
// MB whatever the package size). The package holds 40 files of 2.5 MB of random bytes and 8 of
// text (about 100 MB zipped), in a scratch folder (BENCH_TMP, default /tmp) removed at the end.
#include "shell/updater/minisign.h"
#include "shell/updater/package.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace updater = corvanel::shell::updater;

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_whole(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program with `args` and answers its peak resident size in KiB, or -1 on failure.
long run_measured(std::vector<std::string> args) {
  const pid_t child = fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

long vm_hwm_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

void reset_hwm() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double seconds_of(F&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  for (const char* tool : {"minisign", "unzip", "zip"}) {
    if (run(std::string("command -v ") + tool) != 0) {
      std::cerr << tool << " is not installed (scripts/deps installs it)\n";
      return 1;
    }
  }
  const int runs = std::max(1, std::atoi(std::getenv("BENCH_RUNS") ? std::getenv("BENCH_RUNS") : "3"));
  const char* tmp = std::getenv("BENCH_TMP") ? std::getenv("BENCH_TMP") : "/tmp";
  std::string pattern = std::string(tmp) + "/corvanel-update-bench.XXXXXX";
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path work = pattern;

  // The program folder: 40 files of 2.5 MB, half random bytes, half text.
  const fs::path folder = work / "corvanel";
  fs::create_directories(folder / "lib");
  std::mt19937_64 random(42);
  constexpr std::size_t kFileBytes = 2'500'000;
  for (int n = 0; n < 48; ++n) {
    std::string bytes(kFileBytes, '\0');
    if (n < 40) {
      for (auto& c : bytes) c = static_cast<char>(random());
    } else {
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = "the quick brown fox jumps over the lazy dog\n"[(i * 7 + n) % 44];
    }
    write_whole(folder / "lib" / ("part-" + std::to_string(n) + ".bin"), bytes);
  }
  const fs::path package = work / "package.zip";
  if (run("cd " + quoted(folder) + " && zip -q -r " + quoted(package) + " .") != 0) return 1;
  if (run("minisign -G -W -p " + quoted(work / "key.pub") + " -s " + quoted(work / "key.sec")) != 0) return 1;
  if (run("minisign -S -s " + quoted(work / "key.sec") + " -m " + quoted(package) + " -x " +
          quoted(work / "package.minisig") + " -t 'version:1.0.2'") != 0)
    return 1;
  const auto key = updater::parse_minisign_public_key(read_whole(work / "key.pub"));
  if (!key) return 1;
  const std::string signature = read_whole(work / "package.minisig");

  // The programs' memory, measured while this process is small: a child's peak counts what it
  // held between fork and exec.
  const std::vector<std::string> verify_args{"minisign", "-V", "-q", "-p", (work / "key.pub").string(),
                                             "-m",       package.string(), "-x", (work / "package.minisig").string()};
  const long minisign_kb = run_measured(verify_args);
  const long unzip_kb = run_measured({"unzip", "-q", package.string(), "-d", (work / "memory").string()});
  fs::remove_all(work / "memory");

  const std::string bytes = read_whole(package);  // as the download holds them
  long ours_extra_kb = 0;
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int r = 0; r < runs; ++r) {
    const fs::path out_ours = work / ("ours-" + std::to_string(r));
    const fs::path out_theirs = work / ("theirs-" + std::to_string(r));
    reset_hwm();
    const long before = vm_hwm_kb();
    ours.push_back(seconds_of([&] {
      updater::PackageSignatureCheck check(*key);
      for (std::size_t at = 0; at < bytes.size(); at += 65536) check.update(std::string_view(bytes).substr(at, 65536));
      if (!check.finish(signature, "1.0.2")) std::abort();
      const fs::path written = work / ".corvanel-update.zip";
      write_whole(written, bytes);
      if (!updater::unpack_package(written, out_ours)) std::abort();
      fs::remove(written);
    }));
    ours_extra_kb = std::max(ours_extra_kb, vm_hwm_kb() - before);
    theirs.push_back(seconds_of([&] {
      if (run_measured(verify_args) < 0 || run_measured({"unzip", "-q", package.string(), "-d", out_theirs.string()}) < 0)
        std::abort();
    }));
    fs::remove_all(out_ours);
    fs::remove_all(out_theirs);
  }
  const double ours_s = median(ours);
  const double theirs_s = median(theirs);
  std::printf("package %.1f MB, %d runs\n", static_cast<double>(bytes.size()) / 1e6, runs);
  std::printf("ours (check + write + unpack)   median %.3f s\n", ours_s);
  std::printf("minisign -V + unzip             median %.3f s\n", theirs_s);
  std::printf("ratio ours/theirs %.2f (goal <= 1)\n", ours_s / theirs_s);
  std::printf("our peak resident size above the package bytes: %.1f MB (goal: a few MB)\n", ours_extra_kb / 1024.0);
  std::printf("peak resident size of minisign -V %.1f MB, of unzip %.1f MB\n", minisign_kb / 1024.0, unzip_kb / 1024.0);
  fs::remove_all(work);
  return 0;
}
