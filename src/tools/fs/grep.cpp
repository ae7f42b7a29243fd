// `grep`: lines of the attached files that match a pattern (RE2), with context lines.
#include "tools/fs/file_tools.h"

#include "base/unicode.h"
#include "platform/files.h"
#include "tools/fs/glob.h"
#include "tools/fs/walk.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <cstring>
#include <expected>
#include <limits>
#include <span>

namespace corvanel::tools::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kGrepMaxBytes = 51200;
constexpr std::uint64_t kGrepMaxFileBytes = 2u << 20;
constexpr std::size_t kGrepBinaryProbe = 8192;
constexpr std::size_t kGrepMaxLineChars = 500;
constexpr std::chrono::seconds kGrepBudget{10};
// A line number past every line.
constexpr std::size_t kGrepEveryLine = std::numeric_limits<std::size_t>::max();

struct ScanFile {
  stdfs::path full;
  std::string display;
};

enum class GrepStop : std::uint8_t { none, limit, truncated, timed_out, aborted };

// Why a file was not searched.
enum class GrepSkip : std::uint8_t { unreadable, too_large, binary };

// The whole of a regular file of at most kGrepMaxFileBytes; why not for anything else (so a
// FIFO never blocks the scan).
std::expected<std::string, GrepSkip> grep_load(const stdfs::path& path) {
  auto fd = platform::open_regular_for_reading(path);
  if (!fd) return std::unexpected(GrepSkip::unreadable);
  // Too large is decided on the size alone, before a byte is read.
  std::error_code code;
  const std::uintmax_t size = stdfs::file_size(path, code);
  if (code) return std::unexpected(GrepSkip::unreadable);
  if (size > kGrepMaxFileBytes) return std::unexpected(GrepSkip::too_large);
  // Read straight into the text, one byte more than the size so that growth since is seen.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > kGrepMaxFileBytes) return std::unexpected(GrepSkip::too_large);
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kGrepMaxFileBytes + 1));
    }
    auto n = platform::read_some(fd->get(), std::span<char>(bytes).subspan(filled));
    if (!n) return std::unexpected(GrepSkip::unreadable);
    if (*n == 0) break;
    filled += *n;
  }
  if (filled > kGrepMaxFileBytes) return std::unexpected(GrepSkip::too_large);
  bytes.resize(filled);
  return bytes;
}

// What the reply says of a named file that was not searched.
std::string grep_skip_text(std::string_view display, GrepSkip skip) {
  switch (skip) {
    case GrepSkip::too_large:
      return fmt::format("{} was not searched: it is over grep's 2 MB limit — read it in parts with read instead",
                         display);
    case GrepSkip::binary:
      return fmt::format("{} was not searched: it is a binary file", display);
    case GrepSkip::unreadable:
      break;
  }
  return fmt::format("{} was not searched: it is not a regular file that can be read", display);
}

// CR LF and lone CR become LF, in place; a text without CR is left as it is.
void grep_normalize_line_ends(std::string& text) {
  std::size_t out = text.find('\r');
  if (out == std::string::npos) return;
  for (std::size_t i = out; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      text[out++] = '\n';
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
}

// The end of the line that holds `at`: the next LF at or after it, or the text's end.
std::size_t grep_line_end(std::string_view text, std::size_t at) {
  const void* lf = at < text.size() ? std::memchr(text.data() + at, '\n', text.size() - at) : nullptr;
  return lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
}

// The start of the line that holds `at`, no earlier than `floor` (itself a line start).
std::size_t grep_line_start(std::string_view text, std::size_t floor, std::size_t at) {
  if (at <= floor) return floor;
  const void* lf = ::memrchr(text.data() + floor, '\n', at - floor);
  return lf == nullptr ? floor : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
}

// Line numbers of positions met in increasing order: LFs are counted only from the last
// position asked, so a file's lines are counted once, and only up to its last hit.
class GrepLineCounter {
 public:
  explicit GrepLineCounter(std::string_view text) : text_(text) {}
  // The 0-based number of the line that starts at `line_start`.
  std::size_t line_at(std::size_t line_start) {
    while (counted_to_ < line_start) {
      const std::size_t lf = grep_line_end(text_, counted_to_);
      if (lf >= line_start) break;
      ++line_;
      counted_to_ = lf + 1;
    }
    counted_to_ = line_start;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t counted_to_ = 0;
  std::size_t line_ = 0;
};

// At most 500 characters of `line`; `cut` set when it had more.
std::string grep_shown_line(std::string_view line, bool& cut) {
  if (line.size() <= kGrepMaxLineChars) return std::string(line);
  std::size_t at = 0;
  std::size_t chars = 0;
  while (at < line.size() && chars < kGrepMaxLineChars) {
    base::next_scalar(line, at);
    ++chars;
  }
  if (at >= line.size()) return std::string(line);
  cut = true;
  return std::string(line.substr(0, at)) + "…[line truncated]";
}

// The pattern compiled twice: as given, for the line the scan checks, and with `^`/`$` at line
// breaks, to find in a whole file the next line worth checking. A pattern that names the text's
// own ends (\A, \z) or sets its own flags has no such twin: the scan then checks every line.
class GrepMatcher {
 public:
  GrepMatcher(const std::string& pattern, const RE2::Options& options) : line_(pattern, options) {
    if (!line_.ok() || pattern.find("\\A") != std::string::npos || pattern.find("\\z") != std::string::npos ||
        pattern.find("(?") != std::string::npos)
      return;
    whole_.emplace("(?m)" + pattern, options);
    if (!whole_->ok()) whole_.reset();
  }
  const RE2& line() const { return line_; }
  // Where in `text` from `from` a line can match: the position of the first hit, or none when
  // no line from there can. Without a twin, every position is worth checking.
  std::optional<std::size_t> next_candidate(std::string_view text, std::size_t from) const {
    if (!whole_) return from;
    re2::StringPiece hit;
    const re2::StringPiece whole(text.data(), text.size());
    if (!whole_->Match(whole, from, text.size(), RE2::UNANCHORED, &hit, 1)) return std::nullopt;
    return static_cast<std::size_t>(hit.data() - text.data());
  }

 private:
  RE2 line_;
  std::optional<RE2> whole_;
};

class GrepScan {
 public:
  GrepScan(const GrepMatcher& matcher, std::uint64_t context, std::uint64_t limit, const base::CancelSignal& abort,
           std::chrono::steady_clock::time_point deadline)
      : matcher_(matcher), context_(context), limit_(limit), abort_(abort), deadline_(deadline) {}

  void run(const std::vector<ScanFile>& files) {
    for (const ScanFile& file : files) {
      if (interrupted()) return;
      auto bytes = grep_load(file.full);
      if (!bytes) {
        last_skip_ = bytes.error();
        continue;
      }
      if (std::string_view(*bytes).substr(0, kGrepBinaryProbe).find('\0') != std::string_view::npos) {
        last_skip_ = GrepSkip::binary;
        continue;
      }
      if (!base::is_valid_utf8(*bytes)) *bytes = base::repair_utf8(*bytes);
      grep_normalize_line_ends(*bytes);
      if (!scan_file(file.display, *bytes)) return;
    }
  }

  std::uint64_t matches() const { return matches_; }
  GrepStop stop() const { return stop_; }
  bool line_cut() const { return line_cut_; }
  std::string& output() { return output_; }
  // Why the last file skipped was not searched.
  std::optional<GrepSkip> last_skip() const { return last_skip_; }

 private:
  bool interrupted() {
    if (abort_.is_cancelled()) {
      stop_ = GrepStop::aborted;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
      stop_ = GrepStop::timed_out;
      return true;
    }
    return false;
  }

  // Where the output stands in one file: the last line written, where the next line starts
  // (none past the last line) and the last line of after-context owed to the last match.
  struct GrepFileWindow {
    std::optional<std::size_t> written;
    std::optional<std::size_t> next;
    std::size_t owed_to = 0;
  };

  // The text is split at every LF; the piece after the last LF is a line too. Lines are found
  // only around the hits of the whole-text search, each checked on its own so that anchors
  // keep to it. A match's after-context is written once the lines are known not to match, so
  // that a match inside another's context is shown as a match. False when the scan stops.
  bool scan_file(std::string_view display, std::string_view text) {
    GrepLineCounter counter(text);
    GrepFileWindow window;
    std::size_t pos = 0;  // a line start: everything before it is done
    while (true) {
      const auto candidate = matcher_.next_candidate(text, pos);
      if (!candidate) return write_owed(display, text, window, kGrepEveryLine);
      const std::size_t start = grep_line_start(text, pos, *candidate);
      const std::size_t end = grep_line_end(text, start);
      if (RE2::PartialMatch(text.substr(start, end - start), matcher_.line())) {
        if (matches_ == limit_) {
          if (write_owed(display, text, window, kGrepEveryLine)) stop_ = GrepStop::limit;
          return false;
        }
        if (!write_match(display, text, window, start, counter.line_at(start))) return false;
        ++matches_;
      }
      if (interrupted()) {
        write_owed(display, text, window, kGrepEveryLine);
        return false;
      }
      if (end == text.size()) return write_owed(display, text, window, kGrepEveryLine);
      pos = end + 1;
    }
  }

  // The match on line `n` (starting at `start`): the after-context owed before it, its own
  // before-context, and the line itself, leaving out lines written already.
  bool write_match(std::string_view display, std::string_view text, GrepFileWindow& window, std::size_t start,
                   std::size_t n) {
    if (n > 0 && !write_owed(display, text, window, n - 1)) return false;
    const std::size_t from =
        std::max<std::size_t>(n > context_ ? n - context_ : 0, window.written ? *window.written + 1 : 0);
    std::size_t at = start;
    for (std::size_t m = n; m > from; --m) at = grep_line_start(text, 0, at - 1);
    if (!write_lines(display, text, window, at, from, n, n)) return false;
    window.owed_to = n + context_;
    return true;
  }

  // The after-context owed to the last match, up to line `through`.
  bool write_owed(std::string_view display, std::string_view text, GrepFileWindow& window, std::size_t through) {
    if (!window.written || !window.next || window.owed_to <= *window.written) return true;
    const std::size_t to = std::min(window.owed_to, through);
    if (to <= *window.written) return true;
    return write_lines(display, text, window, *window.next, *window.written + 1, to, kGrepEveryLine);
  }

  // Lines `from` to `to` (the first starting at `at`, stopping at the text's end); `match` is
  // the matching line among them. False when the output is full.
  bool write_lines(std::string_view display, std::string_view text, GrepFileWindow& window, std::size_t at,
                   std::size_t from, std::size_t to, std::size_t match) {
    for (std::size_t m = from; m <= to; ++m) {
      const std::size_t end = grep_line_end(text, at);
      const char separator = m == match ? ':' : '-';
      std::string entry = fmt::format("{}{}{}{} {}", display, separator, m + 1, separator,
                                      grep_shown_line(text.substr(at, end - at), line_cut_));
      if (output_.size() + (output_.empty() ? 0 : 1) + entry.size() > kGrepMaxBytes) {
        stop_ = GrepStop::truncated;
        return false;
      }
      if (!output_.empty()) output_.push_back('\n');
      output_ += entry;
      window.written = m;
      if (end == text.size()) {
        window.next.reset();
        return true;
      }
      at = end + 1;
      window.next = at;
    }
    return true;
  }

  const GrepMatcher& matcher_;
  std::uint64_t context_;
  std::uint64_t limit_;
  const base::CancelSignal& abort_;
  std::chrono::steady_clock::time_point deadline_;
  std::string output_;
  std::uint64_t matches_ = 0;
  GrepStop stop_ = GrepStop::none;
  bool line_cut_ = false;
  std::optional<GrepSkip> last_skip_;
};

}  // namespace

ToolReply grep_attachments(const stdfs::path& folder, const GrepArgs& args, const base::CancelSignal& abort) {
  auto resolved = resolve_attachment_path(folder, args.path);
  if (!resolved) return error_reply(std::move(resolved.error()));
  const std::string display = args.path.value_or(".");
  std::error_code code;
  const stdfs::file_status status = stdfs::status(*resolved, code);
  if (code || !stdfs::exists(status)) return error_reply(fmt::format("path not found: {}", display));

  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!args.ignore_case);
  const GrepMatcher matcher(args.literal ? RE2::QuoteMeta(args.pattern) : args.pattern, options);
  if (!matcher.line().ok()) return error_reply("invalid regex: " + matcher.line().error());

  std::vector<ScanFile> files;
  WalkOutcome walked = WalkOutcome::Completed;
  const bool named_file = !stdfs::is_directory(status);
  if (named_file) {
    const std::string name = resolved->filename().native();
    files.push_back({*resolved, name.empty() ? display : base::repair_utf8(name)});
  } else {
    std::optional<GlobSet> globs;
    if (args.glob) {
      auto built = build_glob_set(*args.glob);
      if (!built) return error_reply(std::move(built.error()));
      globs = std::move(*built);
    }
    const auto deadline = std::chrono::steady_clock::now() + kGrepBudget;
    walked = walk_attachment_dir(*resolved, abort, deadline, [&](const stdfs::path& full, std::string_view p) {
      if (!globs || glob_set_matches(*globs, p)) files.push_back({full, std::string(p)});
      return true;
    });
  }

  GrepScan scan(matcher, args.context, args.limit, abort, std::chrono::steady_clock::now() + kGrepBudget);
  scan.run(files);
  const bool timed_out = scan.stop() == GrepStop::timed_out || walked == WalkOutcome::TimedOut;
  const bool aborted = scan.stop() == GrepStop::aborted || walked == WalkOutcome::Aborted;
  Json details{{"matches", scan.matches()}};
  if (scan.matches() == 0) {
    // A file the model named and grep passed over is not a file without matches.
    if (named_file && scan.last_skip()) {
      details["skipped"] = true;
      return text_reply(grep_skip_text(display, *scan.last_skip()), std::move(details));
    }
    if (timed_out)
      return text_reply("no matches found yet — the scan timed out after 10 s; narrow the directory",
                        std::move(details));
    if (aborted) return text_reply("aborted before any matches were found", std::move(details));
    return text_reply("no matches found", std::move(details));
  }
  std::string text = std::move(scan.output());
  if (scan.stop() == GrepStop::limit)
    text += fmt::format("\n[match limit reached: first {} matches shown]", args.limit);
  if (scan.line_cut())
    text += fmt::format("\n[some lines were truncated at {} chars — use read to see full lines]", kGrepMaxLineChars);
  if (scan.stop() == GrepStop::truncated) text += "\n[output truncated at the 50 KB limit]";
  if (timed_out) text += "\n[scan timed out after 10 s: partial results — narrow the directory]";
  if (aborted) text += "\n[aborted — partial results]";
  return text_reply(std::move(text), std::move(details));
}

}  // namespace corvanel::tools::fs
