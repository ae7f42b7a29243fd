/*
 * Pins down how attachment names and paths are read, cleaned, numbered and split. The functions
 * under test work on strings alone and share no state, so the tests can run in any order. Tables
 * pair an input with its expected result and print the input on failure. Two approaches appear
 * side by side: file names are repaired until usable, while malformed paths are refused with an
 * empty optional.
 */
#include "store/attachments/names.h"

#include "base/unicode.h"

#include <gtest/gtest.h>

namespace corvanel::store::attachments {
namespace {

using namespace std::string_literals;

TEST(AttachNames, MediaTypeFromTheExtension) {
  struct Case {
    std::string name;
    // Empty when the name gives no media type; no generic default is filled in.
    std::optional<std::string> type;
  };
  // Case is ignored and only the part after the last dot counts, so archive.tar.gz is looked up as
  // "gz", which has no type here.
  const Case cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"notes.md", "text/markdown"},
      {"x.Markdown", "text/markdown"},
      {"main.CPP", "text/x-c++"},
      {"data.tsv", "text/tab-separated-values"},
      {"book.ipynb", "application/x-ipynb+json"},
      {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"clip.mov", "video/quicktime"},
      {"archive.tar.gz", std::nullopt},
      {"README", std::nullopt},
      {"ends.", std::nullopt},
      {".bashrc", std::nullopt},
      {"dir.txt/file", std::nullopt},  // the whole name counts: extension "txt/file"
  };
  for (const Case& c : cases) {
    auto type = media_type_for_name(c.name);
    EXPECT_EQ(type ? std::optional<std::string>(*type) : std::nullopt, c.type) << c.name;
  }
}

TEST(AttachNames, OnlyOneWellFormedMediaTypeIsASingleMediaType) {
  // Accepted forms include blanks around the semicolon, an empty parameter at the end, and a
  // quoted value in which an escaped quote or a semicolon does not end the value.
  for (std::string type : {"image/gif", "IMAGE/GIF", "text/plain; charset=utf-8", "text/plain;charset=\"utf-8\"",
                           "text/plain ;\tcharset=utf-8", "text/plain;", "application/vnd.a+json; q=1; x=\"a\\\"b; c\"",
                           "application/x-ipynb+json", "video/mp4"}) {
    EXPECT_TRUE(is_single_media_type(type)) << type;
  }
  // After a semicolon a name=value pair must follow, so "video/mp4; text/html" fails just as a
  // comma-separated pair does. Line breaks, DEL and non-ASCII bytes are refused too. The last
  // literal is split because "f" is a hex digit and would otherwise join the escape before it.
  for (std::string type : {"", "image/gif, text/html", "image/gif,text/html", "video/mp4;\ttext/html",
                           "video/mp4; text/html", "image/gif text/html", "image/gif;charset", "image/gif;=x",
                           "image/gif;a=", "image/gif;a=\"open", "image/gif;a=b c", "image/", "/gif", "image",
                           "image/gif/x", " image/gif", "image/gif\n", "image/gif\r\ntext/html", "ima ge/gif",
                           "text/plain;a=\"x\ny\"", "image/gif\x7f", "image/g\xc3\xa9" "f"}) {
    EXPECT_FALSE(is_single_media_type(type)) << type;
  }
}

TEST(AttachNames, ReadAsFromNameAndFirstBytes) {
  struct Case {
    std::string name;
    // The first bytes of the content; empty stands for an empty file.
    std::string head;
    ReadAs expected;
  };
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // Recognised content wins over the name: PNG bytes in picture.txt are an image. The PDF mark
  // needs all five bytes of "%PDF-", so "%PDF" is not enough. "BM" is short enough to occur in
  // text and counts only with a .bmp name. The s suffix keeps literals whole past their zero
  // bytes; as plain literals they would end at the first one.
  const Case cases[] = {
      {"paper.pdf", "", ReadAs::pdf},
      {"paper.pdf", "hello", ReadAs::unsupported},
      {"paper.bin", "%PDF-1.7", ReadAs::pdf},
      {"short.pdf", "%PDF", ReadAs::unsupported},
      {"picture.txt", png, ReadAs::image},
      {"photo.dat", "\xFF\xD8\xFF\xE0", ReadAs::image},
      {"anim", "GIF89a", ReadAs::image},
      {"w.webp", "RIFF\x10\0\0\0WEBPVP8 "s, ReadAs::image},
      {"w.bin", "RIFF\x10\0\0\0WAVE"s, ReadAs::unsupported},  // holds a zero byte
      {"bitmap.bmp", "BMxx", ReadAs::image},
      {"bitmap.dat", "BMxx", ReadAs::text},
      {"song.mp3", "ID3", ReadAs::unsupported},
      {"song.mp3", "%PDF-", ReadAs::pdf},
      {"report.DOCX", "PK", ReadAs::unsupported},
      {"empty.txt", "", ReadAs::text},
      {"empty.png", "", ReadAs::text},
      {"drawing.svg", "<svg/>", ReadAs::text},
      {"binary", std::string("ab\0cd", 5), ReadAs::unsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(read_as_for(c.name, c.head), c.expected) << c.name;
}

TEST(AttachNames, CleanFileName) {
  struct Case {
    std::string name;
    std::string cleaned;
  };
  // Both kinds of slash separate folders and only the last part is kept, so "dir/" leaves nothing
  // and becomes "file". Outer whitespace, including Unicode blanks, is trimmed before trailing
  // dots and not again afterwards: "name. ." loses its last dot and keeps the space. An invalid
  // byte becomes U+FFFD, written out here as its three UTF-8 bytes.
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\notes.txt", "notes.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"<>\"|*", "_____"},
      {".", "file"},
      {"..", "file"},
      {"...", "file"},
      {"   ", "file"},
      {"", "file"},
      {"dir/", "file"},
      {"  report.pdf  ", "report.pdf"},
      {"name. .", "name. "},
      {"name...", "name"},
      {"\u00a0Übung\u3000", "Übung"},
      {".env", ".env"},
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_file_name(c.name), c.cleaned) << c.name;
}

TEST(AttachNames, SanitizedCharactersKeepTheCount) {
  struct Case {
    std::string_view text;
    std::string_view sanitized;
  };
  // One underscore replaces one character, not one byte: U+0085 takes two bytes in UTF-8 and
  // yields a single underscore. Slashes are replaced here, not treated as separators.
  const Case cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"<>:\"/\\|?*", "_________"},
      {"tab\there", "tab_here"},
      {std::string_view("nul\0x", 5), "nul_x"},
      {"\x7f\u0085\u009f\u00a0", "___\u00a0"},  // DEL and C1 controls; U+00A0 is not one
      {"caf\u00e9 r\u00e9sum\u00e9 . ", "caf\u00e9 r\u00e9sum\u00e9 . "},  // spaces and dots stay
      {"\U0001F600\u4e2d", "\U0001F600\u4e2d"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that the function appends and leaves earlier text alone.
    std::string out = "kept:";
    sanitize_file_name_chars(c.text, out);
    EXPECT_EQ(out, "kept:" + std::string(c.sanitized)) << c.text;
  }
}

TEST(AttachNames, CleanFileNameKeepsNamesWithinBothLimits) {
  // 200 characters ending in .pdf: 146 of the beginning, then the extension.
  std::string long_pdf(196, 'a');
  long_pdf.append(".pdf");
  // 146 characters and the 4 of ".pdf" make exactly the 150 allowed.
  std::string cut_pdf(146, 'a');
  cut_pdf.append(".pdf");
  EXPECT_EQ(clean_file_name(long_pdf), cut_pdf);
  // No short extension: the first 150 characters.
  EXPECT_EQ(clean_file_name(std::string(200, 'b')), std::string(150, 'b'));
  // With its dot this extension has 12 characters, too many to be kept, so the name is cut like
  // one without an extension.
  std::string long_extension(160, 'b');
  long_extension.append(".extension11");
  EXPECT_EQ(clean_file_name(long_extension), std::string(150, 'b'));
  // Exactly at the limit, nothing is cut.
  EXPECT_EQ(clean_file_name(std::string(150, 'c')), std::string(150, 'c'));

  // Linux names hold at most 255 bytes: long multi-byte names are cut on a character
  // boundary, keeping the extension.
  std::string cjk;
  for (int i = 0; i < 120; ++i) cjk += "一";  // 3 bytes each: 360 bytes, 120 characters
  std::string cleaned = clean_file_name(cjk + ".txt");
  // The byte limit decides here: 255 - 4 for ".txt" leaves 251 bytes, and 251 / 3 gives 83 whole
  // characters, 249 bytes. At 124 characters the name was within the other limit.
  EXPECT_LE(cleaned.size(), 255u);
  EXPECT_TRUE(base::is_valid_utf8(cleaned));
  EXPECT_TRUE(cleaned.ends_with("一.txt")) << cleaned;
  EXPECT_EQ(cleaned.size(), 249u + 4u);  // 83 characters of 3 bytes fit before ".txt"

  std::string emoji;
  for (int i = 0; i < 140; ++i) emoji += "😀";  // 4 bytes each, no extension
  cleaned = clean_file_name(emoji);
  // 255 / 4 gives 63 whole emoji, 252 bytes; the three bytes left over cannot hold another.
  EXPECT_EQ(cleaned.size(), 252u);
  EXPECT_TRUE(base::is_valid_utf8(cleaned));

  // 150 four-byte characters with an extension: both limits apply.
  std::string mixed;
  for (int i = 0; i < 150; ++i) mixed += "😀";
  cleaned = clean_file_name(mixed + ".md");
  // The byte limit is the tighter one: beside ".md" there are 252 bytes, room for at most 63
  // emoji.
  EXPECT_LE(cleaned.size(), 255u);
  EXPECT_LE(base::count_scalars(cleaned), 150u);
  EXPECT_TRUE(cleaned.ends_with("😀.md"));
}

TEST(AttachNames, SplitMemberPath) {
  using Parts = std::optional<std::vector<std::string>>;
  struct Case {
    std::string path;
    Parts parts;
  };
  // At least a folder and one name below it are needed, so "lab" alone is refused. Characters such
  // as "<" are replaced within a part, but empty parts, dot parts, a drive prefix and backslashes
  // refuse the whole path.
  const Case cases[] = {
      {"lab/data/run1.csv", Parts({"lab", "data", "run1.csv"})},
      {"lab/a<b?.txt", Parts({"lab", "a_b_.txt"})},
      {"lab", std::nullopt},
      {"/lab/a.txt", std::nullopt},
      {"lab//a.txt", std::nullopt},
      {"lab/../a.txt", std::nullopt},
      {"lab/./a.txt", std::nullopt},
      {"lab/a.txt/", std::nullopt},
      {"C:/lab/a.txt", std::nullopt},
      {"lab\\a.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_member_path(c.path), c.parts) << c.path;
}

TEST(AttachNames, NumberedFileNameGoesBeforeTheExtension) {
  EXPECT_EQ(numbered_file_name("notes.md", 2), "notes (2).md");
  // Only the last extension counts, so the number lands between "tar" and "gz".
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 3), "archive.tar (3).gz");
  EXPECT_EQ(numbered_file_name("README", 2), "README (2)");
  // A leading dot does not start an extension; the number goes at the end.
  EXPECT_EQ(numbered_file_name(".profile", 2), ".profile (2)");
}

TEST(AttachNames, SafeRelativePathAndFirstSegment) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  // Doubled slashes, inner dots and a slash at the end are tidied away, but a leading dot is
  // refused. ".." is refused even where it would stay inside, as in "a/../b".
  const Case cases[] = {
      {"att_1/notes.txt", "att_1/notes.txt"},
      {"a//b/./c/", "a/b/c"},
      {"att_1", "att_1"},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"./a", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_relative_path(c.text), c.path) << c.text;

  // No checking happens here: text without a slash is returned whole, and empty text gives an
  // empty segment.
  EXPECT_EQ(first_path_segment("att_1/lab/x"), "att_1");
  EXPECT_EQ(first_path_segment("att_2"), "att_2");
  EXPECT_EQ(first_path_segment(""), "");
}

}  // namespace
}  // namespace corvanel::store::attachments
