#include "tools/citation/format.h"

#include "base/unicode.h"
#include "tools/scholar/ids.h"

#include <algorithm>
#include <vector>

namespace corvanel::tools::citation {
namespace {

std::string trimmed(std::string_view text) { return std::string(base::trim(text)); }
std::string trimmed_field(const std::optional<std::string>& text) { return text ? trimmed(*text) : std::string(); }
bool blank(const std::optional<std::string>& text) { return trimmed_field(text).empty(); }

std::string italic(std::string_view text) { return "*" + trimmed(text) + "*"; }

// Ends the text with a full stop unless it already ends a sentence, looking past closing quotes
// and emphasis marks.
std::string close_sentence(std::string_view text) {
  std::string out(base::trim_end(text));
  std::string_view rest = out;
  while (true) {
    if (!rest.empty() && (rest.back() == '"' || rest.back() == '*')) {
      rest.remove_suffix(1);
    } else if (rest.ends_with("\u201D")) {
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
  if (title.ends_with('!') || title.ends_with('?') || (punctuation == '.' && title.ends_with('.'))) {
    return "\u201C" + title + "\u201D";
  }
  return "\u201C" + title + punctuation + "\u201D";
}

std::optional<std::string> source_link(const Source& source) {
  if (!blank(source.doi)) return scholar::doi_link(trimmed_field(source.doi));
  if (!blank(source.url)) return trimmed_field(source.url);
  return std::nullopt;
}

// --- page ranges ---

enum class PageRangeStyle { full, shortened, chicago };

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
  for (std::string_view dash : {std::string_view("-"), std::string_view("\u2013"), std::string_view("\u2014")}) {
    const std::size_t found = text.find(dash);
    if (found < at) {
      at = found;
      width = dash.size();
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  PageRange range{trimmed(text.substr(0, at)), trimmed(text.substr(at + width))};
  if (!all_digits(range.start) || !all_digits(range.end) || range.start[0] == '0') return std::nullopt;
  if (range.end.size() < range.start.size()) {
    range.end = range.start.substr(0, range.start.size() - range.end.size()) + range.end;
  }
  if (range.start.size() > 19 || range.end.size() > 19) return std::nullopt;  // beyond 64 bits
  const std::uint64_t start = std::stoull(range.start);
  const std::uint64_t end = std::stoull(range.end);
  if (start >= end) return std::nullopt;
  return range;
}

std::string shortened_end(const PageRange& range) {
  std::size_t shared = 0;
  while (shared < range.end.size() && range.start[shared] == range.end[shared]) ++shared;
  return range.end.substr(std::min(shared, range.end.size() - 2));
}

std::string format_page_range(std::string_view text, PageRangeStyle style) {
  const auto range = parse_page_range(text);
  if (!range) return std::string(text);
  const std::string dash = "\u2013";
  const bool same = range->start.size() == range->end.size() && std::stoull(range->start) >= 100;
  if (style == PageRangeStyle::full || !same) return range->start + dash + range->end;
  if (style == PageRangeStyle::shortened) return range->start + dash + shortened_end(*range);
  const std::uint64_t remainder = std::stoull(range->start) % 100;
  if (remainder == 0) return range->start + dash + range->end;
  if (remainder >= 10) return range->start + dash + shortened_end(*range);
  std::size_t differs = 0;
  while (differs < range->end.size() && range->start[differs] == range->end[differs]) ++differs;
  std::string tail = range->end.substr(differs);
  tail.erase(0, std::min(tail.find_first_not_of('0'), tail.size()));
  return range->start + dash + (tail.empty() ? range->end : tail);
}

// --- names ---

std::string name_given_first(const Name& name, bool comma_before_suffix) {
  const std::string given = trimmed_field(name.given);
  std::string out = given.empty() ? name.family : given + " " + name.family;
  if (name.suffix) out += (comma_before_suffix ? ", " : " ") + *name.suffix;
  return out;
}

std::string name_family_first(const Name& name) {
  const std::string given = trimmed_field(name.given);
  std::string out = given.empty() ? name.family : name.family + ", " + given;
  if (name.suffix) out += ", " + *name.suffix;
  return out;
}

// "J.-P. K." for "Jean-Pierre Karl".
std::optional<std::string> name_initials(const Name& name) {
  if (!name.given) return std::nullopt;
  std::vector<std::string> words;
  for (std::string_view word : base::split_white_space(*name.given)) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (from <= word.size()) {
      const std::size_t to = std::min(word.find('-', from), word.size());
      for (char32_t c : base::decode_utf8(word.substr(from, to - from))) {
        if ((c < 128 && std::isalpha(static_cast<int>(c))) || base::is_alphabetic(c)) {
          std::string letter;
          base::append_utf8(letter, c);
          pieces.push_back(base::to_upper(letter) + ".");
          break;
        }
      }
      from = to + 1;
    }
    if (pieces.empty()) continue;
    std::string joined = pieces[0];
    for (std::size_t i = 1; i < pieces.size(); ++i) joined += "-" + pieces[i];
    words.push_back(std::move(joined));
  }
  if (words.empty()) return std::nullopt;
  std::string out = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) out += " " + words[i];
  return out;
}

std::string name_family_initials(const Name& name) {
  const auto initials = name_initials(name);
  std::string out = initials ? name.family + ", " + *initials : name.family;
  if (name.suffix) out += ", " + *name.suffix;
  return out;
}

std::string name_initials_first(const Name& name) {
  const auto initials = name_initials(name);
  return initials ? *initials + " " + name.family : name.family;
}

std::string join_name_list(const std::vector<std::string>& names, std::string_view conjunction) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  const std::string and_text = std::string(conjunction) + " ";
  if (names.size() == 2) return names[0] + " " + and_text + names[1];
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += names[i] + ", ";
  return out + and_text + names.back();
}

template <class Form>
std::vector<std::string> display_names(const std::vector<Name>& names, Form form) {
  std::vector<std::string> out;
  for (const Name& name : names) out.push_back(form(name));
  return out;
}

std::string year_text(const Source& source) { return source.date ? std::to_string(source.date->year) : "n.d."; }

bool is_whole_work(SourceKind kind) {
  return kind == SourceKind::book || kind == SourceKind::edited_book || kind == SourceKind::classic ||
         kind == SourceKind::textbook;
}

// --- APA 7-like: Doe, J., & Roe, R. (2020). Title. *Container*, *12*(3), 45–67. link ---

std::string format_apa_like(const Source& source) {
  std::vector<std::string> pieces;
  std::vector<std::string> authors = display_names(source.authors, name_family_initials);
  std::string lead;
  if (authors.size() == 1) {
    lead = authors[0];
  } else if (authors.size() > 1) {
    for (std::size_t i = 0; i + 1 < authors.size(); ++i) lead += authors[i] + ", ";
    lead += "& " + authors.back();
  } else if (!source.editors.empty() && is_whole_work(source.kind)) {
    lead = join_name_list(display_names(source.editors, name_family_initials), "&") +
           (source.editors.size() == 1 ? " (Ed.)" : " (Eds.)");
  }
  const std::string title = trimmed(source.title);
  std::string work;
  if (source.kind == SourceKind::article || source.kind == SourceKind::web_page || source.kind == SourceKind::chapter) {
    work = close_sentence(title);
  } else {
    work = italic(title);
    if (!blank(source.edition)) work += " (" + trimmed_field(source.edition) + " ed.)";
    work = close_sentence(work);
  }
  // Without authors or editors the title takes their place, before the date.
  if (lead.empty()) pieces.push_back(work);
  if (!lead.empty()) pieces.push_back(close_sentence(lead));
  pieces.push_back("(" + year_text(source) + ").");
  if (!lead.empty()) pieces.push_back(work);
  if (source.kind == SourceKind::article && !blank(source.container)) {
    std::string tail = italic(trimmed_field(source.container));
    if (!blank(source.volume)) tail += ", " + italic(trimmed_field(source.volume));
    if (!blank(source.issue)) tail += "(" + trimmed_field(source.issue) + ")";
    if (!blank(source.pages)) tail += ", " + format_page_range(trimmed_field(source.pages), PageRangeStyle::full);
    pieces.push_back(close_sentence(tail));
  } else if (source.kind == SourceKind::chapter) {
    std::string part = "In ";
    if (!source.editors.empty()) {
      part += join_name_list(display_names(source.editors, name_initials_first), "&") +
              (source.editors.size() == 1 ? " (Ed.), " : " (Eds.), ");
    }
    part += italic(trimmed_field(source.container));
    if (!blank(source.pages)) part += " (pp. " + format_page_range(trimmed_field(source.pages), PageRangeStyle::full) + ")";
    pieces.push_back(close_sentence(part));
  } else if (source.kind == SourceKind::web_page && !blank(source.container)) {
    pieces.push_back(close_sentence(trimmed_field(source.container)));
  }
  if (source.kind != SourceKind::article && source.kind != SourceKind::web_page && !blank(source.publisher)) {
    pieces.push_back(close_sentence(trimmed_field(source.publisher)));
  }
  if (auto link = source_link(source)) pieces.push_back(*link);
  std::string out;
  for (const std::string& piece : pieces) out += piece + " ";
  return out;
}

// --- MLA 9-like: Doe, Jane, and Rob Roe. "Title." *Container*, vol. 12, no. 3, 2020, pp. 45–67. ---

std::string format_mla_like(const Source& source) {
  std::vector<std::string> pieces;
  std::string lead;
  if (source.authors.size() == 1) {
    lead = name_family_first(source.authors[0]);
  } else if (source.authors.size() == 2) {
    lead = name_family_first(source.authors[0]) + ", and " + name_given_first(source.authors[1], true);
  } else if (source.authors.size() > 2) {
    lead = name_family_first(source.authors[0]) + ", et al";
  }
  if (!lead.empty()) pieces.push_back(close_sentence(lead));
  const bool part = source.kind == SourceKind::article || source.kind == SourceKind::web_page ||
                    source.kind == SourceKind::chapter ||
                    (source.kind == SourceKind::textbook && !blank(source.section));
  std::vector<std::string> details;
  if (part) {
    pieces.push_back(quoted_title(source.kind == SourceKind::textbook ? trimmed_field(source.section) : source.title, '.'));
    const std::string container = source.kind == SourceKind::textbook ? source.title : trimmed_field(source.container);
    if (!trimmed(container).empty()) details.push_back(italic(container));
  } else {
    pieces.push_back(close_sentence(italic(source.title)));
  }
  if (!source.editors.empty()) {
    details.push_back("edited by " + join_name_list(display_names(source.editors, [](const Name& name) {
                                                      return name_given_first(name, true);
                                                    }),
                                                    "and"));
  }
  if (!blank(source.edition)) details.push_back(trimmed_field(source.edition) + " ed.");
  if (!blank(source.volume)) details.push_back("vol. " + trimmed_field(source.volume));
  if (!blank(source.issue)) details.push_back("no. " + trimmed_field(source.issue));
  if (source.kind != SourceKind::article && !blank(source.publisher)) details.push_back(trimmed_field(source.publisher));
  if (source.date) details.push_back(std::to_string(source.date->year));
  if (!blank(source.pages)) {
    const std::string pages = trimmed_field(source.pages);
    details.push_back((parse_page_range(pages) ? "pp. " : "p. ") + format_page_range(pages, PageRangeStyle::shortened));
  }
  if (auto link = source_link(source)) details.push_back(*link);
  if (!details.empty()) {
    std::string joined = details[0];
    for (std::size_t i = 1; i < details.size(); ++i) joined += ", " + details[i];
    pieces.push_back(close_sentence(joined));
  }
  std::string out;
  for (const std::string& piece : pieces) out += piece + " ";
  return out;
}

// --- Chicago 17 ---

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

std::string chicago_date(const Date& date) {
  const std::string year = std::to_string(date.year);
  if (!date.month || *date.month < 1 || *date.month > 12) return year;
  const std::string month(kMonths[*date.month - 1]);
  if (date.day) return month + " " + std::to_string(*date.day) + ", " + year;
  return month + " " + year;
}

std::string chicago_author_list(const std::vector<Name>& names) {
  if (names.empty()) return "";
  const std::size_t used = names.size() > 10 ? 7 : names.size();
  std::vector<std::string> texts{name_family_first(names[0])};
  for (std::size_t i = 1; i < used; ++i) texts.push_back(name_given_first(names[i], false));
  if (texts.size() == 1) return texts[0];
  std::string out = texts[0];
  if (names.size() > 10) {
    for (std::size_t i = 1; i < texts.size(); ++i) out += ", " + texts[i];
    return out + ", et al.";
  }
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
  if (source.date) text += (text.empty() ? "" : ", ") + std::to_string(source.date->year);
  if (text.empty()) return std::nullopt;
  return close_sentence(text);
}

std::string format_chicago(const Source& source) {
  std::vector<std::string> pieces;
  const std::string title = trimmed(source.title);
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
    if (!blank(source.volume)) {
      tail += " " + trimmed_field(source.volume);
      if (!blank(source.issue)) tail += ", no. " + trimmed_field(source.issue);
    }
    if (source.date) tail += " (" + std::to_string(source.date->year) + ")";
    if (!blank(source.pages)) tail += ": " + pages();
    if (!trimmed(tail).empty()) pieces.push_back(close_sentence(tail));
  } else if (source.kind == SourceKind::web_page) {
    pieces.push_back(quoted_title(title, '.'));
    if (!blank(source.container)) pieces.push_back(close_sentence(trimmed_field(source.container)));
    if (source.date) {
      pieces.push_back(close_sentence(chicago_date(*source.date)));
    } else if (source.revised) {
      pieces.push_back(close_sentence("Last modified " + chicago_date(*source.revised)));
    } else if (source.accessed) {
      pieces.push_back(close_sentence("Accessed " + chicago_date(*source.accessed)));
    }
  } else if (source.kind == SourceKind::chapter || sectioned) {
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
    if (!blank(source.edition)) pieces.push_back(trimmed_field(source.edition) + " ed.");
    if (auto publication = chicago_publication(source)) pieces.push_back(*publication);
  }
  if (auto link = source_link(source)) pieces.push_back(close_sentence(*link));
  std::string out;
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
  const std::string text = style == CitationStyle::chicago ? format_chicago(source)
                           : style == CitationStyle::mla   ? format_mla_like(source)
                                                           : format_apa_like(source);
  std::string out;
  for (std::string_view word : base::split_white_space(text)) out += (out.empty() ? "" : " ") + std::string(word);
  return out;
}

std::string format_citation_with_license(const Source& source, CitationStyle style) {
  std::string text = format_citation(source, style);
  if (!source.license) return text;
  const std::string name = trimmed(source.license->name);
  if (name.empty()) return text;
  text += " Licensed under " + name;
  const std::string url = trimmed(source.license->url);
  if (!url.empty() && url != name) text += " (" + url + ")";
  return text + ".";
}

}  // namespace corvanel::tools::citation
