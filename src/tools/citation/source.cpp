/*
 * Turns citation records into JSON and back, and derives a comparison key and a date from loose
 * text. Writing goes through base::to_json_value, apart from the bare kind, which is looked up in
 * the same name table that reading searches. Reading runs top down: read_source opens the value as
 * a FieldSource, which hides whether it is an object or an array, then hands the fields it finds
 * to the small readers. The first error ends the record and travels up as a std::expected, gaining
 * the enclosing key where it leaves a list or a nested record.
 */
#include "tools/citation/source.h"

#include "base/unicode.h"

#include <limits>

namespace corvanel::tools::citation {
namespace {

using Error = std::unexpected<SourceReadError>;

// Returns a std::unexpected instead of a finished result, so readers with different success types
// can all return it directly.
Error fail(std::string message) { return Error(SourceReadError{std::move(message)}); }

std::string_view json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    // Floating-point values end here, so 3.0 is reported as "a number" while 3 is "an integer".
    default: return "a number";
  }
}

// For key "year" and a JSON string this gives "year: expected an integer, found a string". The key
// comes first so that callers can put an outer key in front of it.
std::string expected_text(std::string_view key, std::string_view what, const Json& found) {
  return std::string(key) + ": expected " + std::string(what) + ", found " + std::string(json_kind_name(found));
}

// One record's fields, found by key (object form) or by position (array form).
class FieldSource {
 public:
  // An array may be shorter than field_count but not longer; an object may have any number of
  // keys, since unknown ones are not looked up. The result borrows the JSON value without copying
  // it, so the value must outlive both the FieldSource and the pointers find returns.
  static std::expected<FieldSource, SourceReadError> open(const Json& value, std::string_view record,
                                                      std::size_t field_count) {
    if (value.is_object()) return FieldSource(&value, false);
    if (value.is_array()) {
      if (value.size() > field_count) {
        return fail(std::string(record) + ": an array of " + std::to_string(value.size()) + " values, at most " +
                     std::to_string(field_count) + " allowed");
      }
      return FieldSource(&value, true);
    }
    return fail(std::string(record) + ": expected an object or an array, found " + std::string(json_kind_name(value)));
  }

  // The value of the field at `position` named `key`; null pointer when it is missing.
  const Json* find(std::size_t position, std::string_view key) const {
    // The bounds check has to come first, because indexing a const array past its end is
    // undefined. With [2016, 11] as a date, position 2 yields a null pointer and the day stays
    // unset. A JSON null inside the array yields a pointer to that null instead, and the caller
    // decides whether it is accepted.
    if (array_) return position < value_->size() ? &(*value_)[position] : nullptr;
    const auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }

 private:
  FieldSource(const Json* value, bool array) : value_(value), array_(array) {}
  const Json* value_;
  bool array_;
};

std::expected<std::string, SourceReadError> read_text(const Json& value, std::string_view key) {
  if (!value.is_string()) return fail(expected_text(key, "a string", value));
  return value.get<std::string>();
}

// Missing and JSON null both become nullopt, while "" becomes a present empty string. The two must
// stay apart because the record distinguishes them.
std::expected<std::optional<std::string>, SourceReadError> read_optional_text(const Json* value, std::string_view key) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto text = read_text(*value, key);
  if (!text) return Error(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<std::uint8_t>, SourceReadError> read_small_count(const Json* value, std::string_view key) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The range is tested on the full 64-bit value before narrowing; casting first would turn 256
  // into 0.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 255) {
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(value->get<std::uint64_t>()));
  }
  // Integers held as signed, such as negatives or values built from a C++ int, are handled here. A
  // negative falls through to the error below.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    const std::int64_t n = value->get<std::int64_t>();
    if (n >= 0 && n <= 255) return std::optional<std::uint8_t>(static_cast<std::uint8_t>(n));
  }
  // 300 reads "expected an integer from 0 to 255, found an integer out of range", while 1.5 ends
  // in "found a number" without the suffix.
  return fail(expected_text(key, "an integer from 0 to 255", *value) +
               (value->is_number_integer() ? " out of range" : ""));
}

template <class T>
std::expected<std::optional<T>, SourceReadError> read_optional_record(const Json* value, std::string_view key,
                                                                   std::expected<T, SourceReadError> (*read)(const Json&)) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto record = read(*value);
  // Prefixes the outer key, so a license without a name fails as "license.name: missing".
  if (!record) return fail(std::string(key) + "." + record.error().message);
  return std::optional<T>(std::move(*record));
}

std::expected<std::vector<Name>, SourceReadError> read_names(const Json* value, std::string_view key) {
  std::vector<Name> names;
  // Only a missing list counts as empty. A JSON null reaches the array check and fails, unlike the
  // optional texts and records.
  if (value == nullptr) return names;
  if (!value->is_array()) return fail(expected_text(key, "an array", *value));
  names.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto name = read_name((*value)[i]);
    // The index is zero-based: a numeric family name in the second author gives
    // "authors[1].family: expected a string, found an integer". One bad name rejects the whole
    // list.
    if (!name) return fail(std::string(key) + "[" + std::to_string(i) + "]." + name.error().message);
    names.push_back(std::move(*name));
  }
  return names;
}

// The match is exact and case-sensitive: "editedBook" is found, "editedbook" is not.
std::optional<SourceKind> kind_named(std::string_view text) {
  for (const auto& [kind, name] : json_enum_names(SourceKind{})) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

// Assigns the value read by `expression` to `target`, or returns its error.
#define CORVANEL_READ_INTO(target, expression)           \
  do {                                                   \
    auto read_value_ = (expression);                     \
    if (!read_value_) return Error(std::move(read_value_.error())); \
    target = std::move(*read_value_);                    \
  } while (false)

}  // namespace

Json write_source(const Source& source) { return base::to_json_value(source); }

Json write_source_list(const std::vector<Source>& sources) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json list = Json::array();
  for (const Source& source : sources) list.push_back(write_source(source));
  return list;
}

Json write_date(const Date& date) { return base::to_json_value(date); }
Json write_source_license(const SourceLicense& license) { return base::to_json_value(license); }
Json write_name(const Name& name) { return base::to_json_value(name); }

Json write_source_kind(SourceKind kind) {
  for (const auto& [value, name] : json_enum_names(SourceKind{})) {
    if (value == kind) return Json(std::string(name));
  }
  // Reached only by a value outside the name table, for example an enumerator added without a
  // table entry; it is then written as an article.
  return Json("article");
}

std::expected<SourceKind, SourceReadError> read_source_kind(const Json& value) {
  if (value.is_string()) {
    if (auto kind = kind_named(value.get_ref<const std::string&>())) return *kind;
    return fail("kind: unknown kind " + value.dump());
  }
  // The size test must precede begin(), which has no element to give in an empty object. {"book":
  // null} reads as book, whereas {"book": 1} or two keys fall through to the shape error.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    if (auto kind = kind_named(value.begin().key())) return *kind;
    return fail("kind: unknown kind " + Json(value.begin().key()).dump());
  }
  return fail(expected_text("kind", "a kind name, or an object with one kind name and null", value));
}

std::expected<Date, SourceReadError> read_date(const Json& value) {
  auto fields = FieldSource::open(value, "date", 3);
  if (!fields) return Error(std::move(fields.error()));
  Date date;
  const Json* year = fields->find(0, "year");
  if (year == nullptr) return fail("year: missing");
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading a large one as signed would lose its value.
  if (year->is_number_unsigned()) {
    // Compared while still unsigned: 9223372036854775808 is one past the signed maximum and would
    // turn negative if cast first.
    if (year->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("year: out of range");
    }
    date.year = static_cast<std::int64_t>(year->get<std::uint64_t>());
  } else if (year->is_number_integer()) {
    date.year = year->get<std::int64_t>();
  } else {
    return fail(expected_text("year", "an integer", *year));
  }
  // The macro returns from read_date on error, so the date built so far is dropped.
  CORVANEL_READ_INTO(date.month, read_small_count(fields->find(1, "month"), "month"));
  CORVANEL_READ_INTO(date.day, read_small_count(fields->find(2, "day"), "day"));
  return date;
}

std::expected<SourceLicense, SourceReadError> read_source_license(const Json& value) {
  auto fields = FieldSource::open(value, "license", 2);
  if (!fields) return Error(std::move(fields.error()));
  SourceLicense license;
  const Json* name = fields->find(0, "name");
  if (name == nullptr) return fail("name: missing");
  CORVANEL_READ_INTO(license.name, read_text(*name, "name"));
  // The macro expands to a single do/while statement, which lets it stand under an if without
  // braces. A missing url leaves the empty default, but a null one fails, because read_text takes
  // strings only.
  if (const Json* url = fields->find(1, "url")) CORVANEL_READ_INTO(license.url, read_text(*url, "url"));
  return license;
}

std::expected<Name, SourceReadError> read_name(const Json& value) {
  auto fields = FieldSource::open(value, "name", 3);
  if (!fields) return Error(std::move(fields.error()));
  Name name;
  // A missing family leaves an empty string and is no error, so {} reads as a name with nothing in
  // it.
  if (const Json* family = fields->find(0, "family")) CORVANEL_READ_INTO(name.family, read_text(*family, "family"));
  CORVANEL_READ_INTO(name.given, read_optional_text(fields->find(1, "given"), "given"));
  CORVANEL_READ_INTO(name.suffix, read_optional_text(fields->find(2, "suffix"), "suffix"));
  return name;
}

std::expected<Source, SourceReadError> read_source(const Json& value) {
  // 21 is the number of positions used below, 0 to 20. They follow the order of Source::fields; a
  // new field needs its position and this count changed together, or the array form shifts or is
  // refused.
  auto fields = FieldSource::open(value, "source", 21);
  if (!fields) return Error(std::move(fields.error()));
  Source source;
  // Missing kind and title keep the defaults, article and an empty title. A null is passed on to
  // the reader and fails.
  if (const Json* kind = fields->find(0, "kind")) CORVANEL_READ_INTO(source.kind, read_source_kind(*kind));
  if (const Json* title = fields->find(1, "title")) CORVANEL_READ_INTO(source.title, read_text(*title, "title"));
  CORVANEL_READ_INTO(source.authors, read_names(fields->find(2, "authors"), "authors"));
  CORVANEL_READ_INTO(source.editors, read_names(fields->find(3, "editors"), "editors"));
  CORVANEL_READ_INTO(source.translators, read_names(fields->find(4, "translators"), "translators"));
  CORVANEL_READ_INTO(source.date, read_optional_record<Date>(fields->find(5, "date"), "date", read_date));
  CORVANEL_READ_INTO(source.revised, read_optional_record<Date>(fields->find(6, "revised"), "revised", read_date));
  CORVANEL_READ_INTO(source.accessed, read_optional_record<Date>(fields->find(7, "accessed"), "accessed", read_date));
  struct OptionalText {
    std::size_t position;
    std::string_view key;
    std::optional<std::string> Source::*member;
  };
  // Pairs each position and key with a pointer to the member it fills, so one loop can read all
  // twelve optional texts.
  static constexpr OptionalText kTexts[] = {
      {8, "originalDate", &Source::original_date}, {9, "container", &Source::container},
      {10, "publisher", &Source::publisher},       {11, "place", &Source::place},
      {12, "edition", &Source::edition},           {13, "volume", &Source::volume},
      {14, "issue", &Source::issue},               {15, "pages", &Source::pages},
      {16, "doi", &Source::doi},                   {17, "url", &Source::url},
      {18, "isbn", &Source::isbn},                 {19, "section", &Source::section},
  };
  for (const OptionalText& text : kTexts) {
    CORVANEL_READ_INTO(source.*text.member, read_optional_text(fields->find(text.position, text.key), text.key));
  }
  CORVANEL_READ_INTO(source.license,
                     read_optional_record<SourceLicense>(fields->find(20, "license"), "license", read_source_license));
  return source;
}

#undef CORVANEL_READ_INTO

// Tries the DOI, then the address, then the title. A value made of white space alone counts as
// absent and lets the next one decide.
std::string source_key(const Source& source) {
  const auto present = [](const std::optional<std::string>& text) {
    return text && !base::trim(*text).empty();
  };
  const std::string section = source.section.value_or("");
  if (present(source.doi)) {
    std::string doi(base::trim(*source.doi));
    for (char& c : doi) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The section is left out here, so two cited sections of one work with a DOI share a key,
    // while under an address or title they stay separate.
    return "doi:" + doi;
  }
  if (present(source.url)) return "url:" + std::string(base::trim(*source.url)) + "#" + section;
  // A title "On Nature" without a section gives "title:on nature#"; the "#" is written even when
  // nothing follows it.
  return "title:" + base::to_lower(base::trim(source.title)) + "#" + section;
}

namespace {

// A run of ASCII digits at the front of `text`, consumed; none when there is none or it passes
// `max`.
std::optional<std::uint64_t> take_date_number(std::string_view& text, std::uint64_t max) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[n] - '0');
    // Tests whether value * 10 + digit would pass max without computing it, so nothing can
    // overflow. With max 255 and value 25, digit 5 gives a bound of 25 and passes, digit 6 gives
    // 24 and stops.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++n;
  }
  if (n == 0) return std::nullopt;
  // The caller's view moves forward only on success; on failure it is left as it was.
  text.remove_prefix(n);
  return value;
}

}  // namespace

std::optional<Date> parse_citation_date(std::string_view text) {
  text = base::trim(text);
  auto year = take_date_number(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!year) return std::nullopt;
  Date date{static_cast<std::int64_t>(*year), std::nullopt, std::nullopt};
  // "2016-11-01" sets year 2016, then month 11, then day 1; leading zeros are harmless. Month must
  // come first in this list, since the first number after the year goes to the first part.
  for (auto* part : {&date.month, &date.day}) {
    // The text may end before either part, so "2016" and "2016-11" are complete dates. "2016-" is
    // not, because a dash must be followed by a digit.
    if (text.empty()) return date;
    if (text.front() != '-') return std::nullopt;
    text.remove_prefix(1);
    auto value = take_date_number(text, 255);
    if (!value) return std::nullopt;
    *part = static_cast<std::uint8_t>(*value);
  }
  // Refuses anything left after the day, such as a time in "2016-11-01T00:00".
  if (!text.empty()) return std::nullopt;
  return date;
}

}  // namespace corvanel::tools::citation
