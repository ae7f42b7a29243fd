#include "notebook/session_export.h"

#include "notebook/export_items.h"
#include "notebook/labels.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "notebook/latex/inline.h"

namespace corvanel::notebook {
namespace {

using notebook::latex::latex_escape_text;
using store::session::SessionRecord;

std::string joined(const std::vector<std::string>& names, std::string (*escape)(std::string_view)) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += escape(name);
  }
  return out;
}

// The paragraphs of a Markdown text (blocks between blank lines) as LaTeX paragraphs.
std::string latex_paragraphs(std::string_view text) {
  std::vector<std::string> lines;
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (base::trim(line).empty()) {
      notebook::latex::latex_paragraph_lines(lines, paragraphs);
    } else {
      lines.emplace_back(line);
    }
    start = end + 1;
  }
  notebook::latex::latex_paragraph_lines(lines, paragraphs);
  std::string out;
  for (const std::string& paragraph : paragraphs) {
    if (!out.empty()) out += "\n\n";
    out += paragraph;
  }
  return out;
}

std::string figure_block(std::size_t n, const std::string& stem) {
  const std::string number = std::to_string(n);
  return "\\begin{figure}[htbp]\n\\centering\n\\IfFileExists{" + stem + ".pdf}{\\includegraphics[width=\\linewidth]{" +
         stem + ".pdf}}{\\fbox{\\parbox{0.8\\linewidth}{\\centering Figure " + number + ": see \\texttt{" +
         latex_escape_text(stem + ".svg") + "}}}}\n\\end{figure}";
}

constexpr std::string_view kFigureComment =
    "% Figures ship as SVG in figures/. pdfLaTeX cannot include SVG directly:\n"
    "% convert each to PDF beside it (e.g. rsvg-convert -f pdf -o figure-1.pdf\n"
    "% figure-1.svg) and the document picks it up; until then a placeholder\n"
    "% box names the file.\n";

constexpr std::string_view kPackagesAndUnits =
    "\\documentclass{article}\n"
    "\\usepackage{amsmath}\n"
    "\\usepackage{amssymb}\n"
    "\\usepackage[version=4]{mhchem}\n"
    "\\usepackage{siunitx}\n"
    "\\usepackage{graphicx}\n"
    "\\usepackage{cancel}\n"
    "\\usepackage{xcolor}\n"
    "\\usepackage{soul}\n"
    "\\usepackage{hyperref}\n"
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
    "\\definecolor{cvhlconfusing}{HTML}{F8B8D0}\n";

std::string_view title_or_untitled(const SessionRecord& record) {
  return record.title.empty() ? std::string_view("Untitled session") : std::string_view(record.title);
}

}  // namespace

std::string markdown_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (std::string_view("\\`*_[]<>#|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string export_session_markdown(const SessionRecord& record) {
  const std::vector<ExportAttachment> attachments = export_attachment_names(record);
  std::string out = "# " + std::string(title_or_untitled(record)) + "\n\n";
  std::size_t figures = 0;
  for (const ExportItem& item : collect_export_items(record)) {
    switch (item.kind) {
      case ExportItemKind::tutor:
        out += item.text + "\n\n";
        break;
      case ExportItemKind::learner: {
        out += "## You\n\n";
        if (!item.text.empty()) out += item.text + "\n\n";
        const auto names = message_attachment_names(record, attachments, item.message_id);
        if (!names.empty()) out += "*Attached: " + joined(names, &markdown_escape) + "*\n\n";
        break;
      }
      case ExportItemKind::figure:
        ++figures;
        out += "![Figure " + std::to_string(figures) + "](data:image/svg+xml;base64," + base::encode_base64(item.text) +
               ")\n\n";
        break;
    }
  }
  if (!attachments.empty()) {
    out += "## Attachments\n\n";
    for (const ExportAttachment& entry : attachments) {
      out += "- [" + markdown_escape(entry.display_name) + "](<" + entry.archive_path + ">) (" +
             attachment_label(*entry.attachment) + ")\n";
    }
    out += "\n";
  }
  return out;
}

LatexExport export_session_latex(const SessionRecord& record) {
  const std::vector<ExportAttachment> attachments = export_attachment_names(record);
  LatexExport result;
  std::string body;
  for (const ExportItem& item : collect_export_items(record)) {
    switch (item.kind) {
      case ExportItemKind::tutor:
        body += latex_paragraphs(item.text) + "\n\n";
        break;
      case ExportItemKind::learner: {
        body += "\\subsection*{You}\n\n";
        if (!item.text.empty()) body += latex_paragraphs(item.text) + "\n\n";
        const auto names = message_attachment_names(record, attachments, item.message_id);
        if (!names.empty()) {
          body += "\\textit{Attached:} " + joined(names, [](std::string_view t) { return latex_escape_text(t); }) +
                  "\n\n";
        }
        break;
      }
      case ExportItemKind::figure: {
        const std::size_t n = result.figures.size() + 1;
        const std::string stem = "figures/figure-" + std::to_string(n);
        result.figures.push_back({stem + ".svg", item.text});
        body += figure_block(n, stem) + "\n\n";
        break;
      }
    }
  }
  if (!attachments.empty()) {
    body +=
        "\\section*{Attachments}\nThe attached files ship beside this document in \\texttt{attachments/}.\n"
        "\\begin{itemize}\n";
    for (const ExportAttachment& entry : attachments) {
      body += "\\item " + latex_escape_text(entry.display_name) + " (" +
              latex_escape_text(attachment_label(*entry.attachment)) + "): \\texttt{" +
              latex_escape_text(entry.archive_path) + "}\n";
    }
    body += "\\end{itemize}\n\n";
  }

  std::string& document = result.document;
  document = "% Exported from Corvanel.\n";
  if (!result.figures.empty()) document += kFigureComment;
  document += kPackagesAndUnits;
  document += "\\title{" + latex_escape_text(title_or_untitled(record)) + "}\n\\date{}\n";
  document += "\\begin{document}\n\\maketitle\n\n";
  document += base::trim_end(body);
  document += "\n\n\\end{document}\n";
  return result;
}

}  // namespace corvanel::notebook
