/*
 * Decides from names, path text and the first bytes of content how an attachment is stored and
 * read, without touching the disk. file_extension is the common key for the media type and,
 * together with the content's signature, for the reading mode. Names pass through clean_file_name,
 * which cuts off directories, replaces forbidden characters, trims and then shortens, in that
 * order. Uploaded member paths are first checked part by part and by safe_relative_path, and only
 * then cleaned, since cleaning would hide what has to be refused.
 */
#include "store/attachments/names.h"

#include "base/unicode.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvanel::store::attachments {
namespace {

// Keys must be lower case, because file_extension lower-cases what is looked up here. The array
// size must match the number of rows: a larger one would leave empty rows at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 54> kMediaTypes = {{
    {"c", "text/x-c"},
    {"h", "text/x-c"},
    {"cc", "text/x-c++"},
    {"cpp", "text/x-c++"},
    {"hpp", "text/x-c++"},
    {"m", "text/x-matlab"},
    {"r", "text/x-r"},
    {"rs", "text/x-rust"},
    {"py", "text/x-python"},
    {"java", "text/x-java"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"ts", "text/x-typescript"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"text", "text/plain"},
    {"tex", "text/x-tex"},
    {"sty", "text/x-tex"},
    {"cls", "text/x-tex"},
    {"bib", "text/x-tex"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"ipynb", "application/x-ipynb+json"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"rtf", "application/rtf"},
    {"epub", "application/epub+zip"},
    {"zip", "application/zip"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
}};

// Formats that read_as_for reports as unsupported by extension alone, even when the first bytes
// hold no NUL. Entries must be lower case and without the dot.
constexpr std::array<std::string_view, 10> kDocumentExtensions = {"docx", "pptx", "xlsx", "epub", "doc",
                                                                  "ppt",  "xls",  "odt",  "rtf",  "zip"};

constexpr std::array<std::string_view, 9> kJunkNames = {".git",        ".svn",      ".hg",
                                                        ".venv",       ".DS_Store", "Thumbs.db",
                                                        "__pycache__", "desktop.ini", "node_modules"};

// Both limits are needed: 100 characters of three bytes each pass the character limit but take 300
// bytes, more than the 255 allowed.
constexpr std::size_t kMaxNameChars = 150;
constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of Linux file systems
constexpr std::size_t kMaxKeptExtensionChars = 10;

// Takes a decoded character, not a byte: 0x80 to 0x9F also occur as later bytes of ordinary UTF-8
// characters, such as "À" (C3 80), which a test on bytes would damage.
bool is_forbidden_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
    default: return false;
  }
}

// The longest prefix of at most `max` bytes that does not split a character.
std::string_view truncate_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // Steps back while the first byte to be cut is a continuation byte (10xxxxxx). "aé" is 61 C3 A9;
  // with max 2 the cut falls on A9, moves back to C3, and "a" is left.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Cuts the text before the last "." so that the whole fits both limits, keeping an extension
// of 1 to 10 characters; without one, cuts the whole text.
std::string shorten_name(std::string name) {
  if (base::count_scalars(name) <= kMaxNameChars && name.size() <= kMaxNameBytes) return name;
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string_view extension = std::string_view(name).substr(dot + 1);
    std::size_t extension_chars = base::count_scalars(extension);
    if (extension_chars >= 1 && extension_chars <= kMaxKeptExtensionChars) {
      // For "txt" the stem may have 150 - 1 - 3 = 146 characters and then 255 - 1 - 3 = 251 bytes.
      // An extension of ten characters has at most 40 bytes, so the subtraction cannot go below
      // zero.
      std::string_view stem = base::truncate_scalars(std::string_view(name).substr(0, dot),
                                                     kMaxNameChars - 1 - extension_chars);
      stem = truncate_bytes(stem, kMaxNameBytes - 1 - extension.size());
      return std::string(stem) + "." + std::string(extension);
    }
  }
  return std::string(truncate_bytes(base::truncate_scalars(name, kMaxNameChars), kMaxNameBytes));
}

}  // namespace

std::optional<std::string> file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A leading dot counts like any other: ".bashrc" has the extension "bashrc", while
  // numbered_file_name treats such a name as having none.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  // Only ASCII letters change, so the result does not depend on the locale and multi-byte
  // characters stay whole.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

std::optional<std::string_view> media_type_for_name(std::string_view name) {
  auto extension = file_extension(name);
  if (!extension) return std::nullopt;
  for (const auto& [ext, type] : kMediaTypes) {
    if (ext == *extension) return type;
  }
  return std::nullopt;
}

namespace {

// "/", ";", "=", quotes and blanks are not token characters, so take_token stops in front of them
// and the parser can test for the separator.
bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes one token from the front of `text`; false when there is none.
bool take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  text.remove_prefix(n);
  return n > 0;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// Takes one quoted string (escapes included) from the front of `text`.
bool take_quoted(std::string_view& text) {
  auto allowed = [](unsigned char byte) { return byte == '\t' || (byte >= 0x20 && byte != 0x7F); };
  if (text.empty() || text.front() != '"') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    // The escaped byte is stepped over here, so \" does not end the string; a backslash as the
    // last byte fails.
    if (byte == '\\') {
      if (++i == text.size() || !allowed(static_cast<unsigned char>(text[i]))) return false;
    } else if (!allowed(byte)) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool is_single_media_type(std::string_view text) {
  if (!take_token(text) || text.empty() || text.front() != '/') return false;
  text.remove_prefix(1);
  if (!take_token(text)) return false;
  // Each round takes one ";" and its parameter. For "text/plain; charset=utf-8" the first round
  // takes "; charset=utf-8" and the second finds nothing left and accepts.
  for (;;) {
    skip_blanks(text);
    if (text.empty()) return true;
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    skip_blanks(text);
    // An empty parameter ("text/plain;") is allowed by the grammar.
    if (text.empty() || text.front() == ';') continue;
    if (!take_token(text) || text.empty() || text.front() != '=') return false;
    text.remove_prefix(1);
    if (!(text.starts_with('"') ? take_quoted(text) : take_token(text))) return false;
  }
}

ReadAs read_as_for(std::string_view name, std::string_view head) {
  auto extension = file_extension(name);
  bool is_pdf_name = extension == "pdf";
  // The order matters: content signatures come before the name, so a PDF called "a.txt" is read as
  // pdf and a PNG called "a.pdf" as image.
  if (head.starts_with("%PDF-")) return ReadAs::pdf;
  // An empty head holds nothing to contradict the name, so an empty ".pdf" still counts as pdf.
  if (is_pdf_name && head.empty()) return ReadAs::pdf;
  // RIFF also opens other formats such as WAV, so bytes 8 to 11 must say WEBP. The size test comes
  // first because substr throws when the start lies beyond the end.
  if (head.starts_with("\xFF\xD8\xFF") || head.starts_with("\x89PNG") || head.starts_with("GIF8") ||
      (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP")) {
    return ReadAs::image;
  }
  // Two letters are a weak signature: a text starting with "BMW" has them too, so the extension
  // must agree.
  if (head.starts_with("BM") && extension == "bmp") return ReadAs::image;
  if (is_pdf_name) return ReadAs::unsupported;
  if (auto type = media_type_for_name(name); type && (type->starts_with("audio/") || type->starts_with("video/"))) {
    return ReadAs::unsupported;
  }
  if (extension && std::ranges::find(kDocumentExtensions, *extension) != kDocumentExtensions.end()) {
    return ReadAs::unsupported;
  }
  // A NUL byte is taken as the sign of binary content. What gets past here is text, including an
  // empty file and an SVG, whose image media type is not consulted.
  if (head.find('\0') != std::string_view::npos) return ReadAs::unsupported;
  return ReadAs::text;
}

void sanitize_file_name_chars(std::string_view text, std::string& out) {
  for (char32_t c : base::decode_utf8(text)) base::append_utf8(out, is_forbidden_char(c) ? U'_' : c);
}

std::string clean_file_name(std::string_view name) {
  std::string text = base::repair_utf8(name);
  std::string_view last = text;
  // Must come before the replacement of characters, which would turn the separators into "_" and
  // keep the directories in the name.
  if (std::size_t sep = last.find_last_of("/\\"); sep != std::string_view::npos) last.remove_prefix(sep + 1);
  std::string cleaned;
  sanitize_file_name_chars(last, cleaned);
  std::string_view trimmed = base::trim(cleaned);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  // Names of dots only end here: ".." loses both dots and becomes "file", so it cannot climb a
  // directory.
  if (trimmed.empty()) return "file";
  return shorten_name(std::string(trimmed));
}

std::string numbered_file_name(std::string_view name, int n) {
  std::size_t dot = name.rfind('.');
  // A dot at the start is not taken as an extension mark: ".env" with 2 becomes ".env (2)", not "
  // (2).env".
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string numbered(name.substr(0, dot));
  numbered += " (" + std::to_string(n) + ")";
  numbered += name.substr(dot);
  return numbered;
}

std::optional<std::vector<std::string>> split_member_path(std::string_view path) {
  if (path.starts_with('/') || path.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty part means a doubled or trailing slash. safe_relative_path would drop it silently,
    // but here the whole path is refused.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Adds the refusal of backslashes and NUL. It must precede cleaning, which would reduce a part
  // like "a\b" to "b" without a trace.
  if (!safe_relative_path(path)) return std::nullopt;
  if (parts.size() < 2) return std::nullopt;
  std::vector<std::string> cleaned;
  cleaned.reserve(parts.size());
  for (std::string_view part : parts) cleaned.push_back(clean_file_name(part));
  return cleaned;
}

std::string_view first_path_segment(std::string_view path) { return path.substr(0, path.find('/')); }

std::optional<std::string> safe_relative_path(std::string_view text) {
  if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Linux has no drives or other prefixes: the root is the only start that is not relative.
  if (text.starts_with('/')) return std::nullopt;
  std::string rebuilt;
  bool first = true;
  std::size_t start = 0;
  // "<=" gives the text after a trailing slash a round of its own; it is empty and dropped, so
  // "a/" becomes "a".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part == "..") return std::nullopt;
    // Only a leading "." is refused: "./a" gives none, while "a/./b" becomes "a/b".
    if (part == "." && first) return std::nullopt;
    first = false;
    if (part.empty() || part == ".") continue;
    if (!rebuilt.empty()) rebuilt.push_back('/');
    rebuilt.append(part);
  }
  if (rebuilt.empty()) return std::nullopt;
  return rebuilt;
}

bool is_junk_name(std::string_view name) { return std::ranges::find(kJunkNames, name) != kJunkNames.end(); }

std::optional<SkipReason> clutter_reason(std::string_view name) {
  // Checked first, so ".git" is reported as junk although it is hidden as well.
  if (is_junk_name(name)) return SkipReason::junk;
  if (name.starts_with('.')) return SkipReason::hidden;
  return std::nullopt;
}

}  // namespace corvanel::store::attachments
