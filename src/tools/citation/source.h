#pragma once
// The citation record of one work, shared by the tools that find works (scholarly search, the
// OpenStax reader), the research job that lists what its brief cites, and the teaching turn
// that formats those works. It has one JSON form, written and read here:
//
//   Json value = write_source(source);                 // keys in field order; never fails
//   std::expected<Source, SourceReadError> back = read_source(value);
//
// Reading accepts an object (keys exact, unknown keys ignored, missing keys defaulted) or an
// array of the field values in field order (missing trailing values defaulted); a kind may also
// be an object with one kind-name key and a null value. Any value of the wrong shape anywhere
// fails the whole record: no partial record is returned.
#include "base/json.h"
#include "base/json_record.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::tools::citation {

enum class SourceKind : std::uint8_t { article, book, chapter, edited_book, web_page, textbook, classic };
constexpr std::array<std::pair<SourceKind, std::string_view>, 7> json_enum_names(SourceKind) {
  return {{{SourceKind::article, "article"},
           {SourceKind::book, "book"},
           {SourceKind::chapter, "chapter"},
           {SourceKind::edited_book, "editedBook"},
           {SourceKind::web_page, "webPage"},
           {SourceKind::textbook, "textbook"},
           {SourceKind::classic, "classic"}}};
}

// A date of which only the year is certain; month and day are carried as given (no calendar
// check), so a formatter decides what an out-of-range month means.
struct Date {
  std::int64_t year = 0;
  std::optional<std::uint8_t> month;
  std::optional<std::uint8_t> day;

  bool operator==(const Date&) const = default;
  template <class V>
  void fields(V& v) {
    v("year", year, base::Presence::always);
    v("month", month);
    v("day", day);
  }
};

struct SourceLicense {
  std::string name;
  std::string url;  // empty: no address known

  bool operator==(const SourceLicense&) const = default;
  template <class V>
  void fields(V& v) {
    v("name", name, base::Presence::always);
    v("url", url, base::Presence::omit_when_default);
  }
};

// One person; `family` is the only name of a person known by one name.
struct Name {
  std::string family;
  std::optional<std::string> given;
  std::optional<std::string> suffix;

  bool operator==(const Name&) const = default;
  template <class V>
  void fields(V& v) {
    v("family", family, base::Presence::always);
    v("given", given);
    v("suffix", suffix);
  }
};

// Texts are kept exactly as supplied; the formatters trim. An optional text tells an absent
// value from a present empty one, and the writer keeps that difference.
struct Source {
  SourceKind kind = SourceKind::article;
  std::string title;
  std::vector<Name> authors;
  std::vector<Name> editors;
  std::vector<Name> translators;
  std::optional<Date> date;
  std::optional<Date> revised;
  std::optional<Date> accessed;
  std::optional<std::string> original_date;
  std::optional<std::string> container;  // journal, book of a chapter, site of a page
  std::optional<std::string> publisher;
  std::optional<std::string> place;
  std::optional<std::string> edition;
  std::optional<std::string> volume;
  std::optional<std::string> issue;
  std::optional<std::string> pages;
  std::optional<std::string> doi;  // without resolver address
  std::optional<std::string> url;
  std::optional<std::string> isbn;
  std::optional<std::string> section;  // the part of the work that is cited
  std::optional<SourceLicense> license;

  bool operator==(const Source&) const = default;
  template <class V>
  void fields(V& v) {
    using base::Presence;
    v("kind", kind, Presence::always);
    v("title", title, Presence::always);
    v("authors", authors, Presence::omit_when_empty);
    v("editors", editors, Presence::omit_when_empty);
    v("translators", translators, Presence::omit_when_empty);
    v("date", date);
    v("revised", revised);
    v("accessed", accessed);
    v("originalDate", original_date);
    v("container", container);
    v("publisher", publisher);
    v("place", place);
    v("edition", edition);
    v("volume", volume);
    v("issue", issue);
    v("pages", pages);
    v("doi", doi);
    v("url", url);
    v("isbn", isbn);
    v("section", section);
    v("license", license);
  }
};

Json write_source(const Source& source);
Json write_source_list(const std::vector<Source>& sources);
Json write_date(const Date& date);
Json write_source_license(const SourceLicense& license);
Json write_name(const Name& name);
Json write_source_kind(SourceKind kind);

// Why a value did not read: a text for people naming the key or the shape that failed
// ("date.year: missing"). Callers drop such a value; none reaches the learner.
struct SourceReadError {
  std::string message;
};

std::expected<Source, SourceReadError> read_source(const Json& value);
std::expected<Date, SourceReadError> read_date(const Json& value);
std::expected<SourceLicense, SourceReadError> read_source_license(const Json& value);
std::expected<Name, SourceReadError> read_name(const Json& value);
std::expected<SourceKind, SourceReadError> read_source_kind(const Json& value);

// The identity under which a list holds one entry per work: "doi:" and the trimmed DOI in ASCII
// lower case; else "url:", the trimmed address, "#" and the section as stored; else "title:",
// the trimmed, lower-cased title, "#" and the section.
std::string source_key(const Source& source);

// A date written year[-month[-day]] in decimal digits (white space around it trimmed), as
// listings give publication dates ("2016-11-01"); none for any other form or a month or day
// past 255.
std::optional<Date> parse_citation_date(std::string_view text);

}  // namespace corvanel::tools::citation

namespace corvanel::base {
namespace detail {
// Written by the field walk; read by the record's own rules (array form, kind objects).
template <class T, std::expected<T, tools::citation::SourceReadError> (*read_value)(const Json&)>
struct CitationRecordCodec : RecordWalkWriter<T> {
  static bool read(JsonNode node, T& out, JsonReadContext& cx) {
    auto value = read_value(node.to_json());
    if (!value) return cx.fail(std::move(value.error().message));
    out = std::move(*value);
    return true;
  }
};
}  // namespace detail
template <>
struct JsonCodec<tools::citation::Source>
    : detail::CitationRecordCodec<tools::citation::Source, tools::citation::read_source> {};
template <>
struct JsonCodec<tools::citation::Date> : detail::CitationRecordCodec<tools::citation::Date, tools::citation::read_date> {};
template <>
struct JsonCodec<tools::citation::SourceLicense>
    : detail::CitationRecordCodec<tools::citation::SourceLicense, tools::citation::read_source_license> {};
template <>
struct JsonCodec<tools::citation::Name> : detail::CitationRecordCodec<tools::citation::Name, tools::citation::read_name> {};
}  // namespace corvanel::base
