/*
 * Builds a fixed list of sources, turns a source into the CSL-JSON item that the peer engine
 * takes, and reduces the engine's HTML to text that can be compared with ours. An id and source
 * from peer_cases go into csl_item, which calls csl_names and csl_date for the nested parts;
 * peer_plain_text handles the way back. An optional field that is unset leaves no key in the item.
 * The functions share no changing state, so they can be called in any order.
 */
#pragma once
// Works of every citation kind (titles in title case), their CSL-JSON items for citeproc-js
// (tests/peers/citeproc_peer.mjs) and the peer's HTML entry as our plain text: shared by the
// peer test and the citation benchmark.
#include "base/json.h"
#include "base/unicode.h"
#include "tools/citation/source.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::testing {

using tools::citation::Date;
using tools::citation::Name;
using tools::citation::Source;
using tools::citation::SourceKind;

// The suffix stays unset, so csl_names writes only family and given for these people.
inline Name citation_person(const char* family, const char* given) { return Name{family, given, std::nullopt}; }

// The id is a bare pointer, here to string literals, which outlive the vector; csl_item puts it in
// the item as the work's "id".
struct PeerCase {
  const char* id;
  Source source;
};

// Each block fills a fresh Source, so no field carries over from the case before. The ids are all
// different, and a new case needs one of its own to stay distinguishable.
inline std::vector<PeerCase> peer_cases() {
  std::vector<PeerCase> cases;
  {
    Source s;
    s.kind = SourceKind::book;
    s.authors = {citation_person("Brink", "Tomas"), citation_person("Oost", "Jan")};
    s.date = Date{2019, std::nullopt, std::nullopt};
    s.title = "Tides of the North Sea";
    s.edition = "2nd";
    s.place = "Boston";
    s.publisher = "Harbor Press";
    cases.push_back({"book", s});
  }
  {
    Source s;
    s.kind = SourceKind::book;
    s.authors = {citation_person("Wit", "Lena")};
    s.date = Date{2015, std::nullopt, std::nullopt};
    s.title = "The Shape of Coastlines";
    s.publisher = "Harbor Press";
    s.doi = "10.1000/coast.15";
    cases.push_back({"book-doi", s});
  }
  {
    // The article cases set no kind and so rely on Source's default; csl_item gives them
    // "article-journal" only if that default is SourceKind::article.
    Source s;
    s.authors = {citation_person("Wit", "Lena"), citation_person("Brink", "Tomas"), citation_person("Oost", "Jan")};
    s.date = Date{2021, std::nullopt, std::nullopt};
    s.title = "Salt Marsh Growth Rates";
    s.container = "Coastal Studies";
    s.volume = "12";
    s.issue = "3";
    s.pages = "145-167";
    s.doi = "10.1000/cs.2021.3";
    cases.push_back({"article", s});
  }
  {
    Source s;
    s.authors = {citation_person("Quell", "Mara")};
    s.date = Date{2010, std::nullopt, std::nullopt};
    s.title = "Wind over Water";
    s.container = "Journal of Weather";
    s.volume = "4";
    s.pages = "321-328";
    cases.push_back({"article-single", s});
  }
  {
    Source s;
    s.kind = SourceKind::chapter;
    s.authors = {citation_person("Oost", "Jan")};
    s.date = Date{2018, std::nullopt, std::nullopt};
    s.title = "Dune Formation";
    s.editors = {citation_person("Wit", "Lena")};
    s.container = "Coastal Landforms";
    s.pages = "101-120";
    s.publisher = "Harbor Press";
    cases.push_back({"chapter", s});
  }
  {
    Source s;
    s.kind = SourceKind::edited_book;
    s.editors = {citation_person("Brink", "Tomas"), citation_person("Wit", "Lena")};
    s.date = Date{2017, std::nullopt, std::nullopt};
    s.title = "Estuaries";
    s.publisher = "Harbor Press";
    cases.push_back({"edited-book", s});
  }
  {
    Source s;
    s.kind = SourceKind::web_page;
    s.authors = {citation_person("Brink", "Tomas")};
    s.date = Date{2020, 3, 5};
    s.title = "Tide Tables Explained";
    s.container = "Harbor Office";
    s.url = "https://harbor.example/tides";
    cases.push_back({"web-page", s});
  }
  {
    Source s;
    s.kind = SourceKind::textbook;
    s.authors = {citation_person("Wit", "Lena"), citation_person("Oost", "Jan")};
    s.date = Date{2022, std::nullopt, std::nullopt};
    s.title = "Physical Geography";
    s.publisher = "OpenStax";
    s.url = "https://openstax.org/details/books/physical-geography";
    cases.push_back({"textbook", s});
  }
  {
    Source s;
    s.kind = SourceKind::textbook;
    s.authors = {citation_person("Wit", "Lena")};
    s.date = Date{2022, std::nullopt, std::nullopt};
    s.title = "Physical Geography";
    s.section = "Rivers and Deltas";
    s.publisher = "OpenStax";
    cases.push_back({"textbook-section", s});
  }
  {
    Source s;
    s.kind = SourceKind::classic;
    s.authors = {citation_person("Quell", "Mara")};
    s.date = Date{2005, std::nullopt, std::nullopt};
    s.title = "On Winds";
    s.translators = {citation_person("Oost", "Jan")};
    s.publisher = "Harbor Press";
    s.original_date = "1791";
    cases.push_back({"classic", s});
  }
  {
    // Four authors, one more than in "article", which matters to styles that shorten a list past a
    // set length.
    Source s;
    s.authors = {citation_person("Wit", "Lena"), citation_person("Brink", "Tomas"), citation_person("Oost", "Jan"),
                 citation_person("Quell", "Mara")};
    s.date = Date{2023, std::nullopt, std::nullopt};
    s.title = "Sediment in Motion";
    s.container = "Coastal Studies";
    s.volume = "14";
    s.issue = "1";
    s.pages = "1103-1104";
    cases.push_back({"article-four-authors", s});
  }
  {
    Source s;
    s.kind = SourceKind::chapter;
    s.authors = {citation_person("Quell", "Mara")};
    s.date = Date{2016, std::nullopt, std::nullopt};
    s.title = "Storm Surges";
    s.editors = {citation_person("Brink", "Tomas"), citation_person("Oost", "Jan")};
    s.container = "Coastal Hazards";
    s.pages = "45-67";
    s.publisher = "Harbor Press";
    cases.push_back({"chapter-two-editors", s});
  }
  {
    Source s;
    s.kind = SourceKind::edited_book;
    s.editors = {citation_person("Oost", "Jan")};
    s.date = Date{2012, std::nullopt, std::nullopt};
    s.title = "Sea Walls";
    s.publisher = "Harbor Press";
    cases.push_back({"edited-book-one-editor", s});
  }
  {
    // Neither an author nor an issue date: the item carries "accessed" as [[2024,1,9]] and has no
    // "author" or "issued" key.
    Source s;
    s.kind = SourceKind::web_page;
    s.title = "Harbor Opening Hours";
    s.container = "Harbor Office";
    s.accessed = Date{2024, 1, 9};
    s.url = "https://harbor.example/hours";
    cases.push_back({"web-page-undated", s});
  }
  return cases;
}

// Keeps the order of the names, which decides who is listed first. An empty list would give an
// empty array, so csl_item checks for that and leaves the key out.
inline Json csl_names(const std::vector<Name>& names) {
  Json out = Json::array();
  for (const Name& name : names) {
    Json one = {{"family", name.family}};
    if (name.given) one["given"] = *name.given;
    if (name.suffix) one["suffix"] = *name.suffix;
    out.push_back(std::move(one));
  }
  return out;
}

// The value of "date-parts" is a list of dates, each itself a list, hence the extra array:
// Date{2020, 3, 5} gives [[2020,3,5]] and a bare 2019 gives [[2019]].
inline Json csl_date(const Date& date) {
  Json parts = {date.year};
  if (date.month) parts.push_back(*date.month);
  // The parts are read by position, so a day without a month is dropped; written alone it would
  // stand in the month's place.
  if (date.month && date.day) parts.push_back(*date.day);
  return {{"date-parts", Json::array({parts})}};
}

inline Json csl_item(const char* id, const Source& s) {
  // A textbook section is presented as a chapter of its book. For "textbook-section" the type is
  // "chapter", the title "Rivers and Deltas" and the container title "Physical Geography"; without
  // a section the same book is a "book" under its own title.
  const bool sectioned = s.kind == SourceKind::textbook && s.section;
  // Edited books, classics and textbooks without a section fall through to "book"; what sets them
  // apart in the item is their other keys, such as "editor" or "translator".
  const char* type = s.kind == SourceKind::article    ? "article-journal"
                     : s.kind == SourceKind::chapter  ? "chapter"
                     : s.kind == SourceKind::web_page ? "webpage"
                     : sectioned                      ? "chapter"
                                                      : "book";
  Json item = {{"id", id}, {"type", type}, {"title", sectioned ? *s.section : s.title}};
  if (sectioned) item["container-title"] = s.title;
  if (!s.authors.empty()) item["author"] = csl_names(s.authors);
  if (!s.editors.empty()) item["editor"] = csl_names(s.editors);
  if (!s.translators.empty()) item["translator"] = csl_names(s.translators);
  if (s.date) item["issued"] = csl_date(*s.date);
  if (s.accessed) item["accessed"] = csl_date(*s.accessed);
  // The original date is held as text, not as a Date, so it goes out under "raw" instead of
  // through csl_date.
  if (s.original_date) item["original-date"] = {{"raw", *s.original_date}};
  const auto text = [&](const char* key, const std::optional<std::string>& field) {
    if (field) item[key] = *field;
  };
  // This runs after the section branch and writes the same key, so a sectioned textbook keeps its
  // book title there only while its container is unset, as in "textbook-section".
  text("container-title", s.container);
  text("publisher", s.publisher);
  text("publisher-place", s.place);
  text("edition", s.edition);
  text("volume", s.volume);
  text("issue", s.issue);
  text("page", s.pages);
  text("DOI", s.doi);
  text("URL", s.url);
  return item;
}

// The peer's HTML entry as our plain text: <i> as "*", other tags dropped, entities decoded,
// white space collapsed.
inline std::string peer_plain_text(const std::string& html) {
  // A single pass builds the text, so what an entity decodes to is not examined again: "&amp;lt;"
  // becomes "&lt;" and stays that way.
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      const std::size_t end = html.find('>', i);
      const std::string tag = html.substr(i, end - i + 1);
      // The tag is compared whole, so an italic tag with attributes is dropped like any other.
      // Opening and closing tags both give a star, which puts one on each side of the title.
      if (tag == "<i>" || tag == "</i>") out += '*';
      i = end + 1;
    } else if (html[i] == '&') {
      const std::size_t end = html.find(';', i);
      const std::string entity = html.substr(i, end - i + 1);
      static const std::map<std::string, std::string> kEntities = {
          {"&#38;", "&"}, {"&amp;", "&"}, {"&#60;", "<"}, {"&lt;", "<"}, {"&#62;", ">"}, {"&gt;", ">"}, {"&quot;", "\""}};
      const auto found = kEntities.find(entity);
      // An entity that is not in the table is kept as written, so it shows up in a comparison
      // instead of vanishing.
      out += found != kEntities.end() ? found->second : entity;
      i = end + 1;
    } else {
      // Copying byte by byte keeps UTF-8 characters whole, since the bytes of '<' and '&' do not
      // occur inside a multi-byte character.
      out += html[i++];
    }
  }
  // Collapsing comes last because dropping a tag can bring the spaces on either side of it
  // together.
  std::string collapsed;
  for (std::string_view word : base::split_white_space(out)) collapsed += (collapsed.empty() ? "" : " ") + std::string(word);
  return collapsed;
}

}  // namespace corvanel::testing
