#pragma once
// One study session as a document: Markdown with its figures inside the text, or a LaTeX
// article for pdfLaTeX with its figures as SVG files beside it. Both write the title, what the
// learner wrote (with the names of the files sent with it), the teaching agent's replies with
// the learner's highlights marked, the figures numbered in order, the references in the given
// citation style, the list of sent attachments with their archive paths, and then the notes on
// highlights, the highlights that no longer match their text, and the bookmarks.
// Pure: they read nothing and cannot fail.
//
// The knowledge-base server reads sessions through `export_session_markdown` with APA (also
// reachable as `app::export_session_markdown`, app/exports/document.h).
#include "store/session/annotations.h"
#include "store/session/record.h"
#include "tools/citation/format.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook {

std::string export_session_markdown(const store::session::SessionRecord& record,
                                    tools::citation::CitationStyle style = tools::citation::CitationStyle::apa);

struct ExportFigure {
  std::string path;  // "figures/figure-<n>.svg", n from 1
  std::string svg;
};

struct LatexExport {
  std::string document;
  std::vector<ExportFigure> figures;  // the files the document refers to, in order
};

LatexExport export_session_latex(const store::session::SessionRecord& record, tools::citation::CitationStyle style);

// One formatted reference as LaTeX: the pieces between "*" pairs in italics, the rest escaped.
std::string citation_to_latex(std::string_view reference);

// "Key Idea or Definition", "Important or Exam", "Confusing or Question"; empty for none.
std::string_view highlight_label(const std::optional<store::session::HighlightColor>& color);

}  // namespace corvanel::notebook
