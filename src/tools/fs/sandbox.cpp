/*
 * Turns a path written by the model into one the file tools may open, or into a sentence of
 * refusal. The text is judged first without touching the disk: forbidden forms, then a rebuild
 * component by component, then the store's own rule. Only after that is it joined to the canonical
 * folder and, where something exists, resolved through its links and compared with the folder
 * again.
 */
#include "tools/fs/sandbox.h"

#include "base/unicode.h"
#include "store/attachments/names.h"
#include "store/attachments/store.h"

#include <fmt/core.h>

namespace corvanel::tools::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kAttachHowTo =
    "If the learner wants you to look at a file on their computer, ask them to attach it: the paperclip button in "
    "the composer, or drag and drop it into the session.";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The texts that could name something outside the folder on some platform, whatever they mean
// here: home shorthand, roots, drives, and every backslash form (UNC, device, verbatim).
bool sandbox_refuses_form(std::string_view path) {
  if (path.starts_with('~') || path.starts_with('/')) return true;
  // A NUL would end the name early in the system's C calls, so the name opened could differ from
  // the name checked.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return true;
  // Two characters are enough, so "C:" and "C:notes.txt" are refused like "C:/x", and so is a
  // plain name such as "a:b".
  return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

// The names of `path` in order, "." and empty components dropped; none when a ".." occurs.
std::optional<std::string> sandbox_relative_part(std::string_view path) {
  std::string rebuilt;
  std::size_t start = 0;
  // The last component has no "/" after it, so `end` becomes the size and `start` then passes it,
  // which ends the loop. "att_1//./notes.txt" gives "att_1/notes.txt"; "." gives an empty string,
  // which the caller takes as the folder itself.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    if (!rebuilt.empty()) rebuilt.push_back('/');
    rebuilt.append(part);
  }
  return rebuilt;
}

}  // namespace

std::string outside_attachments_text(std::string_view trimmed_path) {
  return fmt::format(
      "{} is outside this session's attachments. Your file tools open only the files the learner has attached to "
      "this session, by the paths in the attachment list (like `att_…/notes.pdf`). {}",
      trimmed_path, kAttachHowTo);
}

std::string_view no_attachments_text() {
  return "No files are attached to this session yet, so there is nothing to open. If the learner wants you to look "
         "at a file on their computer, ask them to attach it: the paperclip button in the composer, or drag and drop "
         "it into the session.";
}

std::expected<stdfs::path, std::string> resolve_attachment_path(const stdfs::path& folder,
                                                                std::optional<std::string_view> requested) {
  const std::string_view trimmed = requested ? base::trim(*requested) : std::string_view{};
  std::string relative;
  // No path, or one that is blank after trimming, skips the text checks and leaves `relative`
  // empty: the folder itself.
  if (!trimmed.empty()) {
    if (sandbox_refuses_form(trimmed)) return std::unexpected(outside_attachments_text(trimmed));
    auto part = sandbox_relative_part(trimmed);
    if (!part) return std::unexpected(outside_attachments_text(trimmed));
    relative = std::move(*part);
    // The store's own rule for relative paths, as the last word: a name it would not store is
    // not opened either.
    if (!relative.empty() && !store::attachments::safe_relative_path(relative))
      return std::unexpected(outside_attachments_text(trimmed));
  }

  std::error_code code;
  // Both sides of the later comparison must be canonical: if the folder were itself reached
  // through a link, its own files would seem to lie outside it.
  const stdfs::path canonical_folder = stdfs::canonical(folder, code);
  if (code) return std::unexpected(std::string(no_attachments_text()));
  const stdfs::path joined = relative.empty() ? canonical_folder : canonical_folder / relative;
  const stdfs::file_status own = stdfs::symlink_status(joined, code);
  if (code || !stdfs::exists(own)) return joined;
  const stdfs::path canonical = stdfs::canonical(joined, code);
  if (code) return joined;
  if (!store::attachments::path_is_within(canonical, canonical_folder))
    return std::unexpected(outside_attachments_text(trimmed));
  // The resolved path goes back, not the joined one, so the caller works on the very name that was
  // compared.
  return canonical;
}

}  // namespace corvanel::tools::fs
