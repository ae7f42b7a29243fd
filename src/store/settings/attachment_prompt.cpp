/*
 * Turns attachment records into Markdown text for the model, in two forms that share the same
 * small append helpers. The prompt section gives one short line per sent attachment, with a hint
 * only where opening it needs special advice. The message note says how to open each item, then
 * lists a folder's files and whatever was left out of the copy. Helpers append to one string in
 * order, so the spaces, dashes and line breaks at the edges of each piece matter. The PDF flag
 * changes wording only; it drops no attachment.
 */
#include "store/settings/attachment_prompt.h"

#include "store/settings/settings_view.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvanel::store::settings {
namespace {

using attachments::AttachmentKind;
using attachments::AttachmentRecord;
using attachments::ReadAs;
using attachments::SkipReason;

// Caps the listing per folder, not per note, so a message with three large folders can still carry
// 120 file lines.
constexpr std::size_t kPreviewLinesShown = 40;

constexpr std::string_view kSectionIntro =
    "# The learner's attachments\n\n"
    "The learner has attached these to this session (copies saved with it). Your file tools (`read`, `ls`, "
    "`find`, `grep`) and the `pdf` tool open ONLY these, by the path shown; nothing else on their computer is "
    "reachable. If they mention a file that is not listed, ask them to attach it (paperclip button or drag and "
    "drop).";

// Reasons in the order the note names them.
constexpr std::array<std::pair<SkipReason, std::string_view>, 5> kSkipTexts = {{
    {SkipReason::hidden, "hidden"},
    {SkipReason::junk, "junk (e.g. .git, node_modules)"},
    {SkipReason::too_large, "over 100 MB"},
    {SkipReason::cap, "past the attach limit"},
    {SkipReason::unreadable, "unreadable or special"},
}};

bool is_folder(const AttachmentRecord& record) { return record.kind == AttachmentKind::folder; }

// Adds a bare "s" for every count but 1, so 0 gives "0 files". The noun must form its plural that
// way; "more file" works because the noun comes last.
std::string plural(std::uint64_t count, std::string_view noun) {
  std::string text = std::to_string(count);
  text += ' ';
  text += noun;
  if (count != 1) text += 's';
  return text;
}

// Leaves the line unfinished: the caller goes on with the type text. The trailing slash marks a
// folder.
void append_name_and_path_open(std::string& out, const AttachmentRecord& record) {
  out += "\n- ";
  out += record.name;
  if (is_folder(record)) out += '/';
}

void append_quoted_path(std::string& out, const AttachmentRecord& record) {
  out += '`';
  out += record.path;
  if (is_folder(record)) out += '/';
  out += '`';
}

// Each non-empty hint brings its own leading dash, so the caller can append the result without
// testing it. Folders, plain text, images and records with no reading mode add nothing.
std::string_view section_hint(const AttachmentRecord& record, bool pdf_reader_on) {
  if (is_folder(record) || !record.read_as) return {};
  switch (*record.read_as) {
    case ReadAs::unsupported: return " — can't read this type yet";
    case ReadAs::pdf:
      return pdf_reader_on ? " — PDF: use the `pdf` tool" : " — a PDF; the PDF reader is switched off in Settings";
    case ReadAs::text:
    case ReadAs::image: return {};
  }
  return {};
}

// Unlike section_hint, this has an answer for every record: a file with no reading mode is
// described as text. The views point at string literals, so they outlive the call.
std::string_view note_description(const AttachmentRecord& record, bool pdf_reader_on) {
  if (is_folder(record)) {
    return pdf_reader_on ? "a folder: browse it with `ls`/`find`/`grep` and open files with `read` (PDFs with the "
                           "`pdf` tool); nothing in it has been read yet"
                         : "a folder: browse it with `ls`/`find`/`grep` and open files with `read`; nothing in it "
                           "has been read yet";
  }
  switch (record.read_as.value_or(ReadAs::text)) {
    case ReadAs::image: return "an image: `read` it to see it";
    case ReadAs::pdf:
      return pdf_reader_on ? "a PDF: read it with the PDF reader (the `pdf` tool)"
                           : "a PDF — the PDF reader is switched off in Settings";
    case ReadAs::unsupported: return "Corvanel can't read this type yet — tell the learner if it matters";
    case ReadAs::text: return "text: open it with `read`";
  }
  return "text: open it with `read`";
}

void append_folder_files(std::string& out, const AttachmentRecord& record) {
  const auto& preview = record.preview.items;
  // Without a recorded count, the preview length stands in for the total, and the "more" line then
  // covers only preview entries past the cap.
  const std::uint64_t total = record.file_count.value_or(preview.size());
  const std::size_t shown = std::min(kPreviewLinesShown, preview.size());
  for (std::size_t i = 0; i < shown; ++i) {
    out += "\n    ";
    out += preview[i].path;
    out += " (";
    out += human_size_text(preview[i].size);
    out += ')';
  }
  // With file_count 100 and 60 preview entries, 40 are shown and the line says "60 more files".
  // The comparison also keeps the unsigned subtraction from wrapping when the count is below the
  // number shown.
  if (shown < total) {
    out += "\n    … and ";
    out += plural(total - shown, "more file");
    out += " — use `find` on the folder to list them all";
  } else if (total == 0) {
    out += "\n    (no files were copied)";
  }
}

// Groups skipped entries by reason: two hidden and one past the cap give "Not copied: 2 hidden, 1
// past the attach limit." A reason needs a row in kSkipTexts to be counted here.
void append_not_copied(std::string& out, const AttachmentRecord& record) {
  const auto& skipped = record.skipped.items;
  if (skipped.empty()) return;
  std::string parts;
  for (const auto& [reason, text] : kSkipTexts) {
    const auto count = std::ranges::count(skipped, reason, &attachments::Skipped::reason);
    if (count == 0) continue;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(count);
    parts += ' ';
    parts += text;
  }
  out += "\n    Not copied: ";
  out += parts;
  out += '.';
}

}  // namespace

std::string attachment_type_text(const AttachmentRecord& record) {
  if (is_folder(record)) return "folder, " + plural(record.file_count.value_or(0), "file");
  return record.mime.value_or("unknown type");
}

std::optional<std::string> attachments_prompt_section(const std::vector<AttachmentRecord>& attachments,
                                                      bool pdf_reader_on) {
  const auto sent = attachments::sent_attachments(attachments);
  if (sent.empty()) return std::nullopt;
  std::string out(kSectionIntro);
  for (const AttachmentRecord* record : sent) {
    append_name_and_path_open(out, *record);
    out += " (";
    out += attachment_type_text(*record);
    out += "): ";
    append_quoted_path(out, *record);
    out += section_hint(*record, pdf_reader_on);
  }
  return out;
}

// Takes the list as given, without the sent filter the prompt section applies. Each pointer must
// be non-null, as it is dereferenced unchecked.
std::string attachments_message_note(const std::vector<const AttachmentRecord*>& attachments, bool pdf_reader_on) {
  std::string out = "[The learner attached " + plural(attachments.size(), "item") +
                    " to this message. They are copies saved in this session; open them with your file tools by "
                    "the path shown.]";
  for (const AttachmentRecord* record : attachments) {
    append_name_and_path_open(out, *record);
    out += " — ";
    out += attachment_type_text(*record);
    out += ", ";
    out += human_size_text(record->size);
    out += " — path ";
    append_quoted_path(out, *record);
    out += " — ";
    out += note_description(*record, pdf_reader_on);
    if (is_folder(*record)) append_folder_files(out, *record);
    // Runs for files as well as folders; a record with nothing skipped adds no line.
    append_not_copied(out, *record);
  }
  return out;
}

}  // namespace corvanel::store::settings
