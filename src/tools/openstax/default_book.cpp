/*
 * Turns a session's default-book state into three pieces of text: the schema description, the book
 * id a call resolves to, and the source line. book_property_schema and resolve_book_argument
 * switch over the same states, so a change to one state's rule has to be made in both, or the
 * model is told something the call does not do. Nothing here fetches or keeps state.
 */
#include "tools/openstax/default_book.h"

#include "tools/openstax/book_id.h"
#include "tools/openstax/license.h"
#include "tools/openstax/reader.h"

namespace corvanel::tools::openstax {

namespace {

// The host of a base address: what follows "://" up to the next "/".
std::string_view base_host(std::string_view base) {
  if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  // With no slash left, find gives npos and the whole rest is returned; a port stays part of the
  // result.
  return base.substr(0, base.find('/'));
}

}  // namespace

Json book_property_schema(const DefaultBook& book) {
  std::string description;
  switch (book.state) {
    case DefaultBook::State::built_in:
      // The built_in state names the constant and ignores book.id, which is empty in a value made
      // by built_in().
      description = "Book id from openstax_books; omit for the default (" + std::string(kBuiltInBookId) + ").";
      break;
    case DefaultBook::State::chosen:
      description = "Book id from openstax_books; omit for the default (" + book.id + ").";
      break;
    case DefaultBook::State::none_required:
      description = "Book id from openstax_books. Required in this session: there is no default book.";
      break;
    case DefaultBook::State::none_optional:
      description =
          "Book id from openstax_books. This session has no default book: a textbook is optional here, so pass the "
          "id of one only when it genuinely fits.";
      break;
  }
  return Json{{"type", "string"}, {"description", std::move(description)}};
}

std::expected<std::string, ToolReply> resolve_book_argument(const Json& arguments, const DefaultBook& book) {
  if (arguments.is_object()) {
    auto given = arguments.find("book");
    // A missing, empty or non-string value falls through to the session default instead of being
    // an error; a string of blanks is not empty and goes on to the id check.
    if (given != arguments.end() && given->is_string() && !given->get_ref<const std::string&>().empty()) {
      const auto& text = given->get_ref<const std::string&>();
      // The id is returned as the caller wrote it; the parsed form serves only as a check.
      if (parse_book_id(text)) return text;
      return std::unexpected(error_reply(
          text + " is not a valid book id — book ids look like osbooks-<name> in lowercase (letters, digits, dots, "
                 "hyphens), e.g. " + std::string(kBuiltInBookId) +
          ", or osbooks-<bundle>/<book-slug> for a book inside a bundle repo; openstax_books lists them."));
    }
  }
  switch (book.state) {
    case DefaultBook::State::built_in: return std::string(kBuiltInBookId);
    case DefaultBook::State::chosen: return book.id;
    case DefaultBook::State::none_required:
      return std::unexpected(error_reply("no default book for this session — call openstax_books and pass `book`"));
    case DefaultBook::State::none_optional:
      return std::unexpected(error_reply(
          "this session has no default book — textbooks are optional here; if one would genuinely help, find it "
          "with openstax_books and pass `book`"));
  }
  // Reached only if state holds a value outside the enumerators, since each case above returns.
  return std::string(kBuiltInBookId);
}

std::string openstax_source_line(std::string_view title, const std::optional<citation::SourceLicense>& license,
                                 const std::optional<std::string>& site_base) {
  std::string line = "Source: " + std::string(title);
  if (license) return line + " — OpenStax, " + license_phrase(*license) + ".";
  // Naming the host alone keeps the sentence short whatever path the base address has.
  const std::string_view host = base_host(site_base ? std::string_view(*site_base) : kOpenStaxSiteBase);
  return line + " — OpenStax (its license could not be read; check the book's page on " + std::string(host) +
         " before reuse).";
}

}  // namespace corvanel::tools::openstax
