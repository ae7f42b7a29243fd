#pragma once
// Small PDF documents written by hand for tests: one page per given text, each line of a
// text set in Helvetica on a line of its own, with a correct cross-reference table.
#include <string>
#include <vector>

namespace corvanel::testing {

// The bytes of a PDF whose pages show `pages` (an empty text gives a page without text).
std::string minimal_pdf(const std::vector<std::string>& pages);

// A one-page US Letter PDF with the text `text` (may be empty), `on_page` copies of a small
// RGB image drawn straight on the page and `in_form` copies drawn inside one form object.
std::string image_pdf(const std::string& text, int on_page, int in_form);

// A one-page PDF with a page of `width` by `height` points and the given /Rotate.
std::string sized_pdf(double width, double height, int rotate = 0);

}  // namespace corvanel::testing
