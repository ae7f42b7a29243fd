#pragma once
// Small PDF documents written by hand for tests: one page per given text, each line of a
// text set in Helvetica on a line of its own, with a correct cross-reference table.
#include <string>
#include <vector>

namespace corvanel::testing {

// The bytes of a PDF whose pages show `pages` (an empty text gives a page without text).
std::string minimal_pdf(const std::vector<std::string>& pages);

}  // namespace corvanel::testing
