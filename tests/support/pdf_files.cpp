/*
 * Builds each PDF as a list of object bodies that assemble_pdf numbers by position, joins and
 * indexes. The public builders write references such as "4 0 R" into those bodies by hand, so
 * adding or moving an object means renumbering the references to it. Page text goes through
 * content_stream, which escapes each line with pdf_string.
 */
#include "support/pdf_files.h"

#include <cstdio>
#include <string_view>

namespace corvanel::testing {
namespace {

// Parentheses delimit a PDF literal string and the backslash escapes, so these three get a
// backslash: a(b becomes (a\(b).
std::string pdf_string(std::string_view text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// BT ... ET placing every line 14 points below the one before.
std::string content_stream(std::string_view text) {
  if (text.empty()) return {};
  // Starts one inch from the left and 72 points below the top of a 792-point page. /F1 must be in
  // the resources of the page that uses the stream.
  std::string stream = "BT /F1 12 Tf 72 720 Td";
  std::size_t start = 0;
  bool first = true;
  // With <=, a trailing newline still yields a last empty line: for "a\n" the second pass starts
  // at 2, the size, and writes "()".
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Td moves relative to the start of the current line, so the baselines run 720, 706, 692.
    if (!first) stream += " 0 -14 Td";
    stream += " " + pdf_string(line) + " Tj";
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return stream + " ET";
}

// Numbered objects (object i + 1 is objects[i]) behind a header, with the cross-reference
// table and a trailer whose root is object 1.
std::string assemble_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is written, since the table needs the byte where "N 0 obj" begins.
    // The first is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count is one more than the objects because entry 0, the head of the free list, comes
  // first.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    // Readers find entries by position, so each must be exactly 20 bytes: 10 digits, space, 5
    // digits, space, n, space, newline. The 21st is for the terminator.
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// /Length covers the data alone, not the newline before endstream.
std::string stream_object(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace

std::string image_pdf(const std::string& text, int on_page, int in_form) {
  // 1 catalog, 2 pages, 3 font, 4 page, 5 content, 6 image (2 by 2 pixels), 7 form.
  std::string content = content_stream(text);
  // Images fill a unit square, which cm scales to 100 points. Copies start at x = 72, 182, 292;
  // the fifth ends at 612, the page's right edge, and later ones fall outside it.
  for (int i = 0; i < on_page; ++i) {
    content += " q 100 0 0 100 " + std::to_string(72 + 110 * i) + " 400 cm /Im1 Do Q";
  }
  if (in_form > 0) content += " q 1 0 0 1 72 100 cm /Fm1 Do Q";
  std::string form;
  // Copies are 50 points wide and 60 apart, so ten fit in the form's 600-point box, which clips
  // the rest.
  for (int i = 0; i < in_form; ++i) form += "q 50 0 0 50 " + std::to_string(60 * i) + " 0 cm /Im1 Do Q ";
  // 2 by 2 pixels of 3 components make 12 bytes. The length is explicit because the data holds
  // zero bytes, which would end a C string.
  const std::string pixels("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00", 12);
  return assemble_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
      "/XObject << /Im1 6 0 R /Fm1 7 0 R >> >> /Contents 5 0 R >>",
      stream_object("", content),
      stream_object("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
                    pixels),
      stream_object("/Type /XObject /Subtype /Form /BBox [0 0 600 100] /Resources << /XObject << /Im1 6 0 R >> >>",
                    form),
  });
}

// The page only fills a rectangle, so it has no font or resources. /Rotate is written as given;
// PDF expects a multiple of 90.
std::string sized_pdf(double width, double height, int rotate) {
  char box[96];
  std::snprintf(box, sizeof box, "[0 0 %.2f %.2f]", width, height);
  return assemble_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) + " /Rotate " + std::to_string(rotate) +
          " /Contents 4 0 R >>",
      stream_object("", "0 0 1 rg 10 10 20 20 re f"),
  });
}

std::string minimal_pdf(const std::vector<std::string>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page.
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 4 + 2i and its content 5 + 2i: two pages give kids 4 and 6 with contents 5
  // and 7. The loop below must push them in that order.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string content = content_stream(pages[i]);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  return assemble_pdf(objects);
}

}  // namespace corvanel::testing
