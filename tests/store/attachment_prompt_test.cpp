// The attachments section of the system prompt and the note on a message with attachments.
#include "store/settings/attachment_prompt.h"

#include <gtest/gtest.h>

namespace corvanel::store::settings {
namespace {

using attachments::AttachmentKind;
using attachments::AttachmentRecord;
using attachments::ReadAs;
using attachments::SkipReason;

// Spelled out in full so that a change of wording shows up as a failing test. Its length is also
// used below to cut the introduction off a section.
constexpr std::string_view kIntro =
    "# The learner's attachments\n\n"
    "The learner has attached these to this session (copies saved with it). Your file tools (`read`, `ls`, "
    "`find`, `grep`) and the `pdf` tool open ONLY these, by the path shown; nothing else on their computer is "
    "reachable. If they mention a file that is not listed, ask them to attach it (paperclip button or drag and "
    "drop).";
// The wording for exactly one item, which is what note() passes.
constexpr std::string_view kNoteHead =
    "[The learner attached 1 item to this message. They are copies saved in this session; open them with your "
    "file tools by the path shown.]";

// Builds a file record that counts as sent. Leaving read_as or mime empty gives a record for which
// that detail is not known.
AttachmentRecord file(std::string name, std::optional<ReadAs> read_as, std::optional<std::string> mime = {}) {
  AttachmentRecord r;
  r.id = "att_" + name;
  r.path = "attachments/" + name;
  // Moved only after id and path have been built from the name; done earlier, both would be made
  // from a moved-from string.
  r.name = std::move(name);
  r.read_as = read_as;
  r.mime = std::move(mime);
  r.sent = true;
  // Shown as "1.5 KB": 1536 / 1024.
  r.size = 1536;
  return r;
}

// The count and the number of preview entries are set separately, so that tests can make them
// disagree or leave the count out.
AttachmentRecord folder(std::optional<std::uint64_t> file_count, std::size_t preview_entries) {
  AttachmentRecord r;
  r.id = "att_lab";
  r.name = "lab";
  // Stored without a slash at the end; the generated texts add one to show that it is a folder.
  r.path = "attachments/lab";
  r.kind = AttachmentKind::folder;
  r.file_count = file_count;
  r.sent = true;
  r.size = 2048;
  for (std::size_t i = 0; i < preview_entries; ++i) r.preview.items.push_back({"lab/f" + std::to_string(i), 10});
  return r;
}

// The note takes pointers to records, so the record has to live until the call returns; the result
// is a string of its own.
std::string note(const AttachmentRecord& r, bool pdf_on = true) { return attachments_message_note({&r}, pdf_on); }

// Without a line break rfind returns npos, and npos + 1 wraps to 0, so the whole text comes back.
std::string last_line(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

TEST(AttachmentTypeText, FolderCountsAndMediaType) {
  // With neither a count nor a preview the text says 0 files, not that the number is unknown.
  EXPECT_EQ(attachment_type_text(folder(std::nullopt, 0)), "folder, 0 files");
  EXPECT_EQ(attachment_type_text(folder(1, 1)), "folder, 1 file");
  EXPECT_EQ(attachment_type_text(folder(7, 0)), "folder, 7 files");
  // For a file the stored media type is shown as it is; without one the text is "unknown type".
  EXPECT_EQ(attachment_type_text(file("a.txt", ReadAs::text, "text/plain")), "text/plain");
  EXPECT_EQ(attachment_type_text(file("a.bin", std::nullopt)), "unknown type");
}

TEST(AttachmentsPromptSection, ListsOnlySentAttachments) {
  AttachmentRecord unsent = file("a.txt", ReadAs::text);
  unsent.sent = false;
  // With nothing sent there is no section at all, rather than an introduction followed by an empty
  // list.
  EXPECT_EQ(attachments_prompt_section({unsent}, true), std::nullopt);
  EXPECT_EQ(attachments_prompt_section({}, true), std::nullopt);

  const AttachmentRecord pdf = file("paper.pdf", ReadAs::pdf, "application/pdf");
  // The unsent record is passed along and must leave no trace. The second argument tells whether
  // the PDF reader is on; when it is off the file is still listed, with the reason it can't be
  // opened.
  EXPECT_EQ(attachments_prompt_section({unsent, pdf}, false),
            std::string(kIntro) +
                "\n- paper.pdf (application/pdf): `attachments/paper.pdf` — a PDF; the PDF reader is switched off "
                "in Settings");
  EXPECT_EQ(attachments_prompt_section({pdf}, true),
            std::string(kIntro) + "\n- paper.pdf (application/pdf): `attachments/paper.pdf` — PDF: use the `pdf` tool");
}

TEST(AttachmentsPromptSection, HintsPerKind) {
  // One record of each kind, with the PDF reader on. Text, images, folders and files without a
  // reading get no hint; the unsupported one does.
  const auto section = attachments_prompt_section(
      {folder(2, 2), file("x.odd", ReadAs::unsupported), file("n.md", ReadAs::text, "text/markdown"),
       file("p.png", ReadAs::image, "image/png"), file("raw", std::nullopt)},
      true);
  // Must hold before the section is dereferenced below.
  ASSERT_TRUE(section.has_value());
  EXPECT_EQ(section->substr(kIntro.size()),
            "\n- lab/ (folder, 2 files): `attachments/lab/`"
            "\n- x.odd (unknown type): `attachments/x.odd` — can't read this type yet"
            "\n- n.md (text/markdown): `attachments/n.md`"
            "\n- p.png (image/png): `attachments/p.png`"
            "\n- raw (unknown type): `attachments/raw`");
}

TEST(AttachmentsMessageNote, FileDescriptions) {
  struct Case {
    std::optional<ReadAs> read_as;
    bool pdf_on;
    std::string_view description;
  };
  // A file without a stored reading is described as text. The PDF switch matters only in the two
  // PDF rows.
  const Case cases[] = {
      {ReadAs::image, true, "an image: `read` it to see it"},
      {ReadAs::pdf, true, "a PDF: read it with the PDF reader (the `pdf` tool)"},
      {ReadAs::pdf, false, "a PDF — the PDF reader is switched off in Settings"},
      {ReadAs::unsupported, true, "Corvanel can't read this type yet — tell the learner if it matters"},
      {ReadAs::text, true, "text: open it with `read`"},
      {std::nullopt, false, "text: open it with `read`"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the rows share the file name "a".
    SCOPED_TRACE(c.description);
    // Unlike the prompt section, the note gives a size and has a description for text and images
    // as well.
    EXPECT_EQ(note(file("a", c.read_as, "m/t"), c.pdf_on),
              std::string(kNoteHead) + "\n- a — m/t, 1.5 KB — path `attachments/a` — " + std::string(c.description));
  }
}

TEST(AttachmentsMessageNote, CountsItems) {
  // Named variables, because the note is given their addresses.
  const AttachmentRecord a = file("a", ReadAs::text);
  const AttachmentRecord b = file("b", ReadAs::text);
  EXPECT_TRUE(attachments_message_note({&a}, true).starts_with("[The learner attached 1 item to this message."));
  EXPECT_TRUE(attachments_message_note({&a, &b}, true).starts_with("[The learner attached 2 items to this message."));
  // In the order the message names them.
  const std::string both = attachments_message_note({&b, &a}, true);
  // b is passed first and must be listed first; the note does not sort by name.
  EXPECT_LT(both.find("\n- b — "), both.find("\n- a — "));
}

TEST(AttachmentsMessageNote, FolderListsFortyFilesThenTheRest) {
  // Only the first 40 preview entries are written out, f0 to f39; the rest are summed up in one
  // line.
  const std::string fifty = note(folder(50, 50));
  EXPECT_NE(fifty.find("\n- lab/ — folder, 50 files, 2.0 KB — path `attachments/lab/` — a folder: browse it with "
                       "`ls`/`find`/`grep` and open files with `read` (PDFs with the `pdf` tool); nothing in it has "
                       "been read yet\n    lab/f0 (10 bytes)\n    lab/f1 (10 bytes)"),
            std::string::npos);
  // The line break after f39 shows that something follows it, here the closing count.
  EXPECT_NE(fifty.find("\n    lab/f39 (10 bytes)\n"), std::string::npos);
  EXPECT_EQ(fifty.find("lab/f40"), std::string::npos);
  // The remainder comes from the file count: 50 - 40 = 10.
  EXPECT_EQ(last_line(fifty), "    … and 10 more files — use `find` on the folder to list them all");
  // The preview holds 50 entries here but the count says 41, and the count wins: 41 - 40 = 1, in
  // the singular.
  EXPECT_EQ(last_line(note(folder(41, 50))), "    … and 1 more file — use `find` on the folder to list them all");
  // Without a count, the preview is the total.
  EXPECT_EQ(last_line(note(folder(std::nullopt, 3))), "    lab/f2 (10 bytes)");
  EXPECT_EQ(last_line(note(folder(0, 0))), "    (no files were copied)");
  EXPECT_EQ(last_line(note(folder(std::nullopt, 0))), "    (no files were copied)");
  // With the PDF reader off, the mention of the `pdf` tool is left out of the folder's
  // instructions.
  EXPECT_NE(note(folder(0, 0), false).find("open files with `read`; nothing in it has been read yet"),
            std::string::npos);
}

TEST(AttachmentsMessageNote, SkippedEntriesAreCountedPerReason) {
  AttachmentRecord lab = folder(1, 1);
  // Junk comes first and the reasons are mixed, so the expected line shows that entries are added
  // up per reason and not listed as they were met.
  for (SkipReason reason : {SkipReason::junk, SkipReason::hidden, SkipReason::hidden, SkipReason::junk,
                            SkipReason::hidden})
    lab.skipped.items.push_back({"lab/.x", reason});
  EXPECT_EQ(last_line(note(lab)), "    Not copied: 3 hidden, 2 junk (e.g. .git, node_modules).");

  AttachmentRecord big = file("big.iso", std::nullopt);
  // Given in the reverse of the expected order. With one entry each, the counts cannot decide the
  // order, so the reasons have a fixed one.
  for (SkipReason reason : {SkipReason::unreadable, SkipReason::cap, SkipReason::too_large})
    big.skipped.items.push_back({"big.iso", reason});
  // The line is written for a file record too, not just for folders.
  EXPECT_EQ(last_line(note(big)),
            "    Not copied: 1 over 100 MB, 1 past the attach limit, 1 unreadable or special.");
}

}  // namespace
}  // namespace corvanel::store::settings
