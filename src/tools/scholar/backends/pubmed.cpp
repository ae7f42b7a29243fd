/*
 * Builds the addresses of the two PubMed requests and reads their answers: a JSON list of ids,
 * then XML articles. The XML goes through an event reader that gives every opened element a part
 * according to its parent's part, gathers text while a field is open, and folds finished pieces
 * into the current paper as elements close. A stack of parts keeps opens and closes paired. Field
 * texts outlive the article they came from, so a text may be used only when its seen flag is set.
 * The whole answer and a single parsed article run through the same reader.
 */
#include "tools/scholar/backends/pubmed.h"

#include "base/unicode.h"
#include "tools/citation/names.h"
#include "tools/openstax/xml.h"
#include "tools/scholar/endpoint.h"
#include "tools/scholar/fields.h"
#include "tools/scholar/ids.h"

#include <array>
#include <charconv>
#include <span>

namespace corvanel::tools::scholar {
namespace {

using openstax::XmlAttribute;
using openstax::XmlNode;

// An optional "+" or "-", then ASCII digits only.
std::optional<std::int64_t> pubmed_signed_year(std::string_view text) {
  // "+2020" gives 2020 and "-5" gives -5; an empty text, a lone sign or "2020a" gives none.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying. With value 922337203685477580 a next digit 7 still
    // fits INT64_MAX, while 8 gives none. The negation at the end cannot overflow, as value is
    // never above INT64_MAX.
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// What an element of an article is to the reader. Each container and each field but the
// repeated ones (abstract sections, authors and their parts) counts only as the first child of
// its name in its parent; a field's value is all the text below it.
enum class PubmedPart : std::uint8_t {
  none,  // not read (its text still counts inside a field)
  set,
  article_root,
  citation,
  article,
  journal,
  journal_issue,
  pub_date,
  article_date,
  pagination,
  abstract,
  author_list,
  author,
  pubmed_data,
  id_list,
  // Fields from here on.
  title,
  pmid,
  journal_title,
  volume,
  issue,
  pub_year,
  medline_date,
  article_year,
  pages,
  elocation_doi,
  id_doi,
  id_pmc,
  abstract_section,
  collective_name,
  last_name,
  fore_name,
  initials,
};
// Sizes the arrays indexed by part, so initials must stay the last enumerator; one added after it
// would index past their end.
constexpr std::size_t kPubmedParts = static_cast<std::size_t>(PubmedPart::initials) + 1;

// Relies on the enum's order, containers before title and fields from title on. A container placed
// among the fields would collect text, and its children would not be read.
bool pubmed_is_field(PubmedPart part) { return part >= PubmedPart::title; }

// The part a child named `name` plays in a parent playing `parent`, before the first-of-its-name
// rule.
PubmedPart pubmed_child_part(PubmedPart parent, std::string_view name, std::span<const XmlAttribute> attributes) {
  using enum PubmedPart;
  // Parts missing from the cases, such as none and the fields, give their children none. The
  // children of a set are handled in open().
  switch (parent) {
    case article_root:
      if (name == "MedlineCitation") return citation;
      if (name == "PubmedData") return pubmed_data;
      return none;
    case citation:
      if (name == "Article") return article;
      if (name == "PMID") return pmid;
      return none;
    case article:
      if (name == "ArticleTitle") return title;
      if (name == "Abstract") return abstract;
      if (name == "AuthorList") return author_list;
      if (name == "Journal") return journal;
      if (name == "Pagination") return pagination;
      if (name == "ArticleDate") return article_date;
      // Only the doi type gets a part, so an ELocationID of another type that comes first does not
      // use up the first-of-its-name place.
      if (name == "ELocationID" && openstax::find_view_by_local_name(attributes, "EIdType") == "doi") {
        return elocation_doi;
      }
      return none;
    case journal:
      if (name == "JournalIssue") return journal_issue;
      if (name == "Title") return journal_title;
      return none;
    case journal_issue:
      if (name == "Volume") return volume;
      if (name == "Issue") return issue;
      if (name == "PubDate") return pub_date;
      return none;
    case pub_date:
      if (name == "Year") return pub_year;
      if (name == "MedlineDate") return medline_date;
      return none;
    case article_date: return name == "Year" ? article_year : none;
    case pagination: return name == "MedlinePgn" ? pages : none;
    case abstract: return name == "AbstractText" ? abstract_section : none;
    case author_list: return name == "Author" ? author : none;
    case author:
      if (name == "CollectiveName") return collective_name;
      if (name == "LastName") return last_name;
      if (name == "ForeName") return fore_name;
      if (name == "Initials") return initials;
      return none;
    // The id list counts only directly below PubmedData. Lists nested deeper, such as those of
    // cited references, sit under an element that is none and cannot overwrite the article's own
    // ids.
    case pubmed_data: return name == "ArticleIdList" ? id_list : none;
    case id_list:
      if (name != "ArticleId") return none;
      // Each type is a part of its own, so the first doi and the first pmc are both kept, whatever
      // their order.
      if (const auto type = openstax::find_view_by_local_name(attributes, "IdType")) {
        if (*type == "doi") return id_doi;
        if (*type == "pmc") return id_pmc;
      }
      return none;
    default: return none;
  }
}

// The identifier an article's id list gives for one type: the text of the first ArticleId of
// that type, trimmed; none when it is empty (later ones are not tried) or there is none.
std::optional<std::string> pubmed_article_id(bool seen, std::string_view text) {
  if (!seen) return std::nullopt;
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Reads the articles of a PubMed answer as its elements go by, keeping only the texts of the
// fields it uses: no tree of the whole answer is built. Each article becomes a paper when it
// closes.
class PubmedReader final : public openstax::XmlEvents {
 public:
  // `lone_article`: the first element is the article itself, whatever its name.
  explicit PubmedReader(bool lone_article) {
    stack_.reserve(32);
    if (lone_article) stack_.push_back(PubmedPart::set);
    lone_article_ = lone_article;
  }

  void open(std::string_view name, std::span<const XmlAttribute> attributes) override {
    // Parts come from the parent, so below an element that is none everything else is none too.
    // Markup inside a field is also none, but its text still goes to the open field.
    const PubmedPart parent = stack_.empty() ? PubmedPart::none : stack_.back();
    PubmedPart part = PubmedPart::none;
    if (stack_.empty()) {
      if (name == "PubmedArticleSet") part = PubmedPart::set;
    } else if (parent == PubmedPart::set) {
      // The flag lets one element through under any name; after that the name decides again.
      if (lone_article_ || name == "PubmedArticle") part = PubmedPart::article_root;
      lone_article_ = false;
    } else if (parent != PubmedPart::none && !pubmed_is_field(parent)) {
      part = pubmed_child_part(parent, name, attributes);
      if (part == PubmedPart::abstract_section) {
        const auto label = openstax::find_view_by_local_name(attributes, "Label");
        // Taken here because the attributes come with the opening, while the label is used at the
        // close. A section without a label empties it, so the previous section's label does not
        // carry over.
        label_.assign(label ? base::trim(*label) : std::string_view());
      } else if (part != PubmedPart::author && part != PubmedPart::none) {
        // Only the first child of its name counts.
        if (seen(part)) part = PubmedPart::none;
        else mark_seen(part);
      }
    }
    switch (part) {
      case PubmedPart::article_root: start_article(); break;
      case PubmedPart::author:
        // Authors repeat within an article, so their flags restart with each one. Otherwise an
        // author without initials would take those of the author before.
        for (PubmedPart field : {PubmedPart::collective_name, PubmedPart::last_name, PubmedPart::fore_name,
                                 PubmedPart::initials}) {
          seen_[static_cast<std::size_t>(field)] = false;
        }
        break;
      default: break;
    }
    // Fields do not nest, since a field's children are none, so one pointer is enough. It stays
    // valid because the array it points into never changes size.
    if (pubmed_is_field(part)) {
      collecting_ = &texts_[static_cast<std::size_t>(part)];
      collecting_->clear();
    }
    // Pushed even when the part is none, so that each close() pops the entry of its own element.
    stack_.push_back(part);
  }

  void close() override {
    const PubmedPart part = stack_.back();
    stack_.pop_back();
    // Closing markup inside a field pops none and leaves the pointer alone, so the field's later
    // text is still gathered.
    if (pubmed_is_field(part)) collecting_ = nullptr;
    switch (part) {
      case PubmedPart::abstract_section: add_abstract_section(); break;
      case PubmedPart::author: add_author(); break;
      case PubmedPart::article_root: finish_article(); break;
      default: break;
    }
  }

  void text(std::string_view text, bool decode) override {
    // Text outside a field is dropped. Inside one it is appended, as a field's text can come in
    // several pieces around nested markup.
    if (collecting_ == nullptr) return;
    if (decode) openstax::append_decoded_entities(text, *collecting_);
    else *collecting_ += text;
  }

  std::vector<ScholarPaper> papers;

 private:
  bool seen(PubmedPart part) const { return seen_[static_cast<std::size_t>(part)]; }
  void mark_seen(PubmedPart part) { seen_[static_cast<std::size_t>(part)] = true; }
  const std::string& field(PubmedPart part) const { return texts_[static_cast<std::size_t>(part)]; }

  void start_article() {
    // Clears the flags but not the texts, which is why each text is read behind its flag.
    seen_.fill(false);
    paper_ = ScholarPaper{};
    abstract_.clear();
  }

  void add_abstract_section() {
    const std::string text = squash_whitespace(field(PubmedPart::abstract_section));
    if (!abstract_.empty()) abstract_ += ' ';
    // A section labelled METHODS with the text "We measured" adds "METHODS: We measured", after a
    // space when earlier sections are present.
    if (!label_.empty()) {
      abstract_ += label_;
      abstract_ += ": ";
    }
    abstract_ += text;
  }

  void add_author() {
    // A collective name wins over personal parts. Both lists get an entry here and for a person,
    // and neither does for an author without a last name, so they stay in step.
    if (seen(PubmedPart::collective_name)) {
      std::string name = squash_whitespace(field(PubmedPart::collective_name));
      paper_.author_names.push_back(citation::Name{std::string(base::trim(name)), std::nullopt, std::nullopt});
      paper_.authors.push_back(std::move(name));
      return;
    }
    if (!seen(PubmedPart::last_name)) return;
    std::string family = squash_whitespace(field(PubmedPart::last_name));
    const std::string initials =
        seen(PubmedPart::initials) ? squash_whitespace(field(PubmedPart::initials)) : std::string();
    // The citation name uses the initials when there is no ForeName.
    const std::string fore = seen(PubmedPart::fore_name) ? squash_whitespace(field(PubmedPart::fore_name)) : initials;
    // Must run before the initials are added to family. Smith, "John A", "JA" gives a citation
    // name from "Smith" and "John A", and the shown name "Smith JA".
    paper_.author_names.push_back(citation::person_name(family, fore));
    if (!initials.empty()) {
      family += ' ';
      family += initials;
    }
    paper_.authors.push_back(std::move(family));
  }

  // Tries the issue's Year, then its MedlineDate, then the ArticleDate's Year. A value that does
  // not parse falls through to the next source.
  std::optional<std::int64_t> year() const {
    if (seen(PubmedPart::pub_year)) {
      if (auto value = pubmed_signed_year(base::trim(field(PubmedPart::pub_year)))) return value;
    }
    if (seen(PubmedPart::medline_date)) {
      // "1998 Dec-1999 Jan" gives 1998, while "Winter 1998" starts with "Wint" and falls through.
      // Four characters that take exactly four bytes are all ASCII, so the cut cannot split one.
      const std::string_view text = base::trim(field(PubmedPart::medline_date));
      // The first four characters, when they are whole characters and read as a number.
      if (text.size() >= 4 && base::truncate_scalars(text, 4).size() == 4) {
        if (auto value = pubmed_signed_year(text.substr(0, 4))) return value;
      }
    }
    if (seen(PubmedPart::article_year)) {
      if (auto value = pubmed_signed_year(base::trim(field(PubmedPart::article_year)))) return value;
    }
    return std::nullopt;
  }

  // An element that is present but empty gives an empty text, not none; finish_article filters
  // that out for the pages.
  std::optional<std::string> collapsed(PubmedPart part) const {
    if (!seen(part)) return std::nullopt;
    return squash_whitespace(field(part));
  }

  void finish_article() {
    // An article without a title adds no paper, and what was gathered for it is reset when the
    // next article opens.
    if (!seen(PubmedPart::title)) return;
    ScholarPaper& paper = paper_;
    paper.title = squash_whitespace(field(PubmedPart::title));
    if (paper.title.empty()) return;
    if (!abstract_.empty()) paper.abstract_text = std::move(abstract_);
    // An ELocationID of type doi decides once it is seen; the id list is asked only when there is
    // none.
    if (seen(PubmedPart::elocation_doi)) {
      paper.doi = normalize_doi(field(PubmedPart::elocation_doi));
    } else if (auto listed = pubmed_article_id(seen(PubmedPart::id_doi), field(PubmedPart::id_doi))) {
      paper.doi = normalize_doi(*listed);
    }
    // A PMC id is what marks the paper as open access here. Without one the field keeps its
    // initial value, which is not the same as recording a "no".
    if (auto pmc = pubmed_article_id(seen(PubmedPart::id_pmc), field(PubmedPart::id_pmc))) {
      paper.oa_url = pmc_link(*pmc);
      paper.is_open_access = OpenAccess::yes;
    }
    paper.year = year();
    paper.venue = collapsed(PubmedPart::journal_title);
    paper.volume = collapsed(PubmedPart::volume);
    paper.issue = collapsed(PubmedPart::issue);
    if (auto pages = collapsed(PubmedPart::pages); pages && !pages->empty()) paper.pages = std::move(pages);
    if (seen(PubmedPart::pmid)) paper.pmid = std::string(base::trim(field(PubmedPart::pmid)));
    paper.publication_type = "journal-article";
    paper.sources = {ScholarBackend::pubmed};
    // Leaves paper_ moved from; start_article gives it a fresh value before it is used again.
    papers.push_back(std::move(paper));
  }

  std::vector<PubmedPart> stack_;  // the parts of the open elements, outermost first
  bool lone_article_ = false;
  std::array<bool, kPubmedParts> seen_{};          // in the current article (author parts: author)
  std::array<std::string, kPubmedParts> texts_;    // each field's text, storage kept from article to article
  std::string* collecting_ = nullptr;              // the open field's text
  std::string label_;                              // the open abstract section's label, trimmed
  std::string abstract_;
  ScholarPaper paper_;
};

}  // namespace

std::optional<ScholarPaper> read_pubmed_article(const XmlNode& element) {
  PubmedReader reader(true);
  // Replays the parsed element as the events a streamed answer would give, so both ways share one
  // set of rules.
  openstax::replay_xml_events(element, reader);
  if (reader.papers.empty()) return std::nullopt;
  return std::move(reader.papers.front());
}

std::vector<ScholarPaper> read_pubmed_articles(std::string_view body) {
  PubmedReader reader(false);
  openstax::read_xml_events(body, reader);
  // The move is needed: a member of a local object is not moved implicitly on return.
  return std::move(reader.papers);
}

std::expected<std::vector<std::string>, std::string> read_pubmed_ids(std::string_view body) {
  auto document = parse_answer_json(body);
  if (!document) return std::unexpected(std::move(document.error()));
  auto list = json_path(document->root(), {"esearchresult", "idlist"});
  // Only a missing list is an error; an empty one gives no ids, the normal result of a search
  // without hits.
  if (!is_json_array(list)) return std::unexpected(std::string("response had no id list"));
  std::vector<std::string> ids;
  for (const base::JsonNode element : list->elements()) {
    if (element.kind() != base::JsonNode::Kind::string) continue;
    const std::string_view id = element.get_string();
    // Digits only, because pubmed_efetch_url joins the ids with commas and an id holding a comma
    // would read as two.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    ids.emplace_back(id);
  }
  return ids;
}

std::expected<std::string, std::string> pubmed_esearch_url(std::string_view base, const ScholarQuery& query) {
  // With open access only, the parentheses keep the user's query one operand: "a OR b" becomes "(a
  // OR b) AND free full text[sb]".
  QueryPairs pairs = {{"db", "pubmed"},
                      {"term", query.open_access_only ? "(" + query.query + ") AND free full text[sb]" : query.query},
                      {"retmax", std::to_string(query.limit)},
                      {"retmode", "json"},
                      {"sort", "relevance"}};
  // One year is enough to send both bounds, as E-utilities expects mindate and maxdate together:
  // 2015 alone as the start gives 2015 to 3000.
  if (query.year_from || query.year_to) {
    pairs.emplace_back("datetype", "pdat");
    pairs.emplace_back("mindate", std::to_string(query.year_from.value_or(1800)));
    pairs.emplace_back("maxdate", std::to_string(query.year_to.value_or(3000)));
  }
  return endpoint_with_query(base, "/esearch.fcgi", pairs);
}

std::expected<std::string, std::string> pubmed_efetch_url(std::string_view base, const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) {
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  return endpoint_with_query(base, "/efetch.fcgi", {{"db", "pubmed"}, {"id", joined}, {"retmode", "xml"}});
}

}  // namespace corvanel::tools::scholar
