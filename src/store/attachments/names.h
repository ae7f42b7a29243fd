#pragma once
// The pure decisions about an attachment's name, type and paths; none touches the disk.
//
//   media_type_for_name("Photo.JPG")        -> "image/jpeg"; none when the extension is unknown
//   read_as_for(name, first bytes)           -> text, image, pdf or unsupported
//   clean_file_name("../a:b?.txt")           -> "a_b_.txt": a non-empty name fit for the disk
//   split_member_path("lab/data/run1.csv")   -> {"lab", "data", "run1.csv"}, cleaned; none when
//                                               the path is absolute, climbs or has one part
//   first_path_segment("att_1/notes.txt")    -> "att_1" (the storage folder)
//   safe_relative_path("a//./b")             -> "a/b"; none for roots, "..", backslashes, NUL
#include "store/attachments/record.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::attachments {

// The text after the last ".", ASCII letters lower-cased; none when there is no "." or the
// name ends with one.
std::optional<std::string> file_extension(std::string_view name);

std::optional<std::string_view> media_type_for_name(std::string_view name);

// Whether `text` is exactly one media type of HTTP's grammar: type "/" subtype, both tokens,
// then parameters, each `;` name `=` token-or-quoted-string, with spaces or tabs only around
// the `;`. A list ("image/gif, text/html"), a stray word after a `;`, control characters or
// white space anywhere else fail: a client's declared type is trusted only when it is one.
bool is_single_media_type(std::string_view text);

// `head` is the start of the content, at most 8,192 bytes.
ReadAs read_as_for(std::string_view name, std::string_view head);

// Appends `text` (UTF-8) to `out` character for character, with "_" in place of each control
// character (U+0000 to U+001F, U+007F to U+009F) and each of <>:"/\|?*; everything else, spaces
// and dots included, is kept.
void sanitize_file_name_chars(std::string_view text, std::string& out);

// The last part of a "/"- or "\"-separated name, sanitize_file_name_chars applied, white space
// trimmed, trailing dots removed, "file" when nothing is left; at most 150 characters and 255
// bytes (the name limit of Linux file systems), keeping a short extension.
std::string clean_file_name(std::string_view name);

std::optional<std::vector<std::string>> split_member_path(std::string_view path);

// A second (third, …) file of one cleaned name: " (n)" before the extension, or at the end when
// there is none: numbered_file_name("notes.md", 2) -> "notes (2).md", ("README", 3) -> "README (3)".
std::string numbered_file_name(std::string_view name, int n);

std::string_view first_path_segment(std::string_view path);

std::optional<std::string> safe_relative_path(std::string_view text);

// Names left out of folders as clutter, compared exactly.
bool is_junk_name(std::string_view name);

// Why a folder entry named `name` is left out as clutter: junk for is_junk_name, hidden for
// a name beginning with "."; none for any other name.
std::optional<SkipReason> clutter_reason(std::string_view name);

}  // namespace corvanel::store::attachments
