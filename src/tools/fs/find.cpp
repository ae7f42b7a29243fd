// `find`: the attached files whose names or relative paths match a glob.
#include "tools/fs/file_tools.h"

#include "tools/fs/glob.h"
#include "tools/fs/walk.h"

#include <fmt/core.h>

namespace corvanel::tools::fs {

namespace stdfs = std::filesystem;

namespace {

// Checks the folder, compiles the glob, then walks the folder and gathers matching paths into one
// newline-separated text. The walk's callback decides per path whether to skip, keep or stop, and
// leaves its verdict in `limit_reached` or `truncated`. Those flags and the walk's outcome then
// choose the closing notes.
constexpr std::size_t kFindMaxBytes = 51200;
constexpr std::chrono::seconds kFindBudget{10};

}  // namespace

ToolReply find_files(const stdfs::path& folder, std::string_view shown, std::string_view pattern, std::uint64_t limit,
                     const base::CancelSignal& abort) {
  std::error_code code;
  const stdfs::file_status status = stdfs::status(folder, code);
  // The error_code overload reports failure without throwing; a folder whose status can't be read
  // gets the same reply as a missing one.
  if (code || !stdfs::exists(status)) return error_reply(fmt::format("search path not found: {}", shown));
  if (!stdfs::is_directory(status)) return error_reply(fmt::format("not a directory: {}", shown));
  auto globs = build_glob_set(pattern);
  // Only too many brace alternatives fail here; a set left empty matches nothing.
  if (!globs) return error_reply(std::move(globs.error()));

  std::string text;
  std::uint64_t count = 0;
  bool limit_reached = false;
  bool truncated = false;
  const auto deadline = std::chrono::steady_clock::now() + kFindBudget;
  const WalkOutcome outcome = walk_attachment_dir(folder, abort, deadline, [&](const stdfs::path&, std::string_view p) {
    if (!glob_set_matches(*globs, p)) return true;
    // Tested before adding, so the flag means a further match exists: with limit 2, two matches
    // give no note, and a third sets it.
    if (count == limit) {
      limit_reached = true;
      return false;
    }
    // Counts the joining newline: 51190 bytes held plus a 10-byte path makes 51201, so that path
    // is left out whole.
    if (text.size() + (text.empty() ? 0 : 1) + p.size() > kFindMaxBytes) {
      truncated = true;
      return false;
    }
    if (!text.empty()) text.push_back('\n');
    text += p;
    ++count;
    return true;
  });

  Json details{{"matches", count}};
  if (count == 0) {
    if (outcome == WalkOutcome::TimedOut)
      return text_reply(fmt::format("no files found matching {} yet — the search timed out after 10 s; narrow the "
                                    "directory and try again",
                                    pattern),
                        std::move(details));
    if (outcome == WalkOutcome::Aborted)
      return text_reply(fmt::format("aborted before any files matching {} were found", pattern), std::move(details));
    return text_reply(fmt::format("no files found matching {}", pattern), std::move(details));
  }
  // Notes are added after the byte check, so the reply can slightly exceed kFindMaxBytes.
  if (limit_reached) text += fmt::format("\n[result limit reached: first {} matches shown]", limit);
  if (truncated) text += "\n[output truncated at the 50 KB limit]";
  if (outcome == WalkOutcome::TimedOut) text += "\n[search timed out after 10 s: partial results — narrow the directory]";
  if (outcome == WalkOutcome::Aborted) text += "\n[aborted — partial results]";
  return text_reply(std::move(text), std::move(details));
}

}  // namespace corvanel::tools::fs
