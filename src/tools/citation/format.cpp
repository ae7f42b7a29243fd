/*
 * Formats a source as an APA, MLA or Chicago reference, with "*" marks for emphasis.
 * format_citation picks one of three formatters, each of which puts together a lead of authors or
 * editors, a title, the publication details and a link; it then evens out the white space of the
 * result. The formatters share small helpers that treat blank fields as absent and keep full stops
 * from doubling. Page ranges go through one parser, and text it cannot read is printed as it
 * stands.
 */
#include "tools/citation/format.h"

#include "base/unicode.h"
#include "tools/scholar/ids.h"
#include "tools/citation/names.h"

#include <algorithm>
#include <vector>

namespace corvanel::tools::citation {
namespace {

std::string trimmed(std::string_view text) { return std::string(base::trim(text)); }
std::string trimmed_field(const std::optional<std::string>& text) { return text ? trimmed(*text) : std::string(); }
// An absent field, an empty one and one of only white space all count as missing; the formatters
// ask this before they add a label or a separator.
bool blank(const std::optional<std::string>& text) { return trimmed_field(text).empty(); }

// The empty text for a blank one: no empty emphasis.
std::string italic(std::string_view text) {
  const std::string inner = trimmed(text);
  return inner.empty() ? std::string() : "*" + inner + "*";
}

// Ends the text with a full stop unless it already ends a sentence, looking past closing quotes
// and emphasis marks.
std::string close_sentence(std::string_view text) {
  // "*Cells*" becomes "*Cells*.", while "*Why?*" is returned as it is, because the scan steps over
  // the "*" and finds the "?". Only the view used for the scan is shortened; the marks stay in the
  // result. An empty text gives a lone full stop, so optional parts must be tested before they
  // come here.
  std::string out(base::trim_end(text));
  std::string_view rest = out;
  while (true) {
    if (!rest.empty() && (rest.back() == '"' || rest.back() == '*')) {
      rest.remove_suffix(1);
    } else if (rest.ends_with("\u201D")) {
      // The curly closing quote takes three bytes in UTF-8.
      rest.remove_suffix(3);
    } else {
      break;
    }
  }
  rest = base::trim_end(rest);
  if (!rest.empty() && (rest.back() == '.' || rest.back() == '!' || rest.back() == '?')) return out;
  return out + ".";
}

std::string quoted_title(std::string_view text, char punctuation) {
  const std::string title = trimmed(text);
  // The mark goes inside the closing quote, and a title that brings its own ending keeps it:
  // “Cells.” but “Why?”.
  if (title.ends_with('!') || title.ends_with('?') || (punctuation == '.' && title.ends_with('.'))) {
    return "\u201C" + title + "\u201D";
  }
  return "\u201C" + title + punctuation + "\u201D";
}

std::optional<std::string> source_link(const Source& source) {
  // A DOI wins over an address. mla_location relies on that order: a doi that is not blank tells
  // it where the link came from.
  if (!blank(source.doi)) return scholar::doi_link(trimmed_field(source.doi));
  if (!blank(source.url)) return trimmed_field(source.url);
  return std::nullopt;
}

// --- page ranges ---

enum class PageRangeStyle { full, shortened, chicago };

// Holds digits only, kept as text so that the printing code can compare and cut them digit by
// digit.
struct PageRange {
  std::string start;
  std::string end;
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<PageRange> parse_page_range(std::string_view text) {
  std::size_t at = std::string_view::npos;
  std::size_t width = 0;
  // Finds the earliest dash of the three kinds. npos is the largest size_t, so the first hit beats
  // the starting value and a dash that is not found never does. The width goes along because the
  // hyphen is one byte and the other two are three each.
  for (std::string_view dash : {std::string_view("-"), std::string_view("\u2013"), std::string_view("\u2014")}) {
    const std::size_t found = text.find(dash);
    if (found < at) {
      at = found;
      width = dash.size();
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  PageRange range{trimmed(text.substr(0, at)), trimmed(text.substr(at + width))};
  // Both sides must be plain digits, so "iv-x" and "12-15, 20" give none, as does an empty side.
  if (!all_digits(range.start) || !all_digits(range.end) || range.start[0] == '0') return std::nullopt;
  // A shorter end is read as an abbreviation and borrows the leading digits of the start: in
  // "123-45" the "1" is put before "45", giving 123 to 145. This has to come before the size check
  // and the comparison, which need the full number.
  if (range.end.size() < range.start.size()) {
    range.end = range.start.substr(0, range.start.size() - range.end.size()) + range.end;
  }
  // std::stoull throws when a number is out of range, so longer digit runs must be turned away
  // before the conversion.
  if (range.start.size() > 19 || range.end.size() > 19) return std::nullopt;  // beyond 64 bits
  const std::uint64_t start = std::stoull(range.start);
  const std::uint64_t end = std::stoull(range.end);
  // Falling and equal ranges give none, so a range that is returned has its start below its end.
  // The digit comparisons further down count on finding a digit that differs.
  if (start >= end) return std::nullopt;
  return range;
}

std::string shortened_end(const PageRange& range) {
  std::size_t shared = 0;
  while (shared < range.end.size() && range.start[shared] == range.end[shared]) ++shared;
  // Keeps at least two digits: 1234 and 1238 share three, yet "38" is returned; 199 and 203 share
  // none, and "203" stays whole. Both numbers must have the same length of two digits or more, or
  // the subtraction would wrap. format_page_range calls this only for equal lengths from 100 up.
  return range.end.substr(std::min(shared, range.end.size() - 2));
}

std::string format_page_range(std::string_view text, PageRangeStyle style) {
  const auto range = parse_page_range(text);
  // Lists such as "12, 15" and roman numerals are printed as entered.
  if (!range) return std::string(text);
  const std::string dash = "\u2013";
  // Shortening needs numbers of equal length from 100 up, so 98–105 and 45–47 are printed in full
  // in every style.
  const bool same = range->start.size() == range->end.size() && std::stoull(range->start) >= 100;
  if (style == PageRangeStyle::full || !same) return range->start + dash + range->end;
  if (style == PageRangeStyle::shortened) return range->start + dash + shortened_end(*range);
  // Chicago decides by the last two digits of the start. 100 to 104 has remainder 0 and stays
  // whole; 321 to 328 has 21 and gives 321–28; 107 to 108 has 7 and gives 107–8, the changed part
  // alone.
  const std::uint64_t remainder = std::stoull(range->start) % 100;
  if (remainder == 0) return range->start + dash + range->end;
  if (remainder >= 10) return range->start + dash + shortened_end(*range);
  std::size_t differs = 0;
  while (differs < range->end.size() && range->start[differs] == range->end[differs]) ++differs;
  std::string tail = range->end.substr(differs);
  tail.erase(0, std::min(tail.find_first_not_of('0'), tail.size()));
  return range->start + dash + (tail.empty() ? range->end : tail);
}

// --- name lists ---

template <class Form>
std::vector<std::string> display_names(const std::vector<Name>& names, Form form) {
  // Keeps the order and length of the list, so callers can count the texts instead of the names.
  std::vector<std::string> out;
  for (const Name& name : names) out.push_back(form(name));
  return out;
}

std::string joined_with(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

std::string trimmed_family(const Name& name) { return trimmed(name.family); }

// An author without given names is an organisation: its name is not repeated as the publisher.
bool names_an_organisation_author(const Source& source, const std::string& text) {
  return std::any_of(source.authors.begin(), source.authors.end(), [&](const Name& author) {
    // The comparison is exact and trims only the author's name; the callers pass text that is
    // already trimmed.
    return blank(author.given) && trimmed_family(author) == text;
  });
}

// "p. 12" for one page, "pp. 12–15" or "pp. 12, 15" for several.
std::string pages_with_label(const std::string& pages, PageRangeStyle style) {
  // The label is chosen from the raw text, not from the parsed range, so "iv–x" gets "pp."
  // although format_page_range leaves it untouched.
  const bool several = pages.find_first_of(",-") != std::string::npos || pages.find("\u2013") != std::string::npos ||
                       pages.find("\u2014") != std::string::npos;
  return (several ? "pp. " : "p. ") + format_page_range(pages, style);
}

// Editors take the authors' place for the kinds that are known by their editors.
bool editors_may_lead(const Source& source) {
  // format_chicago spells out the same test for itself, so the two must change together.
  return source.authors.empty() && !source.editors.empty() &&
         (source.kind == SourceKind::book || source.kind == SourceKind::edited_book ||
          source.kind == SourceKind::classic);
}

// --- APA 7-like: Doe, J., & Roe, R. (2020). Title. *Container*, *12*(3), 45–67. link ---

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

// Guards the lookups by month - 1 in both month tables. With no month, or one such as 0 or 13, the
// callers print the year alone.
bool names_a_month(const Date& date) { return date.month && *date.month >= 1 && *date.month <= 12; }

std::string apa_author_list(const std::vector<Name>& names) {
  const std::vector<std::string> texts = display_names(names, name_family_initials);
  if (texts.size() <= 1) return texts.empty() ? "" : texts[0];
  if (texts.size() == 2) return texts[0] + ", & " + texts[1];
  if (texts.size() <= 20) {
    return joined_with(std::vector<std::string>(texts.begin(), texts.end() - 1), ", ") + ", & " + texts.back();
  }
  // From 21 names on, the first 19 and the last are shown: a list of 25 leaves out numbers 20 to
  // 24.
  return joined_with(std::vector<std::string>(texts.begin(), texts.begin() + 19), ", ") + ", . . . " + texts.back();
}

std::string apa_date_part(const Source& source) {
  // The revision date stands in only when there is no date, and does so for every kind of source.
  const std::optional<Date>& date = source.date ? source.date : source.revised;
  if (!date) return "(n.d.)";
  const std::string year = std::to_string(date->year);
  // Month and day are for web pages only: a page of 4 May 2020 gives "(2020, May 4)", another kind
  // of source "(2020)".
  if (source.kind == SourceKind::web_page && names_a_month(*date)) {
    const std::string month(kMonths[*date->month - 1]);
    return "(" + year + ", " + month + (date->day ? " " + std::to_string(*date->day) : std::string()) + ")";
  }
  return "(" + year + ")";
}

std::string apa_editor_names(const std::vector<Name>& names) {
  return join_name_list(display_names(names, name_initials_first), "&");
}

std::string apa_title_element(const Source& source, bool editors_lead) {
  const std::string title = trimmed(source.title);
  // Articles and chapters stay plain, because apa_tail puts the emphasis on the container that
  // holds them.
  if (source.kind == SourceKind::article || source.kind == SourceKind::chapter) return close_sentence(title);
  if (source.kind == SourceKind::web_page) return close_sentence(italic(title));
  std::string work = italic(title);
  std::vector<std::string> items;
  // Editors who already lead the reference are not named again. Editors, translators and edition
  // share one bracket, split by semicolons, and the full stop comes after it: "*Title* (2nd
  // ed.).".
  if (!editors_lead && !source.editors.empty()) {
    items.push_back(apa_editor_names(source.editors) + (source.editors.size() == 1 ? ", Ed." : ", Eds."));
  }
  if (!source.translators.empty()) items.push_back(apa_editor_names(source.translators) + ", Trans.");
  if (!blank(source.edition)) items.push_back(trimmed_field(source.edition) + " ed.");
  if (!items.empty()) work += " (" + joined_with(items, "; ") + ")";
  return close_sentence(work);
}

std::string apa_tail(const Source& source) {
  switch (source.kind) {
    case SourceKind::article: {
      // Volume, issue and pages mark a place in the container, so without one the whole tail is
      // dropped. In the same way the issue is printed only behind a volume.
      if (blank(source.container)) return "";
      std::string tail = italic(trimmed_field(source.container));
      if (!blank(source.volume)) {
        tail += ", " + italic(trimmed_field(source.volume));
        if (!blank(source.issue)) tail += "(" + trimmed_field(source.issue) + ")";
      }
      if (!blank(source.pages)) tail += ", " + format_page_range(trimmed_field(source.pages), PageRangeStyle::full);
      return close_sentence(tail);
    }
    case SourceKind::chapter: {
      std::string part = "In ";
      if (!source.editors.empty()) {
        part += apa_editor_names(source.editors) + (source.editors.size() == 1 ? " (Ed.), " : " (Eds.), ");
      }
      if (!blank(source.container)) part += italic(trimmed_field(source.container));
      std::vector<std::string> items;
      if (!blank(source.edition)) items.push_back(trimmed_field(source.edition) + " ed.");
      if (!blank(source.pages)) items.push_back(pages_with_label(trimmed_field(source.pages), PageRangeStyle::full));
      // Edition "2nd" and pages "12-15" give " (2nd ed., pp. 12–15)".
      if (!items.empty()) part += " (" + joined_with(items, ", ") + ")";
      part = close_sentence(part);
      if (!blank(source.publisher)) part += " " + close_sentence(trimmed_field(source.publisher));
      return part;
    }
    case SourceKind::web_page: {
      const std::string site = trimmed_field(source.container);
      return site.empty() || names_an_organisation_author(source, site) ? "" : close_sentence(site);
    }
    default: {
      const std::string publisher = trimmed_field(source.publisher);
      return publisher.empty() || names_an_organisation_author(source, publisher) ? "" : close_sentence(publisher);
    }
  }
}

std::string format_apa_like(const Source& source) {
  const bool editors_lead = editors_may_lead(source);
  std::string lead = apa_author_list(source.authors);
  if (editors_lead) lead = apa_author_list(source.editors) + (source.editors.size() == 1 ? " (Ed.)" : " (Eds.)");
  const std::string title = apa_title_element(source, editors_lead);
  // close_sentence does not look past ")", so "(n.d.)" gets its own stop and becomes "(n.d.).".
  const std::string date = close_sentence(apa_date_part(source));
  // Without authors or editors the title takes their place, before the date.
  std::string out = lead.empty() ? title + " " + date : close_sentence(lead) + " " + date + " " + title;
  if (const std::string tail = apa_tail(source); !tail.empty()) out += " " + tail;
  // The link is added without a full stop, so no mark can be taken for part of the address.
  // format_chicago does close its link.
  if (auto link = source_link(source)) out += " " + *link;
  if (source.kind == SourceKind::classic && !blank(source.original_date)) {
    out += " (Original work published " + trimmed_field(source.original_date) + ")";
  }
  return out;
}

// --- MLA 9-like: Doe, Jane, and Rob Roe. "Title." *Container*, vol. 12, no. 3, 2020, pp. 45–67. ---

constexpr std::string_view kMlaMonths[] = {"Jan.", "Feb.", "Mar.",  "Apr.", "May",  "June",
                                           "July", "Aug.", "Sept.", "Oct.", "Nov.", "Dec."};

std::string mla_date(const Date& date) {
  const std::string year = std::to_string(date.year);
  if (!names_a_month(date)) return year;
  const std::string month(kMlaMonths[*date.month - 1]);
  // The day comes before the month, as in "4 May 2020"; a day without a usable month has already
  // been dropped.
  if (date.day) return std::to_string(*date.day) + " " + month + " " + year;
  return month + " " + year;
}

std::string mla_given_first(const Name& name) {
  return name_given_first(name, suffix_needs_comma(name.suffix.value_or("")));
}

std::string mla_author_list(const std::vector<Name>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return name_family_first(names[0]);
  if (names.size() == 2) return name_family_first(names[0]) + ", and " + mla_given_first(names[1]);
  // Three or more authors shrink to the first and "et al."; in a pair only the first is turned to
  // put the family name first.
  return name_family_first(names[0]) + ", et al.";
}

std::string mla_name_list(const std::vector<Name>& names) {
  return join_name_list(display_names(names, mla_given_first), "and");
}

// The address as MLA prints it: without its "https://" or "http://".
std::optional<std::string> mla_location(const Source& source) {
  auto link = source_link(source);
  // A link made from a DOI is returned whole; only a plain address goes on to lose its scheme.
  if (!link || !blank(source.doi)) return link;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (link->starts_with(scheme)) return link->substr(scheme.size());
  }
  return link;
}

std::vector<std::string> mla_further_elements(const Source& source, bool editors_lead) {
  std::vector<std::string> items;
  // The order of the additions is the order in print, since format_mla_like joins the items with
  // commas. Blank fields add nothing, so no empty element can leave two commas in a row.
  const auto add = [&](const std::optional<std::string>& field, std::string_view before = "",
                       std::string_view after = "") {
    if (!blank(field)) items.push_back(std::string(before) + trimmed_field(field) + std::string(after));
  };
  const std::optional<std::string> year = source.date ? std::optional(std::to_string(source.date->year)) : std::nullopt;
  // A textbook with a section is cited by that section: format_mla_like prints it as the quoted
  // title, and the book's title opens the elements here. Both functions test the same condition
  // and must agree, or the book's title would appear twice or not at all.
  const bool sectioned = source.kind == SourceKind::textbook && !blank(source.section);
  if (source.kind == SourceKind::article) {
    if (!blank(source.container)) items.push_back(italic(trimmed_field(source.container)));
    add(source.volume, "vol. ");
    add(source.issue, "no. ");
    if (source.date) items.push_back(mla_date(*source.date));
    if (!blank(source.pages)) items.push_back(pages_with_label(trimmed_field(source.pages), PageRangeStyle::shortened));
  } else if (source.kind == SourceKind::chapter) {
    if (!blank(source.container)) items.push_back(italic(trimmed_field(source.container)));
    if (!source.editors.empty()) items.push_back("edited by " + mla_name_list(source.editors));
    if (!source.translators.empty()) items.push_back("translated by " + mla_name_list(source.translators));
    add(source.edition, "", " ed.");
    add(source.publisher);
    add(year);
    if (!blank(source.pages)) items.push_back(pages_with_label(trimmed_field(source.pages), PageRangeStyle::shortened));
  } else if (sectioned) {
    items.push_back("*" + trimmed(source.title) + "*");  // the book, even when its title is empty
    add(source.edition, "", " ed.");
    add(source.publisher);
    add(year);
  } else if (source.kind == SourceKind::web_page) {
    if (!blank(source.container)) items.push_back(italic(trimmed_field(source.container)));
    // A publisher that bears the site's name is not printed a second time.
    if (blank(source.container) || trimmed_field(source.container) != trimmed_field(source.publisher)) {
      add(source.publisher);
    }
    // Web pages alone fall back on the revision date in this style; the other branches go without
    // a date.
    if (const std::optional<Date>& date = source.date ? source.date : source.revised) items.push_back(mla_date(*date));
  } else {
    if (!editors_lead && !source.editors.empty()) items.push_back("edited by " + mla_name_list(source.editors));
    if (!source.translators.empty()) items.push_back("translated by " + mla_name_list(source.translators));
    add(source.edition, "", " ed.");
    add(source.publisher);
    add(year);
  }
  add(mla_location(source));
  return items;
}

std::string format_mla_like(const Source& source) {
  const bool editors_lead = editors_may_lead(source);
  std::string lead = mla_author_list(source.authors);
  if (editors_lead) lead = mla_author_list(source.editors) + (source.editors.size() == 1 ? ", editor" : ", editors");
  std::string title;
  if (source.kind == SourceKind::article || source.kind == SourceKind::chapter ||
      source.kind == SourceKind::web_page) {
    title = quoted_title(source.title, '.');
  } else if (source.kind == SourceKind::textbook && !blank(source.section)) {
    title = quoted_title(trimmed_field(source.section), '.');
  } else {
    title = close_sentence(italic(trimmed(source.title)));
  }
  // The stop is added after "Doe, Jane" but not after "Doe, Jane, et al.", which already has one.
  std::string out = lead.empty() ? std::string() : close_sentence(lead) + " ";
  out += title;
  if (source.kind == SourceKind::classic && !blank(source.original_date)) {
    out += " " + close_sentence(trimmed_field(source.original_date));
  }
  if (const auto items = mla_further_elements(source, editors_lead); !items.empty()) {
    std::string joined = joined_with(items, ", ");
    // After a title that closes a sentence the elements begin one.
    const bool sentence_ended = title.ends_with(".") || title.ends_with(".\u201D") || title.ends_with("?");
    // A list that opens with "*" starts with an italic title, which keeps its own case.
    if (sentence_ended && !joined.starts_with("*")) {
      std::size_t at = 0;
      // Takes one whole code point, since a first letter may be several bytes long, and leaves the
      // index just past it for the substr below. "vol. 12, 2020" becomes "Vol. 12, 2020".
      const char32_t first = base::next_scalar(joined, at);
      std::string letter;
      base::append_utf8(letter, first);
      joined = base::to_upper(letter) + joined.substr(at);
    }
    out += " " + close_sentence(joined);
  }
  // mla_date ends in the year in each of its forms, so the stop can simply be added.
  if (source.accessed) out += " Accessed " + mla_date(*source.accessed) + ".";
  return out;
}

// --- Chicago 17 ---

std::string chicago_date(const Date& date) {
  const std::string year = std::to_string(date.year);
  if (!names_a_month(date)) return year;
  const std::string month(kMonths[*date.month - 1]);
  // The day follows the month here: "May 4, 2020".
  if (date.day) return month + " " + std::to_string(*date.day) + ", " + year;
  return month + " " + year;
}

std::string chicago_author_list(const std::vector<Name>& names) {
  if (names.empty()) return "";
  // Up to ten names are all printed; eleven or more are cut to seven, followed by "et al.". The
  // later test has to ask names again, because texts holds only seven by then.
  const std::size_t used = names.size() > 10 ? 7 : names.size();
  std::vector<std::string> texts{name_family_first(names[0])};
  for (std::size_t i = 1; i < used; ++i) texts.push_back(name_given_first(names[i], false));
  if (texts.size() == 1) return texts[0];
  std::string out = texts[0];
  if (names.size() > 10) {
    for (std::size_t i = 1; i < texts.size(); ++i) out += ", " + texts[i];
    return out + ", et al.";
  }
  // Keeps the last name back for ", and ". With two names the loop does not run: "Doe, Jane, and
  // Rob Roe".
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) out += ", " + texts[i];
  return out + ", and " + texts.back();
}

std::string chicago_name_list(const std::vector<Name>& names) {
  return join_name_list(display_names(names, [](const Name& name) { return name_given_first(name, false); }), "and");
}

std::optional<std::string> chicago_publication(const Source& source) {
  std::string text;
  if (!blank(source.place) && !blank(source.publisher)) {
    text = trimmed_field(source.place) + ": " + trimmed_field(source.publisher);
  } else if (!blank(source.place)) {
    text = trimmed_field(source.place);
  } else if (!blank(source.publisher)) {
    text = trimmed_field(source.publisher);
  }
  // The comma is added only when something stands before the year: "Place: Publisher, 2020." or
  // just "2020.". With no place, publisher or date there is no piece at all.
  if (source.date) text += (text.empty() ? "" : ", ") + std::to_string(source.date->year);
  if (text.empty()) return std::nullopt;
  return close_sentence(text);
}

std::string format_chicago(const Source& source) {
  std::vector<std::string> pieces;
  const std::string title = trimmed(source.title);
  // Remembers that the editors stand in front, so that the last branch does not add "Edited by"
  // for them.
  bool editors_lead = false;
  std::string lead;
  if (!source.authors.empty()) {
    lead = chicago_author_list(source.authors);
  } else if (!source.editors.empty() && (source.kind == SourceKind::book || source.kind == SourceKind::edited_book ||
                                         source.kind == SourceKind::classic)) {
    lead = chicago_author_list(source.editors) + ", " + (source.editors.size() == 1 ? "ed" : "eds");
    editors_lead = true;
  }
  if (!lead.empty()) pieces.push_back(close_sentence(lead));
  const bool sectioned = source.kind == SourceKind::textbook && !blank(source.section);
  const auto pages = [&] { return format_page_range(trimmed_field(source.pages), PageRangeStyle::chicago); };
  if (source.kind == SourceKind::article) {
    pieces.push_back(quoted_title(title, '.'));
    std::string tail;
    if (!blank(source.container)) tail += italic(trimmed_field(source.container));
    // The volume follows the container without a comma: "*Container* 12, no. 3 (2020): 45–67.".
    // Without a container the tail begins with a space, which format_citation removes.
    if (!blank(source.volume)) {
      tail += " " + trimmed_field(source.volume);
      if (!blank(source.issue)) tail += ", no. " + trimmed_field(source.issue);
    }
    if (source.date) tail += " (" + std::to_string(source.date->year) + ")";
    if (!blank(source.pages)) tail += ": " + pages();
    // With every field missing the tail is empty; closing it would leave a stray full stop.
    if (!trimmed(tail).empty()) pieces.push_back(close_sentence(tail));
  } else if (source.kind == SourceKind::web_page) {
    pieces.push_back(quoted_title(title, '.'));
    if (!blank(source.container)) pieces.push_back(close_sentence(trimmed_field(source.container)));
    // Prints one date at most: publication, else revision, else the day of access, the last two
    // worded to say which they are.
    if (source.date) {
      pieces.push_back(close_sentence(chicago_date(*source.date)));
    } else if (source.revised) {
      pieces.push_back(close_sentence("Last modified " + chicago_date(*source.revised)));
    } else if (source.accessed) {
      pieces.push_back(close_sentence("Accessed " + chicago_date(*source.accessed)));
    }
  } else if (source.kind == SourceKind::chapter || sectioned) {
    // For a textbook section the book's own title becomes the holder after "In"; for a chapter the
    // holder is the container. In this branch editors and pages are printed for chapters alone.
    pieces.push_back(quoted_title(sectioned ? trimmed_field(source.section) : title, '.'));
    const std::string holder = sectioned ? title : trimmed_field(source.container);
    std::string part = "In " + (holder.empty() ? std::string() : italic(holder));
    if (source.kind == SourceKind::chapter) {
      if (!source.editors.empty()) part += ", edited by " + chicago_name_list(source.editors);
      if (!blank(source.pages)) part += ", " + pages();
    }
    pieces.push_back(close_sentence(part));
    if (auto publication = chicago_publication(source)) pieces.push_back(*publication);
  } else {
    pieces.push_back(close_sentence(title.empty() ? std::string() : italic(title)));
    if (!editors_lead && !source.editors.empty()) {
      pieces.push_back(close_sentence("Edited by " + chicago_name_list(source.editors)));
    }
    if (!source.translators.empty()) {
      pieces.push_back(close_sentence("Translated by " + chicago_name_list(source.translators)));
    }
    // Needs no close_sentence, as "ed." brings its own stop.
    if (!blank(source.edition)) pieces.push_back(trimmed_field(source.edition) + " ed.");
    if (auto publication = chicago_publication(source)) pieces.push_back(*publication);
  }
  if (auto link = source_link(source)) pieces.push_back(close_sentence(*link));
  std::string out;
  // The pieces are complete sentences by now, so a space between them is enough.
  for (const std::string& piece : pieces) out += (out.empty() ? "" : " ") + piece;
  return out;
}

}  // namespace

std::optional<CitationStyle> parse_citation_style(std::string_view key) {
  if (key == "apa") return CitationStyle::apa;
  if (key == "mla") return CitationStyle::mla;
  if (key == "chicago") return CitationStyle::chicago;
  return std::nullopt;
}

std::string format_citation(const Source& source, CitationStyle style) {
  // APA is the fallback: a style added to the enum would be formatted as APA until it gets a case
  // here.
  const std::string text = style == CitationStyle::chicago ? format_chicago(source)
                           : style == CitationStyle::mla   ? format_mla_like(source)
                                                           : format_apa_like(source);
  std::string out;
  // Runs of white space, line breaks in a title included, become one space, and the ends are
  // trimmed. The formatters count on this where a missing field leaves a doubled or leading space.
  for (std::string_view word : base::split_white_space(text)) out += (out.empty() ? "" : " ") + std::string(word);
  return out;
}

std::string normalize_page_range(std::string_view text) {
  const auto range = parse_page_range(text);
  // Gives the full range with an en dash, whichever dash came in: "123-45" becomes "123–145". Text
  // that does not parse is returned as it is, untrimmed.
  return range ? range->start + "\u2013" + range->end : std::string(text);
}

std::string format_citation_with_license(const Source& source, CitationStyle style) {
  std::string text = format_citation(source, style);
  if (!source.license) return text;
  const std::string name = trimmed(source.license->name);
  // A licence without a name adds nothing, even when it has an address.
  if (name.empty()) return text;
  text += " Licensed under " + name;
  const std::string url = trimmed(source.license->url);
  // An address that only repeats the name is left out; otherwise the note reads "Licensed under
  // <name> (<address>).".
  if (!url.empty() && url != name) text += " (" + url + ")";
  return text + ".";
}

}  // namespace corvanel::tools::citation
