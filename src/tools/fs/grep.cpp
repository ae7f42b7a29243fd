// `grep`: lines of the attached files that match a pattern (RE2), with context lines.
#include "tools/fs/file_tools.h"

#include "base/unicode.h"
#include "platform/files.h"
#include "tools/fs/glob.h"
#include "tools/fs/walk.h"

#include <fmt/core.h>
#include <re2/re2.h>

namespace corvanel::tools::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kGrepMaxBytes = 51200;
constexpr std::uint64_t kGrepMaxFileBytes = 2u << 20;
constexpr std::size_t kGrepBinaryProbe = 8192;
constexpr std::size_t kGrepMaxLineChars = 500;
constexpr std::chrono::seconds kGrepBudget{10};

struct ScanFile {
  stdfs::path full;
  std::string display;
};

enum class GrepStop : std::uint8_t { none, limit, truncated, timed_out, aborted };

// The whole of a regular file of at most kGrepMaxFileBytes; none for anything else (so a FIFO
// never blocks the scan).
std::optional<std::string> grep_load(const stdfs::path& path) {
  auto fd = platform::open_regular_for_reading(path);
  if (!fd) return std::nullopt;
  // Too large is decided on the size alone, before a byte is read.
  std::error_code code;
  const std::uintmax_t size = stdfs::file_size(path, code);
  if (code || size > kGrepMaxFileBytes) return std::nullopt;
  std::string bytes;
  std::string chunk(1 << 16, '\0');
  while (true) {
    auto n = platform::read_some(fd->get(), chunk);
    if (!n) return std::nullopt;
    if (*n == 0) return bytes;
    if (bytes.size() + *n > kGrepMaxFileBytes) return std::nullopt;
    bytes.append(chunk.data(), *n);
  }
}

// CR LF and lone CR become LF; the text is then split at every LF (a trailing LF leaves a last,
// empty line).
std::vector<std::string_view> grep_lines(std::string& text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      text[out++] = '\n';
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.emplace_back(text.data() + start, text.size() - start);
      return lines;
    }
    lines.emplace_back(text.data() + start, lf - start);
    start = lf + 1;
  }
}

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

class GrepScan {
 public:
  GrepScan(const RE2& pattern, std::uint64_t context, std::uint64_t limit, const base::CancelSignal& abort,
           std::chrono::steady_clock::time_point deadline)
      : pattern_(pattern), context_(context), limit_(limit), abort_(abort), deadline_(deadline) {}

  void run(const std::vector<ScanFile>& files) {
    for (const ScanFile& file : files) {
      if (interrupted()) return;
      auto bytes = grep_load(file.full);
      if (!bytes) continue;
      if (std::string_view(*bytes).substr(0, kGrepBinaryProbe).find('\0') != std::string_view::npos) continue;
      std::string text = base::repair_utf8(*bytes);
      bytes.reset();
      if (!scan_file(file.display, grep_lines(text))) return;
    }
  }

  std::uint64_t matches() const { return matches_; }
  GrepStop stop() const { return stop_; }
  bool line_cut() const { return line_cut_; }
  std::string& output() { return output_; }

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

  // False when the scan stops.
  bool scan_file(std::string_view display, const std::vector<std::string_view>& lines) {
    std::optional<std::size_t> written;  // the last line of this file written, 0-based
    for (std::size_t n = 0; n < lines.size(); ++n) {
      if (RE2::PartialMatch(lines[n], pattern_)) {
        if (matches_ == limit_) {
          stop_ = GrepStop::limit;
          return false;
        }
        const std::size_t from = n > context_ ? n - context_ : 0;
        const std::size_t to = std::min<std::uint64_t>(lines.size() - 1, n + context_);
        for (std::size_t m = from; m <= to; ++m) {
          if (written && m <= *written) continue;
          std::string entry = fmt::format("{}{}{}{} {}", display, m == n ? ':' : '-', m + 1, m == n ? ':' : '-',
                                          grep_shown_line(lines[m], line_cut_));
          if (output_.size() + (output_.empty() ? 0 : 1) + entry.size() > kGrepMaxBytes) {
            stop_ = GrepStop::truncated;
            return false;
          }
          if (!output_.empty()) output_.push_back('\n');
          output_ += entry;
          written = m;
        }
        ++matches_;
      }
      if (interrupted()) return false;
    }
    return true;
  }

  const RE2& pattern_;
  std::uint64_t context_;
  std::uint64_t limit_;
  const base::CancelSignal& abort_;
  std::chrono::steady_clock::time_point deadline_;
  std::string output_;
  std::uint64_t matches_ = 0;
  GrepStop stop_ = GrepStop::none;
  bool line_cut_ = false;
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
  const RE2 pattern(args.literal ? RE2::QuoteMeta(args.pattern) : args.pattern, options);
  if (!pattern.ok()) return error_reply("invalid regex: " + pattern.error());

  std::vector<ScanFile> files;
  WalkOutcome walked = WalkOutcome::Completed;
  if (!stdfs::is_directory(status)) {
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

  GrepScan scan(pattern, args.context, args.limit, abort, std::chrono::steady_clock::now() + kGrepBudget);
  scan.run(files);
  const bool timed_out = scan.stop() == GrepStop::timed_out || walked == WalkOutcome::TimedOut;
  const bool aborted = scan.stop() == GrepStop::aborted || walked == WalkOutcome::Aborted;
  Json details{{"matches", scan.matches()}};
  if (scan.matches() == 0) {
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
