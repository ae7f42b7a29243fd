/*
 * Checks the JSON form of a Source: what read_source accepts, what it refuses and what
 * write_source prints. Most tests send a text through both and compare the compact output, so the
 * order of keys and the omission of empty parts count as well. Records may be objects or arrays
 * whose elements follow the declared field order, and one bad value refuses the whole record. The
 * last tests cover the key that identifies a source, the general JSON codec and the parsing of
 * date texts.
 */
#include "tools/citation/source.h"

#include <gtest/gtest.h>

namespace corvanel::tools::citation {
namespace {

std::expected<Source, SourceReadError> read(std::string_view text) { return read_source(Json::parse(text)); }

// The EXPECT lets the function go on after a failed read, so the return value is guarded: an empty
// string then fails the caller's comparison too, and no empty result is dereferenced.
std::string round_trip(std::string_view text) {
  auto source = read(text);
  EXPECT_TRUE(source.has_value()) << text << ": " << source.error().message;
  return source ? write_source(*source).dump() : "";
}

// Kind and title are written even when they hold their defaults, while absent optional fields and
// empty lists are left out. An empty list of sources is still written as an array.
TEST(SourceRecord, EmptyObjectAndEmptyArrayReadAsABareArticle) {
  for (const char* text : {"{}", "[]"}) {
    auto source = read(text);
    ASSERT_TRUE(source.has_value()) << text;
    EXPECT_EQ(*source, Source{});
    EXPECT_EQ(write_source(*source).dump(), R"({"kind":"article","title":""})");
  }
  EXPECT_EQ(write_source_list({}).dump(), "[]");
}

TEST(SourceRecord, WritesEveryFieldInDeclaredOrderWhateverTheInputOrder) {
  // The input mixes what the reader tolerates: keys out of order, a date as an array ([2023]), a
  // name as an array (["Tr"]), month 13, day 40 and a negative year. Unknown keys are skipped, and
  // "Title" is one of them because keys are matched by exact case, so the title stays "T".
  const char* full = R"({"license":{"url":"https://l","name":"CC BY"},"section":"2.1","isbn":"i","url":"https://u",
    "doi":"","pages":"4-5","issue":"3","volume":"12","edition":"2nd","place":"Boston","publisher":"P",
    "container":"J","originalDate":"1850","accessed":{"year":2024,"month":3},"revised":[2023],
    "date":{"day":40,"month":13,"year":-44},"translators":[["Tr"]],"editors":[{"given":"Ed"}],
    "authors":[{"family":"Doe","given":"Jane","suffix":"Jr."}],"title":"T","kind":"textbook","unknown":1,"Title":"x"})";
  // The empty DOI is written as "", since present but empty differs from absent. The editor read
  // without a family name gets an empty one, as that part of a name is written in any case.
  EXPECT_EQ(round_trip(full),
            R"({"kind":"textbook","title":"T","authors":[{"family":"Doe","given":"Jane","suffix":"Jr."}],)"
            R"("editors":[{"family":"","given":"Ed"}],"translators":[{"family":"Tr"}],)"
            R"("date":{"year":-44,"month":13,"day":40},"revised":{"year":2023},"accessed":{"year":2024,"month":3},)"
            R"("originalDate":"1850","container":"J","publisher":"P","place":"Boston","edition":"2nd","volume":"12",)"
            R"("issue":"3","pages":"4-5","doi":"","url":"https://u","isbn":"i","section":"2.1",)"
            R"("license":{"name":"CC BY","url":"https://l"}})");
  // Comparing the records as values, and not just their text, shows that writing loses nothing the
  // reader had stored.
  auto source = read(full);
  ASSERT_TRUE(source.has_value());
  auto again = read_source(write_source(*source));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *source) << "reading a written record gives it back";
}

TEST(SourceRecord, AcceptedShapes) {
  // Array positions stand for fields, so null holds a place: [2020, null, 5] is a year and a day
  // without a month. Null means absent for optional fields. An empty licence address is dropped,
  // whereas empty pages are kept. The last row holds the largest values that fit, a signed 64-bit
  // year and an 8-bit month; no calendar check is made.
  const struct {
    const char* input;
    const char* written;
  } cases[] = {
      {R"(["book", "Cells"])", R"({"kind":"book","title":"Cells"})"},
      {R"({"kind": {"book": null}})", R"({"kind":"book","title":""})"},
      {R"({"authors": [], "date": null, "doi": null, "license": null})", R"({"kind":"article","title":""})"},
      {R"({"authors": [[]]})", R"({"kind":"article","title":"","authors":[{"family":""}]})"},
      {R"({"license": {"name": "CC BY"}})", R"({"kind":"article","title":"","license":{"name":"CC BY"}})"},
      {R"({"license": ["CC BY", ""]})", R"({"kind":"article","title":"","license":{"name":"CC BY"}})"},
      {R"({"pages": ""})", R"({"kind":"article","title":"","pages":""})"},
      {R"({"date": [2020, null, 5]})", R"({"kind":"article","title":"","date":{"year":2020,"day":5}})"},
      {R"({"date": {"year": 9223372036854775807, "month": 255, "day": 0}})",
       R"({"kind":"article","title":"","date":{"year":9223372036854775807,"month":255,"day":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.written) << c.input;
}

TEST(SourceRecord, RefusedShapesFailTheWholeRecord) {
  // Several rows sit one step from an accepted one: month 256 and the year one past the signed
  // 64-bit limit do not fit, 2020.0 and 2e3 are whole numbers but not written as integers, and a
  // licence address may be missing but not null. A list may be empty but not null, a date needs
  // its year, and numbers are not turned into text.
  for (const char* input : {
           "null", "true", "3", R"("Cells")",
           R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22])",
           R"({"kind": "Book"})", R"({"kind": null})", R"({"kind": {}})", R"({"kind": {"book": true}})",
           R"({"kind": {"book": null, "article": null}})", R"({"kind": {"Book": null}})",
           R"({"title": null})", R"({"title": 3})",
           R"({"authors": null})", R"({"authors": ["Jane Doe"]})", R"({"authors": {}})",
           R"({"authors": [{"family": null}]})", R"({"authors": [{"given": 3}]})",
           R"({"date": "2020"})", R"({"date": {}})", R"({"date": []})", R"({"date": {"year": 2020.0}})",
           R"({"date": {"year": 2e3}})", R"({"date": {"year": 9223372036854775808}})",
           R"({"date": {"year": 2020, "month": 256}})", R"({"date": {"year": 2020, "month": -1}})",
           R"({"date": {"year": 2020, "month": 300}})", R"({"date": {"year": 2020, "day": 1.5}})",
           R"({"date": [2020, 1, 2, 3]})",
           R"({"license": {}})", R"({"license": {"name": "x", "url": null}})", R"({"license": "CC BY"})",
           R"({"volume": 12})", R"({"pages": 45})", R"({"doi": {}})",
       }) {
    EXPECT_FALSE(read(input).has_value()) << input;
  }
}

TEST(SourceRecord, ErrorsNameTheFailingKey) {
  // A nested field is named by its path with a full stop between the parts, so the message leads
  // straight to the value inside the record.
  EXPECT_EQ(read(R"({"date": {"month": 2}})").error().message, "date.year: missing");
  EXPECT_EQ(read(R"({"volume": 12})").error().message, "volume: expected a string, found an integer");
}

TEST(SourceRecord, KeyPrefersDoiThenAddressThenTitle) {
  Source source;
  // The title is trimmed and lowered, the Ü included, so spelling variants of one title share a
  // key. The section after "#" keeps two sections of one book apart.
  source.title = "  Über Alles ";
  source.section = "2.1";
  EXPECT_EQ(source_key(source), "title:über alles#2.1");
  source.doi = "  ";
  source.url = " ";
  EXPECT_EQ(source_key(source), "title:über alles#2.1") << "blank DOI and address count as absent";
  source.url = " https://example.org/a ";
  // The address now outranks the title. With no section the "#" remains with nothing behind it.
  source.section.reset();
  EXPECT_EQ(source_key(source), "url:https://example.org/a#");
  // The DOI wins although the address is still set. It is lowered, so "10.1000/ABC" and
  // "10.1000/abc" give one key, and no "#" part follows.
  source.doi = " 10.1000/ABC ";
  EXPECT_EQ(source_key(source), "doi:10.1000/abc");
}

TEST(SourceRecord, StoredThroughTheFieldWalkCodec) {
  // The general codec has to agree with read_source and write_source: it takes the same array form
  // and uses the JSON name "webPage" for web_page.
  auto source = base::read_json<Source>(R"(["webPage", "Home"])");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->kind, SourceKind::web_page);
  EXPECT_EQ(base::encode_json_compact(*source), R"({"kind":"webPage","title":"Home"})");
}

TEST(CitationDate, ReadsYearMonthDayOrNothing) {
  using D = std::optional<Date>;
  // A text is read whole or not at all: "2016-" does not fall back to its year. Month 13 passes,
  // but 256 does not fit the field, and a year of twenty digits overflows. A leading minus is
  // refused here, though a JSON record may hold a negative year.
  const std::vector<std::pair<std::string, D>> cases = {
      {"2016", Date{2016, std::nullopt, std::nullopt}},
      {" 2016-11 ", Date{2016, 11, std::nullopt}},
      {"2016-11-01", Date{2016, 11, 1}},
      {"2016-13-40", Date{2016, 13, 40}},  // read as written: the styles print what the index gave
      {"", std::nullopt},
      {"2016-", std::nullopt},
      {"2016-11-01-05", std::nullopt},
      {"2016/11/01", std::nullopt},
      {"x", std::nullopt},
      {"-2016", std::nullopt},
      {"2016-256", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, date] : cases) EXPECT_EQ(parse_citation_date(text), date) << text;
}

}  // namespace
}  // namespace corvanel::tools::citation
