#pragma once
// The reference the JSON benchmarks compare with: Python's json module on the same file, kept
// running beside ours (`PythonJson`) so that its batches alternate with ours
// (`compare_with_python`). On a shared machine the busy and quiet moments then fall on both
// sides alike; each side's figure is its best batch, the least disturbed one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace corvanel::bench {

// Reads "loads N" or "dumps N" lines; answers each with the seconds per call of N calls of
// json.loads(text) or json.dumps(value, indent=2).
inline constexpr const char* kPythonJsonReference = R"PY(
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read()
value = json.loads(text)
calls = {"loads": lambda: json.loads(text),
         "dumps": lambda: json.dumps(value, indent=2, ensure_ascii=False)}
for line in sys.stdin:
    what, n = line.split()
    f, n = calls[what], int(n)
    start = time.perf_counter()
    for _ in range(n): f()
    print((time.perf_counter() - start) / n, flush=True)
)PY";

class PythonJson {
 public:
  explicit PythonJson(const std::filesystem::path& sample)
      : script_(std::filesystem::temp_directory_path() / ("corvanel_json_reference_" + std::to_string(::getpid()) + ".py")) {
    std::ofstream(script_) << kPythonJsonReference;
    ::signal(SIGPIPE, SIG_IGN);  // a Python that is not there shows as a failed batch
    int to_python[2];
    int from_python[2];
    if (::pipe(to_python) != 0) return;
    if (::pipe(from_python) != 0) {
      ::close(to_python[0]);
      ::close(to_python[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_python[0], 0);
      ::dup2(from_python[1], 1);
      for (int fd : {to_python[0], to_python[1], from_python[0], from_python[1]}) ::close(fd);
      ::execlp("python3", "python3", script_.c_str(), sample.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_python[0]);
    ::close(from_python[1]);
    if (pid_ < 0) {
      ::close(to_python[1]);
      ::close(from_python[0]);
      return;
    }
    to_ = ::fdopen(to_python[1], "w");
    from_ = ::fdopen(from_python[0], "r");
  }
  PythonJson(const PythonJson&) = delete;
  PythonJson& operator=(const PythonJson&) = delete;
  ~PythonJson() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove(script_, ignored);
  }

  // Seconds per call over `calls` calls of "loads" or "dumps"; none when Python did not answer.
  std::optional<double> batch(const char* what, int calls) {
    if (to_ == nullptr || from_ == nullptr) return std::nullopt;
    if (std::fprintf(to_, "%s %d\n", what, calls) < 0 || std::fflush(to_) != 0) return std::nullopt;
    double seconds = 0;
    if (std::fscanf(from_, "%lf", &seconds) != 1) return std::nullopt;
    return seconds;
  }

 private:
  std::filesystem::path script_;
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

struct PythonCompared {
  double ours = 0;    // seconds per call, best batch
  double python = 0;  // the same for Python's call
  double ratio() const { return python / ours; }
};

// Ours and Python's `what`, batch for batch over `rounds` rounds, each batch about 0.2 s (at
// least one call); none when Python did not answer.
inline std::optional<PythonCompared> compare_with_python(PythonJson& python, const char* what,
                                                         const std::function<void()>& ours, int rounds = 7) {
  using Clock = std::chrono::steady_clock;
  auto time_ours = [&](int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) ours();
    return std::chrono::duration<double>(Clock::now() - start).count() / calls;
  };
  auto calls_for = [](double seconds_per_call) { return std::max(1, static_cast<int>(0.2 / seconds_per_call)); };
  time_ours(1);  // warm: first touches of memory and caches
  auto python_one = python.batch(what, 1);
  if (!python_one) return std::nullopt;
  const int our_calls = calls_for(time_ours(1));
  const int python_calls = calls_for(*python_one);
  PythonCompared best{1e9, 1e9};
  for (int round = 0; round < rounds; ++round) {
    best.ours = std::min(best.ours, time_ours(our_calls));
    auto theirs = python.batch(what, python_calls);
    if (!theirs) return std::nullopt;
    best.python = std::min(best.python, *theirs);
  }
  return best;
}

}  // namespace corvanel::bench
