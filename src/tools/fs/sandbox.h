#pragma once
// The confinement of the attachment file tools (`read`, `ls`, `find`, `grep`) to one session's
// attachment folder. The model names files by paths relative to that folder (att_1/notes.txt);
// every such path passes here before any file work, and a refusal is a sentence for the model.
//
//   auto path = resolve_attachment_path(*folder, arguments.path);   // none: the folder itself
//   if (!path) return error_reply(path.error());                    // told to the model unchanged
//
// Refused, quoting the trimmed path: a leading "~" or "/", a drive prefix (C:, C:/x), anything
// with a backslash (UNC and device forms included), a ".." component even when it would stay
// inside, and a symbolic link whose target lies outside the folder. Linux has no drives, UNC paths
// or junctions, but the texts are refused all the same: only "/" separates names here. A
// missing folder (nothing attached yet) gives its own refusal. A path that does not exist comes
// back joined but unchecked, for the caller's own "not found" answer.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::fs {

// The session's attachment folder, one per turn, shared by its four file tools.
using AttachmentFolder = std::shared_ptr<const std::filesystem::path>;

// The refusal of a path that leads outside the folder.
std::string outside_attachments_text(std::string_view trimmed_path);
// The refusal when the session has no attachment folder.
std::string_view no_attachments_text();

// The path to open, or the refusal text.
std::expected<std::filesystem::path, std::string> resolve_attachment_path(const std::filesystem::path& folder,
                                                                          std::optional<std::string_view> requested);

}  // namespace corvanel::tools::fs
