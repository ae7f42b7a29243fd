/*
 * Makes the short display texts for attachments, notebook sources and keyed labels, and reads the
 * custom provider section out of the current settings. A notebook source is a variant, and a
 * visitor picks the text by its kind.
 */
#include "api/labels.h"

#include "base/unicode.h"

namespace corvanel::api {
namespace {

// The last component, ignoring empty and "." ones; none when the path ends in ".." or has none.
std::optional<std::string_view> last_path_component(std::string_view path) {
  // "notes/bio/./" gives "bio", "a/.." gives none, and so do "/" and an empty path.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // After a trailing slash `start` equals the size, where substr still gives an empty piece
  // instead of throwing.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

// std::visit needs an overload for each kind of source, so a new kind does not compile until it
// has one here.
struct SourceLabel {
  std::string operator()(const notebook::SessionSource& session) const {
    // Trimming serves only the blank test; a title that is kept comes back with its outer spaces.
    return base::trim(session.title).empty() ? "Untitled session" : session.title;
  }
  std::string operator()(const notebook::NotesSource& notes) const {
    const auto name = last_path_component(notes.path);
    return name ? base::repair_utf8(*name) : notes.path;
  }
};

}  // namespace

std::string attachment_label(const store::attachments::AttachmentRecord& attachment) {
  std::string type;
  if (attachment.kind == store::attachments::AttachmentKind::folder) {
    // Only a count of exactly 1 takes the singular; 0 gives "folder, 0 files".
    const std::uint64_t count = attachment.file_count.value_or(0);
    type = "folder, " + std::to_string(count) + (count == 1 ? " file" : " files");
  } else {
    type = attachment.mime.value_or("file");
  }
  return type + ", " + store::settings::human_size_text(attachment.size);
}

std::string session_title_or_untitled(const notebook::NotebookSource& source) {
  return std::visit(SourceLabel{}, source);
}

Json current_custom_provider_settings(const store::settings::SettingsProvider& settings) {
  return std::move(settings.current_settings().custom_provider);
}

std::string LabelOrKey::operator()(std::string_view key) const {
  const auto found = labels_.find(key);
  // A key that has no label is shown as itself.
  return found != labels_.end() ? found->second : std::string(key);
}

}  // namespace corvanel::api
