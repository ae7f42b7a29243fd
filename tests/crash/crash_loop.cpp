// Crash consistency of the store's two write paths: a child process replaces files through the
// atomic store (write_json_pretty, plain and secret) and appends to a JSON-lines log
// (append_jsonl) in a loop, telling this process over a pipe each write that returned success;
// this process kills it with SIGKILL at a random moment, then checks that
//   - each replaced file reads as one whole version, the last reported one or the one in flight,
//     and a secret file is still 0600;
//   - the log holds every reported record, in order, none twice, and nothing unreported beyond
//     the batch in flight; a killed append leaves at most one line that does not read;
// and starts the next child on what is there. Bounded by time: CTest runs it a few seconds;
// by hand, e.g. `corvanel_crash_loop --seconds 600` (and `--seed N` to repeat a run).
#include "base/json_record.h"
#include "store/atomic.h"
#include "store/jsonio.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using namespace corvanel;

namespace {

struct Version {
  std::uint64_t seq = 0;
  std::string payload;
  template <class V>
  void fields(V& v) {
    v("seq", seq);
    v("payload", payload);
  }
};

struct Entry {
  std::uint64_t seq = 0;
  std::string text;
  template <class V>
  void fields(V& v) {
    v("seq", seq);
    v("text", text);
  }
};

constexpr std::uint64_t kMaxBatch = 3;

// Each version's payload is known from its number alone, sizes from 1 KB to about 200 KB, so a
// mix of two versions or a cut one never passes for a whole one.
std::string payload_of(std::uint64_t seq) {
  std::size_t size = 1000 + (seq * 7919) % 200'000;
  std::string text;
  text.reserve(size);
  std::mt19937_64 bytes(seq);
  while (text.size() < size) text.push_back(static_cast<char>('a' + bytes() % 26));
  return text;
}

std::string entry_text(std::uint64_t seq) { return "record " + std::to_string(seq) + std::string(seq % 300, 'x'); }

struct Files {
  fs::path state, secret, log;
};

void tell(int fd, const std::string& line) {
  // One write of at most PIPE_BUF bytes: the parent never sees half a line.
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
}

[[noreturn]] void child(const Files& files, int report, std::uint64_t state_seq, std::uint64_t secret_seq,
                        std::uint64_t log_seq) {
  for (std::uint64_t round = 0;; ++round) {
    Version version{state_seq, payload_of(state_seq)};
    if (auto written = store::write_json_pretty(files.state, version); !written) {
      tell(report, "e state " + written.error().text() + "\n");
      ::_exit(2);
    }
    tell(report, "s " + std::to_string(state_seq++) + "\n");

    std::vector<Entry> batch;
    for (std::uint64_t i = 0; i < 1 + round % kMaxBatch; ++i) batch.push_back({log_seq + i, entry_text(log_seq + i)});
    if (auto appended = store::append_jsonl(files.log, batch); !appended) {
      tell(report, "e log " + appended.error().text() + "\n");
      ::_exit(2);
    }
    log_seq += batch.size();
    tell(report, "l " + std::to_string(log_seq - 1) + "\n");

    if (round % 4 == 0) {
      Version secret{secret_seq, payload_of(secret_seq)};
      if (auto written = store::write_json_pretty(files.secret, secret, store::FileMode::secret); !written) {
        tell(report, "e secret " + written.error().text() + "\n");
        ::_exit(2);
      }
      tell(report, "p " + std::to_string(secret_seq++) + "\n");
    }
  }
}

struct Reported {
  std::uint64_t state = 0, secret = 0, log = 0;  // the last reported seq; 0 for none
};

int fail(const std::string& message, std::uint64_t seed) {
  std::cerr << "crash loop: " << message << " (seed " << seed << ")\n";
  return 1;
}

// The version in a replaced file: absent when there is no file yet; an error text when the file
// is not one whole version.
std::expected<std::uint64_t, std::string> check_version_file(const fs::path& path, std::uint64_t reported) {
  auto read = store::read_json_strict<Version>(path);
  if (!read) return std::unexpected(path.filename().string() + " does not read: " + read.error().text());
  if (!*read) {
    if (reported != 0) return std::unexpected(path.filename().string() + " is gone after a reported write");
    return 0;
  }
  const Version& version = **read;
  if (version.payload != payload_of(version.seq))
    return std::unexpected(path.filename().string() + " holds a damaged version " + std::to_string(version.seq));
  if (version.seq < reported)
    return std::unexpected(path.filename().string() + " lost reported version " + std::to_string(reported) +
                           " (holds " + std::to_string(version.seq) + ")");
  if (version.seq > reported + 1)
    return std::unexpected(path.filename().string() + " holds version " + std::to_string(version.seq) +
                           " beyond the one in flight");
  return version.seq;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  std::uint64_t seed = std::random_device{}();
  constexpr std::string_view kUsage = "usage: corvanel_crash_loop [--seconds S] [--seed N]\n";
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    const bool known = flag == "--seconds" || flag == "--seed";
    std::size_t used = 0;
    const std::string value = known && i + 1 < argc ? argv[++i] : "";
    try {
      if (flag == "--seconds") seconds = std::stod(value, &used);
      if (flag == "--seed") seed = std::stoull(value, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (!known || used == 0 || used != value.size()) {
      std::cerr << kUsage;
      return 2;
    }
  }
  std::mt19937_64 random(seed);
  corvanel::testing::TempDir dir;
  Files files{dir / "data" / "state.json", dir / "data" / "secret.json", dir / "data" / "logs" / "events.jsonl"};

  Reported reported;
  std::uint64_t next_state = 1, next_secret = 1, next_log = 1;
  std::size_t kills = 0, torn_lines = 0, temp_files = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline || kills == 0) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return fail("pipe failed", seed);
    pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed", seed);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      child(files, pipe_fds[1], next_state, next_secret, next_log);
    }
    ::close(pipe_fds[1]);
    // The kill comes after a random number of reported writes (so that every child gets on,
    // however slow the disk) and then a random delay, which lands it anywhere within a write.
    std::string reports;
    char buffer[4096];
    const auto wanted = static_cast<std::size_t>(random() % 8);
    while (static_cast<std::size_t>(std::count(reports.begin(), reports.end(), '\n')) < wanted) {
      pollfd ready{pipe_fds[0], POLLIN, 0};
      if (::poll(&ready, 1, 10'000) <= 0) break;
      ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      reports.append(buffer, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3'000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ++kills;

    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) reports.append(buffer, n);
    ::close(pipe_fds[0]);
    std::istringstream lines(reports);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("e ")) return fail("the child's write failed: " + line.substr(2), seed);
      std::uint64_t seq = std::stoull(line.substr(2));
      if (line[0] == 's') reported.state = seq;
      if (line[0] == 'p') reported.secret = seq;
      if (line[0] == 'l') reported.log = seq;
    }
    if (WIFEXITED(status)) return fail("the child exited by itself with " + std::to_string(WEXITSTATUS(status)), seed);

    auto state = check_version_file(files.state, reported.state);
    if (!state) return fail(state.error(), seed);
    auto secret = check_version_file(files.secret, reported.secret);
    if (!secret) return fail(secret.error(), seed);
    if (*secret != 0) {
      struct stat info {};
      if (::stat(files.secret.c_str(), &info) != 0 || (info.st_mode & 0777) != 0600)
        return fail("secret.json is not 0600", seed);
    }

    auto log = store::read_jsonl<Entry>(files.log);
    if (!log) return fail("the log does not read: " + log.error().text(), seed);
    for (std::size_t i = 0; i < log->records.size(); ++i) {
      const Entry& entry = log->records[i];
      if (entry.seq != i + 1) return fail("log record " + std::to_string(i + 1) + " is " + std::to_string(entry.seq), seed);
      if (entry.text != entry_text(entry.seq)) return fail("log record " + std::to_string(entry.seq) + " is damaged", seed);
    }
    std::uint64_t last_logged = log->records.size();
    if (last_logged < reported.log) return fail("the log lost reported record " + std::to_string(reported.log), seed);
    if (last_logged > reported.log + kMaxBatch)
      return fail("the log holds records beyond the batch in flight", seed);
    if (log->failed_lines > torn_lines + 1) return fail("one killed append left more than one unreadable line", seed);
    torn_lines = log->failed_lines;

    // A killed replacement leaves its temporary file beside the target; nothing else may be there.
    std::error_code listing;
    for (const auto& entry : fs::directory_iterator(files.state.parent_path(), listing)) {
      std::string name = entry.path().filename().string();
      if (name == "state.json" || name == "secret.json" || name == "logs") continue;
      if (!(name.starts_with(".state.json.") || name.starts_with(".secret.json.")) || !name.ends_with(".tmp"))
        return fail("unexpected file " + name, seed);
      ++temp_files;
      fs::remove(entry.path());
    }

    next_state = *state + 1;
    next_secret = *secret + 1;
    next_log = last_logged + 1;
    reported.state = *state;
    reported.secret = *secret;
    reported.log = last_logged;
  }
  std::cout << "crash loop: " << kills << " kills; " << reported.state << " replacements of state.json, "
            << reported.secret << " of secret.json and " << reported.log << " log records stand whole; "
            << torn_lines << " torn log lines, " << temp_files << " temporary files left by killed writes"
            << " (seed " << seed << ")\n";
  return 0;
}
