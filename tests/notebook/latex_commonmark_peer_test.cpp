// The block structure the LaTeX export writes, read back from its LaTeX, against the CommonMark
// reference reader (commonmark.js) on every example of the CommonMark specification's sections
// on block quotes, list items, lists and fenced code, and against the structure of the GFM
// table examples (a fixture: no npm package holds them).
#include "notebook/latex/blocks.h"
#include "support/files.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;

// What the comparison reads of a text: its ASCII letters and digits, in order (the LaTeX's
// commands and escapes, and a link's address, taken out first).
std::string letters(std::string_view text) {
  // The explicit ranges keep the result independent of the locale and drop the bytes of non-ASCII
  // characters.
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// Returns the index just past the brace that closes the group opened at `open`, or the text's size
// if it is never closed. A backslash skips the character after it, so \{ and \} do not count: for
// "{a\}b}" and open 0 the result is 6.
std::size_t group_end(std::string_view latex, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < latex.size(); ++i) {
    if (latex[i] == '\\') {
      ++i;
    } else if (latex[i] == '{') {
      ++depth;
    } else if (latex[i] == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return latex.size();
}

// Drops command names but keeps their arguments, so "\textbf{a}\% 1" gives "a1". The two special
// cases must come before the general command case, which would remove just the name and let the
// letters of an address or of "gray" into the result.
std::string latex_letters(std::string_view latex) {
  std::string plain;
  for (std::size_t i = 0; i < latex.size();) {
    if (latex.substr(i).starts_with("\\href{")) {
      i = group_end(latex, i + 5);  // the address
      continue;
    }
    if (latex.substr(i).starts_with("{\\color{gray}\\ensuremath{\\hookrightarrow}}")) {  // a code line's wrap
      // 42 is the length of the wrap marker matched above; the two must change together.
      i += 42;
      continue;
    }
    if (latex[i] == '\\' && i + 1 < latex.size() && std::isalpha(static_cast<unsigned char>(latex[i + 1]))) {
      ++i;
      while (i < latex.size() && std::isalpha(static_cast<unsigned char>(latex[i]))) ++i;
      continue;
    }
    // An escaped character goes with its backslash. Stepping past the end after a final backslash
    // is harmless, as the loop tests i before each read.
    if (latex[i] == '\\') {
      i += 2;
      continue;
    }
    plain += latex[i++];
  }
  return letters(plain);
}

// The structure, its texts reduced to `letters` and paragraphs without letters left out (the
// two writers spell punctuation differently).
Json canonical(const Json& blocks, bool from_latex);
// Reduces one block to its kind and the fields compared, and recurses through canonical for quotes
// and list items, which is why that one is declared first.
Json canonical_block(const Json& b, bool from_latex) {
  const std::string t = b["t"];
  // A lambda, so that b["text"] is read just for the kinds that have a text.
  const auto text = [&] { return from_latex ? latex_letters(b["text"].get<std::string>()) : letters(b["text"].get<std::string>()); };
  if (t == "p" || t == "h" || t == "code") return Json{{"t", t}, {"text", text()}};
  if (t == "quote") return Json{{"t", t}, {"c", canonical(b["c"], from_latex)}};
  if (t == "list") {
    Json items = Json::array();
    for (const Json& item : b["items"]) items.push_back(canonical(item, from_latex));
    return Json{{"t", t}, {"ordered", b["ordered"]}, {"start", b["start"]}, {"items", items}};
  }
  if (t == "table") {
    Json rows = Json::array();
    for (const Json& row : b["rows"]) {
      Json cells = Json::array();
      for (const Json& cell : row) cells.push_back(from_latex ? latex_letters(cell.get<std::string>()) : letters(cell.get<std::string>()));
      rows.push_back(cells);
    }
    return Json{{"t", t}, {"rows", rows}};
  }
  return Json{{"t", t}};
}
Json canonical(const Json& blocks, bool from_latex) {
  Json out = Json::array();
  for (const Json& b : blocks) {
    Json c = canonical_block(b, from_latex);
    // This tests the reduced text, so a paragraph of punctuation goes too, on both sides alike.
    // Headings and code blocks stay even when empty.
    if (c["t"] == "p" && c["text"].get<std::string>().empty()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// Reads the block converter's LaTeX back into the structure: its environments, items, list
// counters, code, tables, headings, rules and paragraphs.
class LatexStructure {
 public:
  // Feeds the LaTeX to line() one line at a time, with frames_ as the stack of open containers and
  // the document at its bottom. The bound is <= so that an empty text still gives one empty line;
  // after the last line start is size + 1, which ends the loop.
  Json read(std::string_view latex) {
    Json document = Json::array();
    frames_.push_back({&document});
    std::size_t start = 0;
    while (start <= latex.size()) {
      std::size_t end = latex.find('\n', start);
      if (end == std::string_view::npos) end = latex.size();
      line(latex.substr(start, end - start));
      start = end + 1;
    }
    // The last paragraph may have no blank line after it to end it.
    end_paragraph();
    frames_.clear();
    return document;
  }

 private:
  // One open container. The pointers lead into the growing document, where appending to an array
  // may move its elements. They hold because an array grows only while its own frame is on top,
  // after the frames inside its elements have been popped.
  struct Frame {
    Json* blocks;          // where blocks go
    Json* list = nullptr;  // a list frame: its list
  };

  // Needs a top frame that takes blocks: a list frame's pointer is null, so text in a list has to
  // follow an \item.
  Json& blocks() { return *frames_.back().blocks; }
  // Does nothing without pending text, so callers may use it freely, even right after a list
  // opens, when there is no array to append to.
  void end_paragraph() {
    if (paragraph_.empty()) return;
    blocks().push_back(Json{{"t", "p"}, {"text", paragraph_}});
    paragraph_.clear();
  }
  // LaTeX has no command that ends an item, so the next \item or the list's \end does it here. An
  // item is a block frame directly above a list frame; a quote inside an item sits above the
  // item's frame and is left alone.
  void close_item() {
    if (frames_.size() > 1 && frames_.back().list == nullptr && frames_[frames_.size() - 2].list != nullptr) frames_.pop_back();
  }
  Json* push(Json block) {
    blocks().push_back(std::move(block));
    return &blocks().back();
  }

  void line(std::string_view l) {
    // Code comes before the other cases, since a blank line or one that looks like a command is
    // content there. A typed \end{alltt} cannot match, because the converter escapes its backslash
    // and braces.
    if (code_ != nullptr) {
      if (l == "\\end{alltt}") {
        code_ = nullptr;
      } else {
        (*code_)["text"] = (*code_)["text"].get<std::string>() + std::string(l) + "\n";
      }
      return;
    }
    if (table_ != nullptr) {
      if (l == "\\end{tabular}" || l == "\\end{longtable}") {
        table_ = nullptr;
      } else if (l != "\\hline" && l != "\\endhead") {
        std::string_view row = l;
        if (row.ends_with(" \\\\")) row.remove_suffix(3);
        Json cells = Json::array();
        // The row "1 &  &  \\" loses its last three characters and splits into "1", "" and "".
        // When at reaches the row's size, substr gives the empty last cell.
        for (std::size_t at = 0;;) {
          const std::size_t amp = row.find(" & ", at);
          cells.push_back(std::string(row.substr(at, amp == std::string_view::npos ? row.npos : amp - at)));
          if (amp == std::string_view::npos) break;
          at = amp + 3;
        }
        (*table_)["rows"].push_back(cells);
      }
      return;
    }
    if (l.empty()) return end_paragraph();
    if (l == "\\begin{quote}") {
      end_paragraph();
      Json* quote = push(Json{{"t", "quote"}, {"c", Json::array()}});
      frames_.push_back({&(*quote)["c"]});
      return;
    }
    if (l == "\\begin{itemize}" || l == "\\begin{enumerate}") {
      end_paragraph();
      Json* list = push(Json{{"t", "list"}, {"ordered", l == "\\begin{enumerate}"}, {"start", 1}, {"items", Json::array()}});
      frames_.push_back({nullptr, list});
      return;
    }
    if (l.starts_with("\\setcounter{enum") && frames_.back().list != nullptr) {
      // \item raises the counter before printing it, so the converter writes one less than the
      // first number: "{enumi}{2}" gives start 3. stol stops at the closing brace.
      const std::size_t open = l.find("}{");
      (*frames_.back().list)["start"] = std::stol(std::string(l.substr(open + 2))) + 1;
      return;
    }
    if (l == "\\end{quote}" || l == "\\end{itemize}" || l == "\\end{enumerate}") {
      // The order matters: pending text goes to the innermost frame, then an open item is popped,
      // then the environment itself.
      end_paragraph();
      close_item();
      frames_.pop_back();
      return;
    }
    if (l.starts_with("\\item ") || l == "\\item") {
      end_paragraph();
      close_item();
      Json* list = frames_.back().list;
      (*list)["items"].push_back(Json::array());
      frames_.push_back({&(*list)["items"].back()});
      // The text starts after the six characters of "\item "; a bare \item leaves an empty item.
      if (l.size() > 6) paragraph_ += std::string(l.substr(6)) + " ";
      return;
    }
    if (l == "\\begin{alltt}") {
      end_paragraph();
      code_ = push(Json{{"t", "code"}, {"text", ""}});
      return;
    }
    if (l == "\\begin{center}" || l == "\\end{center}") return;
    if (l.starts_with("\\begin{tabular}") || l.starts_with("\\begin{longtable}")) {
      end_paragraph();
      table_ = push(Json{{"t", "table"}, {"rows", Json::array()}});
      return;
    }
    for (std::string_view heading : {"\\section*{", "\\subsection*{", "\\subsubsection*{", "\\paragraph*{", "\\subparagraph*{"}) {
      if (l.starts_with(heading)) {
        end_paragraph();
        // The heading's closing brace stays in the text and latex_letters drops it later. The
        // level is not recorded, so a wrong level would not show in the comparison.
        push(Json{{"t", "h"}, {"text", std::string(l.substr(heading.size()))}});
        return;
      }
    }
    if (l == "\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par") {
      end_paragraph();
      push(Json{{"t", "hr"}});
      return;
    }
    // The space keeps a command name at a line's end from running into the next line's letters,
    // which latex_letters would then skip as part of the name.
    paragraph_ += std::string(l) + " ";
  }

  std::vector<Frame> frames_;
  std::string paragraph_;
  // At most one of code_ and table_ is set; while one is, line() gives it each line until its
  // \end.
  Json* code_ = nullptr;
  Json* table_ = nullptr;
};

Json written_structure(const std::string& markdown) { return LatexStructure().read(markdown_blocks_to_latex(markdown)); }

// The examples whose structure the export writes otherwise than the reference reader, and why.
const std::map<int, std::string> kLeftOut = {
    {317, "a link reference definition inside an item is printed as its text: no text of a message may vanish from "
          "its export, while CommonMark shows the definition nowhere"},
};
const std::map<int, std::string> kGfmLeftOut = {
    {204, "a cell past the header's count is kept as a further column: no text of a message may vanish from its "
          "export, while GitHub's reading drops the cell"},
};

TEST(LatexCommonMarkPeer, BlockStructureOfTheSpecificationsExamplesIsTheReferenceReaders) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("tests/peers/node_modules missing (scripts/deps installs it)");
  std::string failure;
  const auto answer = corvanel::testing::run_node_peer(
      "commonmark_blocks.mjs", Json{{"sections", {"Block quotes", "List items", "Lists", "Fenced code blocks"}}}, &failure);
  ASSERT_TRUE(answer.has_value()) << failure;
  // The example numbers in kLeftOut and the count below belong to this release of the
  // specification.
  EXPECT_EQ((*answer)["reader"], "0.31.2");
  EXPECT_EQ((*answer)["spec"], "0.31.2");
  const Json& examples = (*answer)["examples"];
  // 25 on block quotes, 48 on list items, 26 on lists, 29 on fenced code.
  ASSERT_EQ(examples.size(), 128u);
  std::size_t compared = 0;
  for (const Json& example : examples) {
    const int number = example["number"];
    const std::string markdown = example["markdown"];
    if (kLeftOut.contains(number)) continue;
    ++compared;
    EXPECT_EQ(canonical(written_structure(markdown), true).dump(), canonical(example["blocks"], false).dump())
        << "example " << number << " (" << example["section"].get<std::string>() << "):\n" << markdown << "\nLaTeX:\n"
        << markdown_blocks_to_latex(markdown);
  }
  // Catches a stale entry in kLeftOut: a number that matches no example leaves compared at 128,
  // and 128 + 1 is not 128.
  EXPECT_EQ(compared + kLeftOut.size(), examples.size());
}

TEST(LatexCommonMarkPeer, BlockStructureOfTheGfmTableExamplesIsTheirs) {
  const Json fixture = Json::parse(read_file(fs::path(CORVANEL_LATEX_FIXTURES_DIR) / "gfm_table_examples.json"));
  ASSERT_EQ(fixture["examples"].size(), 8u);
  for (const Json& example : fixture["examples"]) {
    const int number = example["number"];
    const std::string markdown = example["markdown"];
    if (kGfmLeftOut.contains(number)) continue;
    EXPECT_EQ(canonical(written_structure(markdown), true).dump(), canonical(example["blocks"], false).dump())
        << "example " << number << ":\n" << markdown << "\nLaTeX:\n" << markdown_blocks_to_latex(markdown);
  }
}

}  // namespace
}  // namespace corvanel::notebook::latex
