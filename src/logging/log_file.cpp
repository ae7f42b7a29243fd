/*
 * Writes log lines to one file per UTC day through a bounded queue and a single thread.
 * open_log_writer opens today's file first, so a failure goes back to the caller before a thread
 * exists, and then hands the file to a BackgroundWriter. try_write only appends to the queue under
 * the mutex, while run takes lines out and calls the sink with the mutex released, so a slow disk
 * does not hold up callers. The file object has no lock of its own and relies on that thread being
 * its only user.
 */
#include "logging/log_file.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

namespace corvanel::logging {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

sys_days today(const UtcClock& clock) { return floor<days>(clock()); }

// Creates the folder and every missing folder above it. New folders get 0700: the log folder
// usually sits in the data folder, and may be the first thing to create it.
std::error_code create_folders(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> missing;
  // Walks upwards and collects what is missing, deepest first. For /a/b/c with only /a present the
  // list is /a/b/c, /a/b, and the loop below makes them in reverse.
  for (auto p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent, so without this the walk would not end there; a relative path ends
    // on the empty path instead.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the walk; the
    // check below still catches a path that is not a directory.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
  }
  if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

// Mode "a" keeps existing content and puts each write at the end; "e" closes the descriptor on
// exec, so child programs do not inherit it.
std::FILE* open_append(const fs::path& path) { return std::fopen(path.c_str(), "ae"); }

// Removes the oldest dated files other than `keep` so that at most `max_old` of them remain.
void prune_old_files(const fs::path& folder, std::string_view keep, std::size_t max_old) {
  std::error_code ec;
  std::vector<std::string> names;
  // A folder that cannot be opened for listing gives an empty loop, and nothing is removed.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    auto name = entry.path().filename().string();
    if (name != keep && log_file_day(name) && entry.is_regular_file(ec)) names.push_back(std::move(name));
  }
  // Also keeps the unsigned subtraction below from wrapping. With 8 names and max_old 6, indexes 0
  // and 1 are removed.
  if (names.size() <= max_old) return;
  std::ranges::sort(names);  // the dated names sort oldest first
  for (std::size_t i = 0; i < names.size() - max_old; ++i) fs::remove(folder / names[i], ec);
}

}  // namespace

std::string log_file_name(sys_days day) {
  year_month_day date{day};
  return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<sys_days> log_file_day(std::string_view name) {
  constexpr std::string_view shape = "0000-00-00";
  // The exact length, 12 + 1 + 10 = 23 bytes, makes the indexing below valid and rejects names
  // with a suffix.
  if (!name.starts_with(kLogFilePrefix) || name.size() != kLogFilePrefix.size() + 1 + shape.size() ||
      name[kLogFilePrefix.size()] != '.') {
    return std::nullopt;
  }
  auto date = name.substr(kLogFilePrefix.size() + 1);
  int fields[3] = {0, 0, 0};
  for (std::size_t i = 0, field = 0; i < shape.size(); ++i) {
    if (shape[i] == '-') {
      if (date[i] != '-') return std::nullopt;
      ++field;
    } else {
      if (!std::isdigit(static_cast<unsigned char>(date[i]))) return std::nullopt;
      // Builds each number digit by digit: "2026-12-15" leaves 2026, 12 and 15 in the three
      // fields.
      fields[field] = fields[field] * 10 + (date[i] - '0');
    }
  }
  year_month_day ymd{year{fields[0]}, month{static_cast<unsigned>(fields[1])}, day{static_cast<unsigned>(fields[2])}};
  // The right shape is not enough: 2026-02-30 gets this far and is rejected here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// --- DailyLogFile -----------------------------------------------------------------------

std::expected<std::unique_ptr<DailyLogFile>, LogError> DailyLogFile::open(const fs::path& folder, UtcClock clock) {
  if (auto ec = create_folders(folder)) return std::unexpected(LogError{ec, ec.message()});
  auto day = today(clock);
  auto name = log_file_name(day);
  std::FILE* file = open_append(folder / name);
  if (file == nullptr) {
    std::error_code ec(errno, std::system_category());
    return std::unexpected(LogError{ec, fmt::format("could not open {}: {}", name, ec.message())});
  }
  return std::unique_ptr<DailyLogFile>(new DailyLogFile(folder, std::move(clock), day, file));
}

DailyLogFile::DailyLogFile(fs::path folder, UtcClock clock, sys_days day, std::FILE* file)
    : folder_(std::move(folder)), clock_(std::move(clock)), day_(day), file_(file) {}

DailyLogFile::~DailyLogFile() { std::fclose(file_); }

void DailyLogFile::write(std::string_view line) {
  // Only a later day rolls over; when the clock is set back, lines keep going to the current file.
  if (auto day = today(clock_); day > day_) roll_over(day);
  std::fwrite(line.data(), 1, line.size(), file_);
}

void DailyLogFile::flush() { std::fflush(file_); }

void DailyLogFile::roll_over(sys_days day) {
  auto name = log_file_name(day);
  // Leaves 7 - 1 = 6 older files to make room for the new one, which is excluded from the count if
  // it already exists.
  prune_old_files(folder_, name, kMaxLogFiles - 1);
  std::FILE* next = open_append(folder_ / name);
  // The next file is opened before the old one is closed, so file_ stays usable on failure; day_
  // is unchanged too, so the next line tries again.
  if (next == nullptr) return;
  std::fclose(file_);
  file_ = next;
  day_ = day;
}

// --- BackgroundWriter -------------------------------------------------------------------

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity, WriterStart start)
    : sink_(std::move(sink)), capacity_(capacity) {
  if (start == WriterStart::at_once) start_locked();  // no other thread knows the writer yet
}

BackgroundWriter::~BackgroundWriter() { stop(); }

bool BackgroundWriter::try_write(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

// The caller holds mutex_, except in the constructor. The new thread locks the same mutex in run,
// so it waits until the caller lets go.
void BackgroundWriter::start_locked() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void BackgroundWriter::start() {
  std::lock_guard lock(mutex_);
  if (!stopping_) start_locked();
}

void BackgroundWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) start_locked();  // what was queued before a start is still written
    stopping_ = true;
  }
  wake_.notify_one();
  // Joined outside the lock, because run needs the mutex to drain the queue. A thread cannot join
  // itself, hence the id check.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BackgroundWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    auto line = std::move(queue_.front());
    queue_.pop_front();
    // Read while the lock is held. Three lines waiting together are written with one flush, after
    // the third.
    bool drained = queue_.empty();
    lock.unlock();
    sink_->write(line);
    if (drained) sink_->flush();
    lock.lock();
  }
}

std::expected<std::shared_ptr<BackgroundWriter>, LogError> open_log_writer(const fs::path& folder, UtcClock clock,
                                                                           WriterStart start) {
  // Calling an empty std::function throws, so the default argument is replaced by the system
  // clock.
  if (!clock) clock = [] { return system_clock::now(); };
  auto file = DailyLogFile::open(folder, std::move(clock));
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_shared<BackgroundWriter>(*std::move(file), kLogQueueLines, start);
}

}  // namespace corvanel::logging
