#pragma once
// What an omitted `book` argument of `openstax_toc` and `openstax_read` means in a session, the
// `book` property of their schemas that tells the model so, and the source line both print.
//
//   DefaultBook book = DefaultBook::chosen("osbooks-chemistry-2e");
//   auto id = resolve_book_argument(arguments, book);   // the book id, or the error reply
#include "base/json.h"
#include "tools/citation/source.h"
#include "tools/registry.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::openstax {

// The program's own default book.
inline constexpr std::string_view kBuiltInBookId = "osbooks-microbiology";

struct DefaultBook {
  enum class State : std::uint8_t { built_in, chosen, none_required, none_optional };
  State state = State::built_in;
  std::string id;  // chosen: the session's book, used unchecked

  static DefaultBook built_in() { return {}; }
  static DefaultBook chosen(std::string id) { return {State::chosen, std::move(id)}; }
  static DefaultBook none_required() { return {State::none_required, {}}; }
  static DefaultBook none_optional() { return {State::none_optional, {}}; }
  bool operator==(const DefaultBook&) const = default;
};

// {"type": "string", "description": ...}, the description telling the session's rule.
Json book_property_schema(const DefaultBook& book);

// "book" counts only as a non-empty JSON string (untrimmed) and must then pass parse_book_id;
// omitted, the session's default (chosen ids unchecked) or the error reply of a session without
// one.
std::expected<std::string, ToolReply> resolve_book_argument(const Json& arguments, const DefaultBook& book);

// "Source: TITLE — OpenStax, licensed ..." or, without a licence, a line pointing to the
// book's page on the site `site_base` names (the OpenStax site when none).
std::string openstax_source_line(std::string_view title, const std::optional<citation::SourceLicense>& license,
                                 const std::optional<std::string>& site_base);

}  // namespace corvanel::tools::openstax
