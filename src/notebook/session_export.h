#pragma once
// One study session as a document: Markdown with its figures inside the text, or a LaTeX
// article for pdfLaTeX with its figures as SVG files beside it. Both write the title, what the
// learner wrote (with the names of the files sent with it), the teaching agent's replies, the
// figures numbered in order, and the list of sent attachments with their archive paths.
// Pure: they read nothing and cannot fail.
//
// Interim forms until the full exports land: no references, highlights, notes on highlights
// or bookmarks yet, and the agent's Markdown goes into LaTeX as escaped paragraphs.
#include "store/session/record.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook {

std::string export_session_markdown(const store::session::SessionRecord& record);

struct ExportFigure {
  std::string path;  // "figures/figure-<n>.svg", n from 1
  std::string svg;
};

struct LatexExport {
  std::string document;
  std::vector<ExportFigure> figures;  // the files the document refers to, in order
};

LatexExport export_session_latex(const store::session::SessionRecord& record);

// A backslash before each of \ ` * _ [ ] < > # |.
std::string markdown_escape(std::string_view text);

}  // namespace corvanel::notebook
