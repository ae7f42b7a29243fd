/*
 * Turns a book id into a printed table of contents. The tool resolves the id, finds the name of
 * the book's collection file, fetches that file and scans its text with one regular expression,
 * without building an XML tree. The chapters become lines of text, followed by a source line and a
 * citation. Each step that can fail ends the call with an error reply, so later steps can rely on
 * the earlier results.
 */
#include "tools/openstax/toc.h"

#include "base/unicode.h"
#include "tools/openstax/book_title.h"
#include "tools/openstax/books.h"
#include "tools/openstax/catalogue_pieces.h"
#include "tools/openstax/entity.h"
#include "tools/openstax/fetch.h"
#include "tools/tool_schema.h"

#include <re2/re2.h>

#include <algorithm>

namespace corvanel::tools::openstax {

namespace {

// Each match sets just one of the four groups, which tells the caller what it found. The pattern
// is compiled on first use and shared from then on. `(?s)` lets a title run over several lines,
// and `[^>]*?` keeps the search for `document` inside its own tag.
const RE2& toc_pattern() {
  static const RE2 pattern(
      "(?s)(?P<open><col:subcollection\\b[^>]*>)|(?P<close></col:subcollection>)|<md:title>(?P<title>.*?)</md:title>|"
      "<col:module\\b[^>]*?document=\"(?P<module>m[0-9]+)\"");
  return pattern;
}

// One open subcollection during the scan. `sealed` is set by its first module or nested
// subcollection, after which a title no longer counts as its own; `has_child` marks it as a
// grouping level that gets no line.
struct TocFrame {
  std::vector<std::string> module_ids;
  std::optional<std::string> title;
  bool has_child = false;
  bool sealed = false;
};

std::string piece_text(const re2::StringPiece& piece) { return std::string(piece.data(), piece.size()); }

std::string collections_listing_path(std::string_view repo) {
  return "/repos/openstax/" + std::string(repo) + "/contents/collections";
}

class OpenStaxTocTool final : public AgentTool {
 public:
  OpenStaxTocTool(DefaultBook book, std::shared_ptr<const OpenStaxReader> reader, citation::CitationStyle style)
      : book_(std::move(book)), reader_(std::move(reader)), style_(style) {}

  std::string name() const override { return "openstax_toc"; }
  std::string description() const override {
    return "Show a book's table of contents: one line per chapter with the module ids it contains. Read a module "
           "with openstax_read.";
  }
  Json input_schema() const override { return tool_schema_object({{"book", book_property_schema(book_), false}}); }
  boost::asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override;

 private:
  DefaultBook book_;
  std::shared_ptr<const OpenStaxReader> reader_;
  citation::CitationStyle style_;
};

boost::asio::awaitable<ToolReply> OpenStaxTocTool::call(Json arguments, base::CancelSignal) const {
  auto resolved = resolve_book_argument(arguments, book_);
  if (!resolved) co_return std::move(resolved.error());
  const std::string book_text = std::move(*resolved);
  auto id = parse_book_id(book_text);
  if (!id) co_return error_reply(book_text + " is not a valid book id");
  auto file = co_await locate_collection_file(*reader_, *id);
  if (!file) co_return error_reply(std::move(file.error()));
  auto collection = co_await fetch_repo_file(*reader_, collection_path(id->repo, *file));
  if (!collection) co_return error_reply(std::move(collection.error()));
  // A reference into `collection`, which lives in the coroutine's frame and so outlasts the await
  // further down.
  const auto& xml = collection->text;
  // A collection without a readable title is named after its id, so the source line and the
  // citation have a title either way.
  const std::string title = read_collection_title(xml).value_or(book_title_from_id(book_text));
  const auto license = read_collection_license(xml);
  const auto chapters = parse_collection_toc(xml);

  std::string text;
  for (const auto& chapter : chapters) {
    text += chapter.title + " — ";
    for (std::size_t i = 0; i < chapter.module_ids.size(); ++i) {
      if (i > 0) text += ", ";
      text += chapter.module_ids[i];
    }
    text += '\n';
  }
  text += openstax_source_line(title, license, reader_->bases().site_base);
  auto source = co_await openstax_book_source(*reader_, title, read_collection_authors(xml), read_collection_slug(xml),
                                              license, std::nullopt);
  const std::string citation = citation::format_citation_with_license(source, style_);
  text += '\n' + cite_as_line(style_, citation);
  co_return text_reply(std::move(text), Json{{"book", book_text},
                                             {"chapters", chapters.size()},
                                             {"citation", citation},
                                             {"citationStyle", citation_style_key(style_)}});
}

}  // namespace

// Keeps a stack of open subcollections and emits a chapter when one closes. For a unit holding
// chapter A (m1, m2) and chapter B (m3), closing A and B gives two entries; closing the unit gives
// none, as it has children.
std::vector<TocChapter> parse_collection_toc(std::string_view xml) {
  std::vector<TocChapter> chapters;
  std::vector<TocFrame> stack;
  std::vector<std::string> loose;
  bool saw_subcollection = false;
  re2::StringPiece input(xml.data(), xml.size());
  re2::StringPiece open, close, title, module;
  while (RE2::FindAndConsume(&input, toc_pattern(), &open, &close, &title, &module)) {
    // The test is on the data pointer, not on emptiness: RE2 leaves a group that took no part
    // null, while an empty title still has a pointer and must count as a title.
    if (open.data() != nullptr) {
      if (!stack.empty()) stack.back().has_child = stack.back().sealed = true;
      stack.emplace_back();
      saw_subcollection = true;
    } else if (close.data() != nullptr) {
      // A closing tag with nothing open is ignored, so unbalanced input can't pop an empty stack.
      if (stack.empty()) continue;
      TocFrame frame = std::move(stack.back());
      stack.pop_back();
      if (frame.has_child || frame.module_ids.empty()) continue;
      chapters.push_back({frame.title.value_or("(untitled chapter)"), std::move(frame.module_ids)});
    } else if (title.data() != nullptr) {
      // Titles outside any subcollection, such as the book's own, are passed over; inside one, the
      // first title before any content wins.
      if (stack.empty() || stack.back().title || stack.back().sealed) continue;
      stack.back().title = decode_entities(base::trim(std::string_view(title.data(), title.size())));
    } else if (module.data() != nullptr) {
      if (stack.empty()) {
        loose.push_back(piece_text(module));
      } else {
        stack.back().module_ids.push_back(piece_text(module));
        stack.back().sealed = true;
      }
    }
  }
  // Once any subcollection was seen, modules outside them are left out, even if no chapter came of
  // it.
  if (saw_subcollection) return chapters;
  if (!loose.empty()) chapters.push_back({"(all sections)", std::move(loose)});
  return chapters;
}

// `book` is taken by value, so the coroutine owns its strings across the awaits.
boost::asio::awaitable<std::expected<std::string, std::string>> locate_collection_file(const OpenStaxReader& reader,
                                                                                      BookId book) {
  // A bundle list settles the matter: a slug it lacks is an error, not a reason to try the folder
  // listing. Without a slug the first book of the list is taken.
  if (auto bundle = co_await fetch_bundle_books(reader, book.repo)) {
    if (!book.slug) co_return bundle->front().collection_file;
    for (const auto& entry : *bundle)
      if (entry.slug == *book.slug) co_return entry.collection_file;
    co_return std::unexpected(book.repo + " has no book " + *book.slug + " — openstax_books lists the bundle's book ids");
  }
  const std::string path = collections_listing_path(book.repo);
  auto listing_text = co_await api_get_text(reader, path);
  if (!listing_text) co_return std::unexpected(std::move(listing_text.error()));
  Json listing;
  // Collects both kinds of bad answer, text that doesn't parse and JSON that is no array, so that
  // they share one exit that also drops the cached text.
  std::string problem;
  try {
    listing = Json::parse(*listing_text);
    if (!listing.is_array()) problem = std::string("the listing is not a JSON array but ") + listing.type_name();
  } catch (const Json::parse_error& error) {
    problem = error.what();
  }
  if (!problem.empty()) {
    // Cached, the same answer would fail every call until the process ends.
    forget_api_text(reader, path);
    co_return std::unexpected("unexpected collections listing for " + book.repo + ": " + problem);
  }
  auto names = collection_manifest_names(listing);
  // Sorted so that the choice without a slug doesn't depend on the order in which the API lists
  // the files.
  std::sort(names.begin(), names.end());
  if (!names.empty()) {
    if (!book.slug) co_return names.front();
    // The slug must match a whole file name: "biology-2e" finds only "biology-2e.collection.xml",
    // not a longer name that contains it.
    const std::string wanted = *book.slug + ".collection.xml";
    if (std::find(names.begin(), names.end(), wanted) != names.end()) co_return wanted;
  }
  co_return std::unexpected(book.repo + " has no collection manifest");
}

std::string_view citation_style_label(citation::CitationStyle style) {
  switch (style) {
    case citation::CitationStyle::mla: return "MLA 9";
    case citation::CitationStyle::chicago: return "Chicago 17";
    // APA leaves the switch and shares the final return, which also covers a value outside the
    // enumerators. With no default case, compilers can warn when a new style is not handled here.
    case citation::CitationStyle::apa: break;
  }
  return "APA 7";
}

// Unlike the label, which is for reading, this key goes into the reply's structured data as
// `citationStyle`.
std::string_view citation_style_key(citation::CitationStyle style) {
  switch (style) {
    case citation::CitationStyle::mla: return "mla";
    case citation::CitationStyle::chicago: return "chicago";
    case citation::CitationStyle::apa: break;
  }
  return "apa";
}

std::string cite_as_line(citation::CitationStyle style, std::string_view citation) {
  return "Cite as (" + std::string(citation_style_label(style)) + "): " + std::string(citation);
}

ToolHandle new_openstax_toc_tool(DefaultBook book, std::shared_ptr<const OpenStaxReader> reader,
                                 citation::CitationStyle style) {
  return std::make_shared<OpenStaxTocTool>(std::move(book), std::move(reader), style);
}

}  // namespace corvanel::tools::openstax
