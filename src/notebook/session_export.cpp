/*
 * Writes one recorded session as a Markdown document, or as a LaTeX document with its figures as
 * separate SVG files. Both exporters collect the annotations and attachment names first, walk the
 * export items in order, then add references, attachments, notes, moved passages and bookmarks,
 * leaving out a section that has no entries. The LaTeX exporter builds the body before the
 * preamble, because parts of the preamble depend on what the body holds, and it renders the
 * messages against one shared budget.
 */
#include "notebook/session_export.h"

#include "base/crypto.h"
#include "base/unicode.h"
#include "notebook/annotations.h"
#include "notebook/export_items.h"
#include "notebook/labels.h"
#include "notebook/latex/guard.h"
#include "notebook/latex/highlight.h"
#include "notebook/latex/inline.h"

namespace corvanel::notebook {
namespace {

using latex::collapse_whitespace;
using latex::latex_escape_text;
using latex::latex_escaped_text;
using store::session::Annotation;
using store::session::SessionRecord;
using tools::citation::CitationStyle;

// `escape` is a plain function pointer, so a lambda passed here must capture nothing. The
// separator is written only once `out` holds something: no names give an empty string, two give
// "a, b".
std::string joined(const std::vector<std::string>& names, std::string (*escape)(std::string_view)) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += escape(name);
  }
  return out;
}

// The file test happens when pdfLaTeX runs, not at export: for the stem "figures/figure-2", a
// "figures/figure-2.pdf" added later replaces the placeholder box without a new export. The stem
// enters the file name arguments unescaped, so it must hold no character special to TeX; only the
// printed ".svg" name is escaped.
std::string figure_block(std::size_t n, const std::string& stem) {
  const std::string number = std::to_string(n);
  return "\\begin{figure}[htbp]\n\\centering\n\\IfFileExists{" + stem + ".pdf}{\\includegraphics[width=\\linewidth]{" +
         stem + ".pdf}}{\\fbox{\\parbox{0.8\\linewidth}{\\centering Figure " + number + ": see \\texttt{" +
         latex::latex_escape_code(stem + ".svg") + "}}}}\n\\end{figure}";
}

// Each line needs its own "%", and the last its line break, or the preamble text that follows
// would become part of the comment.
constexpr std::string_view kFigureComment =
    "% Figures ship as SVG in figures/. pdfLaTeX cannot include SVG directly:\n"
    "% convert each to PDF beside it (e.g. rsvg-convert -f pdf -o figure-1.pdf\n"
    "% figure-1.svg) and the document picks it up; until then a placeholder\n"
    "% box names the file.\n";

constexpr std::string_view kCodePointComment =
    "% pdfLaTeX has no font here for scripts other than Latin and Greek (CJK,\n"
    "% Cyrillic, Arabic, Hebrew, Devanagari, ...), for emoji and for some\n"
    "% symbols: the chat's characters of those are written as their code\n"
    "% points (U+6C34).\n";

// The \par at each end makes the notice a paragraph of its own, apart from the message it is put
// in front of.
constexpr std::string_view kHighlightsLeftOut =
    "\\par\\noindent\\textit{From here on, some highlights are shown without their colour: the "
    "document's share of typesetting work for highlights is spent.}\\par\n\n";

// The order matters: \soulregister needs soul, \DeclareSIUnit needs siunitx, and \UrlSpecials
// needs the url package that hyperref loads, so each stands after its package. \providecommand
// leaves a \pu that is already defined as it is and falls back to plain text otherwise.
constexpr std::string_view kPackagesAndUnits =
    "\\documentclass{article}\n"
    // T1 fonts with every glyph of ASCII and Latin-1: under OT1 the typewriter font set an en
    // or em dash in code as "{" or "|", and text had no guillemets.
    "\\usepackage[T1]{fontenc}\n"
    "\\usepackage{lmodern}\n"
    // Straight quotes in verbatim: T1's typewriter "'" and "`" are curly (’ ‘), and a learner
    // who copies fenced code from the PDF got those.
    "\\usepackage{upquote}\n"
    "\\usepackage{amsmath}\n"
    "\\usepackage{amssymb}\n"
    "\\usepackage[version=4]{mhchem}\n"
    "\\usepackage{siunitx}\n"
    "\\usepackage{graphicx}\n"
    "\\usepackage{cancel}\n"
    "\\usepackage{xcolor}\n"
    "\\usepackage{soul}\n"
    // Typewriter type for the text's code and its characters set in it ("~", "^", '"'), without
    // \texttt's look back for an italic correction: after a space TeX walks the paragraph from its
    // start to find its last item, so thousands of \texttt in one paragraph took time quadratic in
    // its length. soul reads it as it reads \texttt.
    "\\newcommand{\\cvtt}[1]{{\\ttfamily#1}}\n"
    "\\soulregister\\cvtt1\n"
    // Fenced code (alltt) and tables that break across pages (longtable).
    "\\usepackage{alltt}\n"
    "\\usepackage{longtable}\n"
    "\\usepackage{hyperref}\n"
    // \url sets an address in typewriter type, whose "'" and "`" are curly (’ ‘): straight, as
    // typed, like fenced code's.
    "\\makeatletter\\g@addto@macro\\UrlSpecials{\\do\\'{\\mbox{\\textquotesingle}}"
    "\\do\\`{\\mbox{\\textasciigrave}}}\\makeatother\n"
    "\\DeclareSIUnit\\molar{M}\n"
    "\\DeclareSIUnit\\atm{atm}\n"
    "\\DeclareSIUnit\\atmosphere{atm}\n"
    "\\DeclareSIUnit\\torr{Torr}\n"
    "\\DeclareSIUnit\\calorie{cal}\n"
    "\\DeclareSIUnit\\gauss{G}\n"
    "\\DeclareSIUnit\\amu{u}\n"
    "\\DeclareSIUnit\\atomicmassunit{u}\n"
    "\\DeclareSIPrefix\\quecto{q}{-30}\n"
    "\\DeclareSIPrefix\\ronto{r}{-27}\n"
    "\\DeclareSIPrefix\\ronna{R}{27}\n"
    "\\DeclareSIPrefix\\quetta{Q}{30}\n"
    "\\providecommand{\\pu}[1]{\\text{#1}}\n"
    "\\definecolor{cvhlkey}{HTML}{FFE680}\n"
    "\\definecolor{cvhlexam}{HTML}{FFC48A}\n"
    "\\definecolor{cvhlconfusing}{HTML}{F8B8D0}\n"
    // Room for TeX to end a line at a long word's break, loose, rather than let the word pass
    // the margin: a line ending there may have few spaces to stretch, or none (as \sloppy).
    "\\tolerance=9999\n"
    "\\setlength{\\emergencystretch}{3em}\n";

// The converter's highlight marks (U+E000 to U+E003, EE 80 80 to EE 80 83) left where no
// highlight took them, say typed into a title or a note: pdfLaTeX cannot set them.
void drop_highlight_marks(std::string& document) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < document.size();) {
    if (i + 2 < document.size() && document[i] == '\xEE' && document[i + 1] == '\x80' &&
        static_cast<unsigned char>(document[i + 2]) <= 0x83 && static_cast<unsigned char>(document[i + 2]) >= 0x80) {
      i += 3;
      continue;
    }
    document[kept++] = document[i++];
  }
  document.resize(kept);
}

// The view points into `record` or at a literal, so it must not outlive the record. Only an empty
// title is replaced; one made of spaces is kept.
std::string_view title_or_untitled(const SessionRecord& record) {
  return record.title.empty() ? std::string_view("Untitled session") : std::string_view(record.title);
}

}  // namespace

// A highlight without a colour has an empty label. The switch has no `default`, so a compiler can
// warn when a new colour is added without a label; the last return covers a value outside the
// enumerators.
std::string_view highlight_label(const std::optional<store::session::HighlightColor>& color) {
  if (!color) return {};
  switch (*color) {
    case store::session::HighlightColor::key: return "Key Idea or Definition";
    case store::session::HighlightColor::exam: return "Important or Exam";
    case store::session::HighlightColor::confusing: return "Confusing or Question";
  }
  return {};
}

std::string export_session_markdown(const SessionRecord& record, CitationStyle style) {
  const ExportAnnotations annotations = collect_export_annotations(record);
  // Worked out once, then used both for the names under a message and for the list of attachments,
  // so that both draw on the same entries.
  const std::vector<ExportAttachment> attachments = export_attachment_names(record);
  std::string out = "# " + std::string(title_or_untitled(record)) + "\n\n";
  std::size_t figures = 0;
  for (const ExportItem& item : collect_export_items(record)) {
    switch (item.kind) {
      case ExportItemKind::tutor:
        out += mark_highlights_markdown(annotations.spans, item) + "\n\n";
        break;
      case ExportItemKind::learner: {
        out += "## You\n\n";
        // A message may consist of attachments alone; its heading stays, and the empty text adds
        // no blank paragraph.
        if (!item.text.empty()) out += mark_highlights_markdown(annotations.spans, item) + "\n\n";
        const auto names = message_attachment_names(record, attachments, item.message_id);
        if (!names.empty()) out += "*Attached: " + joined(names, &markdown_escape) + "*\n\n";
        break;
      }
      case ExportItemKind::figure:
        ++figures;
        // The SVG travels inside the image link as base64, so the Markdown needs no figure files
        // beside it, and no line break or parenthesis of the SVG can end the link early.
        out += "![Figure " + std::to_string(figures) + "](data:image/svg+xml;base64," + base::encode_base64(item.text) +
               ")\n\n";
        break;
    }
  }
  const std::vector<std::string> references = export_references(record, style);
  if (!references.empty()) {
    out += "## References\n\n";
    for (const std::string& reference : references) out += "- " + reference + "\n";
    out += "\n";
  }
  if (!attachments.empty()) {
    out += "## Attachments\n\n";
    for (const ExportAttachment& entry : attachments) {
      // The angle brackets let the path hold spaces or parentheses, which could otherwise end the
      // link target.
      out += "- [" + markdown_escape(entry.display_name) + "](<" + entry.archive_path + ">) (" +
             attachment_label(*entry.attachment) + ")\n";
    }
    out += "\n";
  }
  if (!annotations.notes.empty()) {
    out += "## Notes on highlights\n\n";
    for (const Annotation* note : annotations.notes) {
      // Quote and note are each collapsed to one line, since a blank line or a line starting like
      // a heading would break the list item apart. A missing note leaves nothing after the colon.
      out += "- \"" + collapse_whitespace(note->anchor.quote) + "\" (" + std::string(highlight_label(note->color)) +
             "): " + collapse_whitespace(note->note.value_or("")) + "\n";
    }
    out += "\n";
  }
  if (!annotations.moved.empty()) {
    out += "## Moved passages\n\nThese highlights no longer match the text they were made on:\n\n";
    for (const Annotation* moved : annotations.moved) {
      out += "- \"" + collapse_whitespace(moved->anchor.quote) + "\" (" + std::string(highlight_label(moved->color)) + ")";
      if (moved->note) out += ": " + collapse_whitespace(*moved->note);
      out += "\n";
    }
    out += "\n";
  }
  if (!annotations.bookmarks.empty()) {
    out += "## Bookmarks\n\n";
    for (const ExportBookmark& bookmark : annotations.bookmarks) {
      out += "- ";
      if (bookmark.annotation->label) out += "**" + collapse_whitespace(*bookmark.annotation->label) + "**: ";
      // An empty quote means that the bookmark stands on the message as a whole, so the text shown
      // after it is introduced as such.
      if (bookmark.annotation->anchor.quote.empty()) out += "whole message: ";
      out += "\"" + bookmark.text + "\"";
      if (bookmark.annotation->note) out += " (" + collapse_whitespace(*bookmark.annotation->note) + ")";
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

// Cuts the reference at each "*" and sets the pieces with odd indexes in italics: "A *B* C" gives
// "A ", "B", " C" and so "A \textit{B} C". The stars themselves are dropped. Each piece is escaped
// on its own and its \textit closed at once, so the command's braces balance whatever the number
// of stars.
std::string citation_to_latex(std::string_view reference) {
  std::string out;
  std::size_t index = 0;
  for (std::size_t start = 0;; ++index) {
    const std::size_t star = reference.find('*', start);
    const std::string_view piece = reference.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
    // Two stars in a row give an empty odd piece, which goes the other way and adds no empty
    // \textit{}.
    if (index % 2 == 1 && !piece.empty()) {
      out += "\\textit{" + latex_escape_text(piece) + "}";
    } else {
      out += latex_escape_text(piece);
    }
    // The test follows the output so that the piece after the last star is still written. A star
    // at the very end leaves `start` at the string's size, where substr gives an empty piece.
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return out;
}

LatexExport export_session_latex(const SessionRecord& record, CitationStyle style) {
  const ExportAnnotations annotations = collect_export_annotations(record);
  const std::vector<ExportAttachment> attachments = export_attachment_names(record);
  LatexExport result;
  std::string body;
  // The formulas of the whole document share one bound on pdfLaTeX's work.
  latex::LatexBudget budget;
  // A message's LaTeX; before the first whose highlights the budget left without colour, a line
  // that says so (the rest of the document sets fewer and fewer of them).
  const auto rendered = [&](const ExportItem& item) {
    // Comparing the count before and after finds the one message that raised it from 0: if it
    // stands at 0, 0, 2, 5 after four messages, the notice goes before the third only. This relies
    // on messages being rendered in document order.
    const std::uint64_t left_out = budget.highlights_left_out();
    std::string latex = latex::render_highlighted_latex(annotations.spans, item, item.text, &budget);
    if (left_out == 0 && budget.highlights_left_out() > 0) latex.insert(0, std::string(kHighlightsLeftOut));
    return latex;
  };
  for (const ExportItem& item : collect_export_items(record)) {
    switch (item.kind) {
      case ExportItemKind::tutor:
        body += rendered(item) + "\n\n";
        break;
      case ExportItemKind::learner: {
        body += "\\subsection*{You}\n\n";
        if (!item.text.empty()) body += rendered(item) + "\n\n";
        const auto names = message_attachment_names(record, attachments, item.message_id);
        if (!names.empty()) {
          body += "\\textit{Attached:} " + joined(names, [](std::string_view t) { return latex_escape_text(t); }) +
                  "\n\n";
        }
        break;
      }
      case ExportItemKind::figure: {
        // The number is taken before the figure is stored: with two stored, this one is 3. The
        // same stem names the SVG handed back in `figures` and the files figure_block refers to,
        // so the two must change together.
        const std::size_t n = result.figures.size() + 1;
        const std::string stem = "figures/figure-" + std::to_string(n);
        result.figures.push_back({stem + ".svg", item.text});
        body += figure_block(n, stem) + "\n\n";
        break;
      }
    }
  }
  const std::vector<std::string> references = export_references(record, style);
  if (!references.empty()) {
    body += "\\section*{References}\n";
    // TeX resets \hangindent at the end of a paragraph, so each reference sets it again and ends
    // with a blank line. The space after "2em" ends the length and does not print.
    for (const std::string& reference : references) body += "\\noindent\\hangindent=2em " + citation_to_latex(reference) + "\n\n";
  }
  // An itemize without an \item is a LaTeX error, so heading and list are written only when there
  // is an entry. The lists of notes, moved passages and bookmarks keep the same rule.
  if (!attachments.empty()) {
    body +=
        "\\section*{Attachments}\nThe attached files ship beside this document in \\texttt{attachments/}.\n"
        "\\begin{itemize}\n";
    for (const ExportAttachment& entry : attachments) {
      // The path is set in typewriter type and goes through the code escaper, which keeps "--"
      // from printing as one dash; the name and label are running text and take the plain one.
      body += "\\item " + latex_escape_text(entry.display_name) + " (" +
              latex_escape_text(attachment_label(*entry.attachment)) + "): \\texttt{" +
              latex::latex_escape_code(entry.archive_path) + "}\n";
    }
    body += "\\end{itemize}\n\n";
  }
  auto label_of = [](const Annotation& a) { return latex_escape_text(highlight_label(a.color)); };
  if (!annotations.notes.empty()) {
    body += "\\section*{Notes on highlights}\n\\begin{itemize}\n";
    for (const Annotation* note : annotations.notes) {
      // White space is collapsed before escaping, so a blank line in a note cannot start a new
      // paragraph within the item. The quote gets both steps inside latex_escaped_text.
      body += "\\item " + latex_escaped_text(note->anchor.quote) + " (" + label_of(*note) +
              "): " + latex_escape_text(collapse_whitespace(note->note.value_or(""))) + "\n";
    }
    body += "\\end{itemize}\n\n";
  }
  if (!annotations.moved.empty()) {
    body += "\\section*{Moved passages}\nThese highlights no longer match the text they were made on:\n\\begin{itemize}\n";
    for (const Annotation* moved : annotations.moved) {
      body += "\\item " + latex_escaped_text(moved->anchor.quote) + " (" + label_of(*moved) + ")";
      if (moved->note) body += ": " + latex_escape_text(collapse_whitespace(*moved->note));
      body += "\n";
    }
    body += "\\end{itemize}\n\n";
  }
  if (!annotations.bookmarks.empty()) {
    body += "\\section*{Bookmarks}\n\\begin{itemize}\n";
    for (const ExportBookmark& bookmark : annotations.bookmarks) {
      body += "\\item ";
      if (bookmark.annotation->label) {
        // \textbf does not accept a paragraph break in its argument, so the label must be brought
        // onto one line first.
        body += "\\textbf{" + latex_escape_text(collapse_whitespace(*bookmark.annotation->label)) + "}: ";
      }
      if (bookmark.annotation->anchor.quote.empty()) body += "whole message: ";
      body += latex_escaped_text(bookmark.text);
      if (bookmark.annotation->note) body += " (" + latex_escape_text(collapse_whitespace(*bookmark.annotation->note)) + ")";
      body += "\n";
    }
    body += "\\end{itemize}\n\n";
  }

  std::string& document = result.document;
  document = "% Exported from Corvanel.\n";
  if (!result.figures.empty()) document += kFigureComment;
  // This looks at the finished body as plain text, so it can run only after every section has been
  // added. The body uses "U+" for characters written as code points, as in "\texttt{U+017F}".
  if (body.find("U+") != std::string::npos) document += kCodePointComment;
  document += kPackagesAndUnits;
  // The declarations are made from the body, so they cover the symbols it really holds, and they
  // must stand before \begin{document}.
  document += latex::latex_unicode_declarations(body);
  // The empty \date keeps \maketitle from printing the day on which pdfLaTeX is run.
  document += "\\title{" + latex_escape_text(title_or_untitled(record)) + "}\n\\date{}\n";
  document += "\\begin{document}\n\\maketitle\n\n";
  // The sections end in blank lines of their own; trimming them gives the document the same ending
  // whichever section came last.
  document += base::trim_end(body);
  document += "\n\n\\end{document}\n";
  drop_highlight_marks(document);
  // Lines are broken last, when nothing more is added that could make one longer; the preamble and
  // title are covered as well as the body.
  document = latex::break_long_latex_lines(document);
  return result;
}

}  // namespace corvanel::notebook
