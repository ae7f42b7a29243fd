/*
 * Answers the five read-only tools over a KnowledgeSource. Each tool refuses unknown parameters,
 * reads its arguments through the shared kb_read helpers, and only then reads the knowledge, so a
 * bad call costs no file work. Lists are cut by kb_page, whose cursor is a plain position, so
 * nothing is remembered between calls. Searches share one lowered index per map, kept in the map
 * itself. Failures come back as error outcomes with a text for the caller. The definitions in
 * list_kb_tools and the code of the tools repeat some names and limits and must be changed
 * together.
 */
#include "kb/tools.h"

#include "base/json_record.h"
#include "base/unicode.h"
#include "store/graph/node_ids.h"
#include "store/subject.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace corvanel::kb {
namespace {

// Serves as "no maximum" for fromMessage and as the ceiling where adding a page size to a position
// would overflow.
constexpr std::uint64_t kNoUpperBound = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view kDisciplineNote =
    "A discipline id such as \"biology\", \"chemistry\", \"physics\", \"mathematics\", \"history\" or "
    "\"philosophy\"; \"unsorted\" selects untagged items.";

// The names each tool accepts, in the order an error message lists them. They must match the
// properties in list_kb_tools, or a client that follows the schema gets its call refused.
constexpr std::array<std::string_view, 4> kSearchParameters = {"query", "discipline", "limit", "cursor"};
constexpr std::array<std::string_view, 3> kNodeParameters = {"id", "limit", "cursor"};
constexpr std::array<std::string_view, 4> kListParameters = {"query", "discipline", "limit", "cursor"};
constexpr std::array<std::string_view, 3> kSessionParameters = {"id", "fromMessage", "limit"};
constexpr std::array<std::string_view, 1> kNotebookParameters = {"discipline"};

std::string kb_quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

Json text_property(std::string description) {
  Json property = Json::object();
  property["type"] = "string";
  property["description"] = std::move(description);
  return property;
}

Json number_property(std::uint64_t min, std::optional<std::uint64_t> max, std::string description) {
  Json property = Json::object();
  property["type"] = "integer";
  property["minimum"] = min;
  // Without a maximum the schema leaves the field out, as for fromMessage, whose upper end depends
  // on the session.
  if (max) property["maximum"] = *max;
  property["description"] = std::move(description);
  return property;
}

std::string limit_description(std::string_view head, std::uint64_t fallback, std::string_view tail) {
  return std::string(head) + std::to_string(fallback) + std::string(tail);
}

Json tool_definition(std::string_view name, std::string_view title, std::string_view description, Json schema) {
  Json tool = Json::object();
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = std::move(schema);
  // The same hints go on each tool, so a tool that changed anything could not use this helper as
  // it is.
  Json annotations = Json::object();
  annotations["title"] = title;
  annotations["readOnlyHint"] = true;
  annotations["destructiveHint"] = false;
  annotations["idempotentHint"] = true;
  annotations["openWorldHint"] = false;
  tool["annotations"] = std::move(annotations);
  return tool;
}

// An explicit null counts as an absent argument. Arguments that are not an object have no members,
// so each lookup gives null and a tool with a required parameter answers that it is required.
const Json* argument(const Json& arguments, std::string_view key) {
  const Json* value = arguments.is_object() ? find_member(arguments, key) : nullptr;
  return value == nullptr || value->is_null() ? nullptr : value;
}

// The page [from, from + size) of a list of `total`, and the next cursor when more follow.
struct KbPage {
  std::size_t begin = 0;
  std::size_t end = 0;
  // Null on the last page, otherwise the next position as a decimal string that kb_read_cursor
  // takes back.
  Json next_cursor = nullptr;
};

// With 25 items and a size of 10, position 0 gives [0, 10) and cursor "10", and position 20 gives
// [20, 25) and no cursor. A position past the end, say 100, gives the empty page [25, 25) rather
// than an error.
KbPage kb_page(std::size_t total, std::uint64_t from, std::uint64_t size) {
  KbPage page;
  page.begin = static_cast<std::size_t>(std::min<std::uint64_t>(from, total));
  // Positions come from the caller and may be close to the largest 64-bit number. A plain sum
  // would wrap round to a small value and produce a wrong end and cursor, so it stops at the
  // ceiling.
  const std::uint64_t after = from > kNoUpperBound - size ? kNoUpperBound : from + size;
  page.end = static_cast<std::size_t>(std::min<std::uint64_t>(after, total));
  if (after < total) page.next_cursor = std::to_string(after);
  return page;
}

// The filter and page of the two listing tools, read in their order: discipline, limit, cursor.
struct KbListing {
  std::optional<std::string> discipline;
  std::uint64_t limit = 0;
  std::uint64_t from = 0;
};

std::expected<KbListing, std::string> kb_read_listing(const Json& arguments, const KnowledgeSource& knowledge,
                                                      std::uint64_t default_limit, std::uint64_t max_limit) {
  // The first bad argument decides the error, so a call with both a wrong discipline and a wrong
  // limit hears about the discipline only.
  auto discipline = kb_read_discipline(arguments, knowledge);
  if (!discipline) return std::unexpected(std::move(discipline.error()));
  auto limit = kb_read_whole_number(arguments, "limit", default_limit, 1, max_limit);
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto from = kb_read_cursor(arguments);
  if (!from) return std::unexpected(std::move(from.error()));
  return KbListing{std::move(*discipline), *limit, *from};
}

std::optional<std::string> kb_query_too_long(std::string_view query) {
  // Counts characters, not bytes, so a query in a non-Latin script gets the same length as one in
  // ASCII.
  if (base::count_scalars(query) <= kKbQueryMaxChars) return std::nullopt;
  return "\"query\" is longer than " + std::to_string(kKbQueryMaxChars) + " characters";
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// --- search_knowledge ---

}  // namespace

// The map's texts lowered, back to back in one text so that a search runs through them in
// order: each fact's name, aliases and statement, and the distinct lowered topics of the
// arguments each fact takes part in (by its id, as premise or conclusion).
struct KbSearchIndex {
  // A place in `text`, kept as an offset because `text` may move in memory while the index is
  // being built; a string_view taken then could dangle.
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  struct Fact {
    Span name;
    Span statement;
    // Aliases and topics of all facts lie in two shared lists, and a fact stores where its run
    // starts and how long it is. This spares a vector per fact.
    std::uint32_t aliases = 0;  // the first of its spans in `alias_spans`
    std::uint32_t alias_count = 0;
    std::uint32_t topics = 0;  // the first of its entries in `fact_topics`
    std::uint32_t topic_count = 0;
  };
  std::string text;
  // Parallel to the map's facts: entry i describes map.facts[i], and the search relies on that.
  std::vector<Fact> facts;
  std::vector<Span> alias_spans;
  std::vector<std::uint32_t> fact_topics;  // indices into `topics`
  std::vector<Span> topics;                // each lowered topic once

  std::string_view view(Span span) const { return std::string_view(text).substr(span.at, span.size); }
};

namespace {

// Appends the text lowered (ASCII in place, as base::to_lower does it; anything else by it).
KbSearchIndex::Span kb_put_lowered(std::string& text, std::string_view raw) {
  // The start is noted before appending and the size measured afterwards, because lowering text
  // outside ASCII can change its length in bytes.
  const std::size_t at = text.size();
  // One byte of 0x80 or more sends the whole string to base::to_lower, since a character outside
  // ASCII spans several bytes and cannot be lowered byte by byte.
  if (std::ranges::all_of(raw, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    text += raw;
    for (std::size_t i = at; i < text.size(); ++i) {
      if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + ('a' - 'A'));
    }
  } else {
    text += base::to_lower(raw);
  }
  return {at, text.size() - at};
}

// Works in three steps: collect the lowered topics and which fact each chain names, group those
// topics by fact, then append the texts of the facts one after another. The result holds no
// pointers into the map, only its own text and positions.
std::shared_ptr<const KbSearchIndex> kb_search_index(const KbKnowledgeMap& map) {
  auto index = std::make_shared<KbSearchIndex>();
  // Each distinct topic lowered once; the topics the chains give each fact id, as (the id's
  // first fact, topic) pairs in chain order, gathered by fact below. A flat id index and one
  // list: tens of thousands of ids, each with a list of its own, were most of the build.
  const store::graph::NodeIds ids(map.facts);
  // Keyed by views into the chains' own strings, which stay put while this function runs.
  std::unordered_map<std::string_view, std::uint32_t> raw_topics;
  // Topics that differ only in case fall together here: "Optics" and "optics" are two raw topics
  // but share one index, so each lowered text is searched once.
  std::unordered_map<std::string, std::uint32_t> lowered_topics;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> named_topics;
  for (const KbChain& chain : map.arguments) {
    if (!chain.topic) continue;
    // The 0 is a placeholder for a topic seen for the first time; the real index replaces it
    // below, once the lowered form has been looked up.
    auto [raw, added] = raw_topics.try_emplace(*chain.topic, 0);
    if (added) {
      std::string lowered = base::to_lower(*chain.topic);
      const auto [found, fresh] = lowered_topics.try_emplace(lowered, static_cast<std::uint32_t>(index->topics.size()));
      if (fresh) {
        // The span has to be recorded before the text is appended, as it takes the current end of
        // the text as its start.
        index->topics.push_back({index->text.size(), lowered.size()});
        index->text += lowered;
      }
      raw->second = found->second;
    }
    const std::uint32_t topic = raw->second;
    for (const std::string& premise : chain.premises) {
      // An id that belongs to no fact is skipped. A fact named twice by one chain gives two equal
      // pairs here; the repeat is dropped when the fact's entry is written.
      if (const auto fact = ids.find(premise)) named_topics.emplace_back(*fact, topic);
    }
    if (const auto fact = ids.find(chain.conclusion)) named_topics.emplace_back(*fact, topic);
  }
  // By fact, keeping chain order: fact f's are topics_of_fact[first_topic[f]] up to first_topic[f + 1].
  std::vector<std::uint32_t> first_topic(map.facts.size() + 1, 0);
  // A counting sort. For three facts and the pairs (2,a), (0,b), (2,c) the counts are [0,1,0,2]
  // and the running sums [0,1,1,3]. Fact 0 then owns position 0, fact 1 nothing, and fact 2
  // positions 1 and 2, giving the list b, a, c.
  for (const auto& [fact, topic] : named_topics) ++first_topic[fact + 1];
  for (std::size_t f = 1; f < first_topic.size(); ++f) first_topic[f] += first_topic[f - 1];
  std::vector<std::uint32_t> topics_of_fact(named_topics.size());
  {
    // The next free position of each fact. It is a copy because the loop moves it forward, while
    // `first_topic` is still needed unchanged to find each fact's range.
    std::vector<std::uint32_t> placed(first_topic.begin(), first_topic.end() - 1);
    for (const auto& [fact, topic] : named_topics) topics_of_fact[placed[fact]++] = topic;
  }
  // A size estimate that lets the text be filled without repeated copying. It is exact for ASCII;
  // where lowering makes a text longer, the string simply grows.
  std::size_t bytes = index->text.size();
  for (const KbFact& fact : map.facts) {
    bytes += fact.name.size() + fact.statement.size();
    for (const std::string& alias : fact.aliases) bytes += alias.size();
  }
  index->text.reserve(bytes);
  index->facts.reserve(map.facts.size());
  for (const KbFact& fact : map.facts) {
    KbSearchIndex::Fact entry;
    entry.name = kb_put_lowered(index->text, fact.name);
    // Taken before the aliases are pushed, so that it points at this fact's first one.
    entry.aliases = static_cast<std::uint32_t>(index->alias_spans.size());
    entry.alias_count = static_cast<std::uint32_t>(fact.aliases.size());
    for (const std::string& alias : fact.aliases) index->alias_spans.push_back(kb_put_lowered(index->text, alias));
    entry.statement = kb_put_lowered(index->text, fact.statement);
    // A fact shares the topics of its id's first fact; each topic once, where first named.
    entry.topics = static_cast<std::uint32_t>(index->fact_topics.size());
    // Dereferenced without a check because `ids` was built from these same facts, so the id of
    // each is in it.
    const std::uint32_t first = *ids.find(fact.id);
    for (std::uint32_t t = first_topic[first]; t < first_topic[first + 1]; ++t) {
      // Looked up afresh in each round, since a push_back may move the list and invalidate the
      // iterator. The search covers this fact's own entries only; other facts may hold the same
      // topic.
      const auto own = index->fact_topics.begin() + entry.topics;
      if (std::find(own, index->fact_topics.end(), topics_of_fact[t]) == index->fact_topics.end()) {
        index->fact_topics.push_back(topics_of_fact[t]);
      }
    }
    entry.topic_count = static_cast<std::uint32_t>(index->fact_topics.size() - entry.topics);
    index->facts.push_back(entry);
  }
  return index;
}

// Each word in order: 4 in the name, else 2 in an alias or a topic, else 1 in the statement,
// else no hit; 5 more when the whole query is in the name. `topic_hits[w]` tells, per topic,
// whether word w is in it.
std::optional<std::uint32_t> kb_fact_score(const KbSearchIndex& index, const KbSearchIndex::Fact& fact,
                                           const std::vector<std::string>& words,
                                           const std::vector<std::vector<bool>>& topic_hits, std::string_view whole_query) {
  const std::string_view name = index.view(fact.name);
  // For the query "light wave", a fact named "Light wave" scores 4 + 4 + 5 = 13. One named "Wave"
  // with the alias "Light ray" scores 2 + 4 = 6. Words match as parts of longer words too, so
  // "wave" also finds "microwave".
  std::uint32_t score = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    // Written as lambdas so that aliases and topics are looked through only when the name does not
    // hold the word; topics are skipped as well when an alias does.
    const auto in_alias = [&] {
      for (std::uint32_t a = 0; a < fact.alias_count; ++a) {
        if (contains(index.view(index.alias_spans[fact.aliases + a]), word)) return true;
      }
      return false;
    };
    const auto in_topic = [&] {
      for (std::uint32_t t = 0; t < fact.topic_count; ++t) {
        if (topic_hits[w][index.fact_topics[fact.topics + t]]) return true;
      }
      return false;
    };
    if (contains(name, word)) {
      score += 4;
    } else if (in_alias() || in_topic()) {
      score += 2;
    } else if (contains(index.view(fact.statement), word)) {
      score += 1;
    } else {
      // One word found nowhere drops the fact, however well the others matched: the words are
      // joined by "and", not "or".
      return std::nullopt;
    }
  }
  // Compares the query with its inner spacing as typed, so two spaces between words can miss the
  // bonus though each word matched. A one-word query found in the name scores 4 + 5 = 9.
  if (contains(name, whole_query)) score += 5;
  return score;
}

Json kb_fact_hit(const KbFact& fact) {
  Json hit = Json::object();
  hit["id"] = fact.id;
  hit["name"] = fact.name;
  hit["statement"] = fact.statement;
  // Absent values are written as null here, so the field is there in each hit and a client need
  // not test for it.
  hit["discipline"] = fact.discipline ? Json(*fact.discipline) : Json(nullptr);
  hit["marks"] = base::to_json_value(fact.marks);
  hit["review"] = fact.review ? base::to_json_value(*fact.review) : Json(nullptr);
  Json sources = Json::array();
  for (std::size_t i = 0; i < fact.sources.size() && i < kKbHitSources; ++i) {
    sources.push_back(base::to_json_value(fact.sources[i]));
  }
  hit["sources"] = std::move(sources);
  // Appears only when sources were cut off, and counts those left out. get_node writes the full
  // list.
  if (fact.sources.size() > kKbHitSources) hit["moreSources"] = fact.sources.size() - kKbHitSources;
  return hit;
}

// Scores each fact that passes the discipline filter, orders the hits as far as the page reaches
// and writes out that page. The map is read after the arguments have been checked.
KbToolOutcome search_knowledge(const KnowledgeSource& knowledge, const Json& arguments) {
  if (auto checked = kb_check_parameters(arguments, kSearchParameters); !checked) {
    return KbToolOutcome::of_error(checked.error());
  }
  auto query = kb_read_text(arguments, "query");
  if (!query) return KbToolOutcome::of_error(query.error());
  if (auto too_long = kb_query_too_long(*query)) return KbToolOutcome::of_error(std::move(*too_long));
  // The default of 10 and the maximum of 50 are repeated as plain numbers in the tool's schema
  // below.
  auto listing = kb_read_listing(arguments, knowledge, 10, 50);
  if (!listing) return KbToolOutcome::of_error(listing.error());

  const std::string whole = base::to_lower(*query);
  // Words beyond the limit do not narrow the result, but they remain part of `whole` and so still
  // count for the bonus.
  const std::vector<std::string> words = kb_query_words(whole, kKbSearchWords);
  auto read = knowledge.read_shared_knowledge_map();
  if (!read) return KbToolOutcome::of_error(kb_read_failure(read.error()));
  // `read` owns the map and must live to the end of the function: the results are written from the
  // map's facts.
  const KbKnowledgeMap& map = **read;
  // The first search of a map builds the index, later ones get the kept one. This pays off when
  // the source hands out the same map again; a source with the default read_shared_knowledge_map
  // makes a new map, and so a new index, per call.
  const std::shared_ptr<const KbSearchIndex> index = map.search.get([&map] { return kb_search_index(map); });
  // Tested once per word and topic instead of once per fact. With 3 words and 40 topics that is
  // 120 text searches, however many facts share those topics; kb_fact_score then only reads a
  // flag.
  std::vector<std::vector<bool>> topic_hits(words.size(), std::vector<bool>(index->topics.size()));
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::size_t t = 0; t < index->topics.size(); ++t) topic_hits[w][t] = contains(index->view(index->topics[t]), words[w]);
  }

  struct Hit {
    std::uint32_t score;
    std::uint32_t fact;
    // A view into the index text, valid as long as `index` is held.
    std::string_view lowered_name;
  };
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < map.facts.size(); ++i) {
    if (!kb_discipline_matches(listing->discipline, map.facts[i].discipline, map.facts[i].discipline_unknown)) continue;
    const KbSearchIndex::Fact& fact = index->facts[i];
    if (auto score = kb_fact_score(*index, fact, words, topic_hits, whole)) {
      hits.push_back({*score, static_cast<std::uint32_t>(i), index->view(fact.name)});
    }
  }
  // The order a stable sort by score, then lowered name, gives; only as far as the page needs.
  const auto before = [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.lowered_name != b.lowered_name) return a.lowered_name < b.lowered_name;
    // Makes the order complete: no two hits compare equal. std::partial_sort does not keep equal
    // items in place, so without this, facts with the same score and name could swap between pages
    // and be shown twice or not at all.
    return a.fact < b.fact;
  };
  const KbPage page = kb_page(hits.size(), listing->from, listing->limit);
  // Sorting has to start at the front even for a later page. For position 20, limit 10 and 500
  // hits, the first 30 are put in order, of which 10 are written; the rest stay unordered.
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(page.end), hits.end(), before);
  Json results = Json::array();
  for (std::size_t i = page.begin; i < page.end; ++i) results.push_back(kb_fact_hit(map.facts[hits[i].fact]));
  Json out = Json::object();
  out["results"] = std::move(results);
  // Counts the hits of all pages, not the entries of this one.
  out["total"] = hits.size();
  out["nextCursor"] = page.next_cursor;
  return KbToolOutcome::of_object(std::move(out));
}

// --- get_node ---

Json kb_fact_reference(const std::unordered_map<std::string_view, std::string_view>& names, const std::string& id) {
  Json reference = Json::object();
  reference["id"] = id;
  const auto found = names.find(id);
  // An id missing from `names` gets an empty name, so the reference keeps its shape and the id can
  // still be used.
  reference["name"] = found == names.end() ? std::string() : std::string(found->second);
  return reference;
}

void add_argument_tail(Json& entry, const KbChain& chain) {
  entry["topic"] = chain.topic ? Json(*chain.topic) : Json(nullptr);
  entry["relation"] = chain.relation;
  entry["attribution"] = chain.attribution ? Json(*chain.attribution) : Json(nullptr);
}

KbToolOutcome get_node(const KnowledgeSource& knowledge, const Json& arguments) {
  if (auto checked = kb_check_parameters(arguments, kNodeParameters); !checked) {
    return KbToolOutcome::of_error(checked.error());
  }
  auto id = kb_read_text(arguments, "id");
  if (!id) return KbToolOutcome::of_error(id.error());
  auto limit = kb_read_whole_number(arguments, "limit", kKbNodeArguments, 1, kKbNodeArgumentsMax);
  if (!limit) return KbToolOutcome::of_error(limit.error());
  auto from = kb_read_cursor(arguments);
  if (!from) return KbToolOutcome::of_error(from.error());
  auto read = knowledge.read_shared_knowledge_map();
  if (!read) return KbToolOutcome::of_error(kb_read_failure(read.error()));
  const KbKnowledgeMap* map = read->get();
  // If several facts carry the id, the first one in the map is answered.
  const auto found = std::find_if(map->facts.begin(), map->facts.end(), [&](const KbFact& f) { return f.id == *id; });
  if (found == map->facts.end()) return KbToolOutcome::of_error("no fact with id \"" + *id + "\"");
  const KbFact& fact = *found;

  // The fact's arguments as one paged list: those that conclude it, then those it is a premise
  // of, each in stored order. Only the page's entries are written, so a fact of very many
  // arguments costs one pass over them and a page of bounded size.
  std::vector<const KbChain*> concluding;
  std::vector<const KbChain*> premise_in;
  for (const KbChain& chain : map->arguments) {
    // The two tests are independent: a chain that has the fact both as conclusion and as premise
    // goes into both lists and counts once in each total. A premise named twice in one chain still
    // adds the chain once.
    if (chain.conclusion == fact.id) concluding.push_back(&chain);
    if (std::find(chain.premises.begin(), chain.premises.end(), fact.id) != chain.premises.end()) {
      premise_in.push_back(&chain);
    }
  }
  const KbPage page = kb_page(concluding.size() + premise_in.size(), *from, *limit);
  // Cuts the joint page down to one of the two lists, which starts at `offset`. With 5 concluding
  // chains, 8 premise chains and the page [4, 8), the first list gives [4, 5) and the second [0,
  // 3). A list wholly outside the page gives an empty range.
  const auto page_part = [&page](std::size_t offset, std::size_t size) {
    const std::size_t begin = std::clamp(page.begin, offset, offset + size) - offset;
    const std::size_t end = std::clamp(page.end, offset, offset + size) - offset;
    return std::pair{begin, end};
  };
  const auto [concluding_begin, concluding_end] = page_part(0, concluding.size());
  const auto [premise_begin, premise_end] = page_part(concluding.size(), premise_in.size());

  // The names of the facts the page refers to (the first fact of an id keeps it).
  std::unordered_map<std::string_view, std::string_view> names;
  {
    // Gathered first so that one pass over the facts finds all the names. A search per reference
    // would run through the whole map each time.
    std::unordered_set<std::string_view> wanted;
    for (std::size_t i = concluding_begin; i < concluding_end; ++i) {
      for (const std::string& premise : concluding[i]->premises) wanted.insert(premise);
    }
    for (std::size_t i = premise_begin; i < premise_end; ++i) {
      wanted.insert(premise_in[i]->conclusion);
      for (const std::string& premise : premise_in[i]->premises) wanted.insert(premise);
    }
    for (const KbFact& each : map->facts) {
      // Ends the pass as soon as each wanted id has its name, or at once when the page refers to
      // nothing.
      if (wanted.empty() || names.size() == wanted.size()) break;
      // Emplace keeps an entry that is already there, which is what lets the first fact of an id
      // win, just as in the lookup of the fact itself.
      if (wanted.contains(each.id)) names.emplace(each.id, each.name);
    }
  }

  Json concluded_by = Json::array();
  for (std::size_t i = concluding_begin; i < concluding_end; ++i) {
    const KbChain& chain = *concluding[i];
    Json entry = Json::object();
    Json premises = Json::array();
    for (const std::string& premise : chain.premises) premises.push_back(kb_fact_reference(names, premise));
    entry["premises"] = std::move(premises);
    add_argument_tail(entry, chain);
    concluded_by.push_back(std::move(entry));
  }
  Json premise_of = Json::array();
  for (std::size_t i = premise_begin; i < premise_end; ++i) {
    const KbChain& chain = *premise_in[i];
    Json entry = Json::object();
    entry["conclusion"] = kb_fact_reference(names, chain.conclusion);
    Json others = Json::array();
    for (const std::string& premise : chain.premises) {
      // The fact asked for is left out of its own companions. If it was the sole premise, the list
      // is empty.
      if (premise != fact.id) others.push_back(kb_fact_reference(names, premise));
    }
    entry["withPremises"] = std::move(others);
    add_argument_tail(entry, chain);
    premise_of.push_back(std::move(entry));
  }

  Json out = Json::object();
  out["id"] = fact.id;
  out["name"] = fact.name;
  out["statement"] = fact.statement;
  out["aliases"] = fact.aliases;
  out["discipline"] = fact.discipline ? Json(*fact.discipline) : Json(nullptr);
  out["createdAt"] = fact.created_at ? Json(*fact.created_at) : Json(nullptr);
  out["marks"] = base::to_json_value(fact.marks);
  out["review"] = fact.review ? base::to_json_value(*fact.review) : Json(nullptr);
  Json sources = Json::array();
  for (const KbSourceRef& source : fact.sources) sources.push_back(base::to_json_value(source));
  out["sources"] = std::move(sources);
  out["concludedBy"] = std::move(concluded_by);
  out["premiseOf"] = std::move(premise_of);
  // The totals cover both lists in full, while the cursor counts through them as one: with 5 and 8
  // the positions run from 0 to 12.
  out["concludedByTotal"] = concluding.size();
  out["premiseOfTotal"] = premise_in.size();
  out["nextCursor"] = page.next_cursor;
  Json provenance = Json::array();
  // Provenance is capped, not paged: the cursor moves through the arguments alone, so the entries
  // cut here do not turn up on a later page.
  for (std::size_t i = 0; i < fact.provenance.size() && i < kKbNodeProvenance; ++i) {
    provenance.push_back(base::to_json_value(fact.provenance[i]));
  }
  out["provenance"] = std::move(provenance);
  if (fact.provenance.size() > kKbNodeProvenance) out["moreProvenance"] = fact.provenance.size() - kKbNodeProvenance;
  return KbToolOutcome::of_object(std::move(out));
}

// --- list_sessions ---

KbToolOutcome list_sessions(const KnowledgeSource& knowledge, const Json& arguments) {
  if (auto checked = kb_check_parameters(arguments, kListParameters); !checked) {
    return KbToolOutcome::of_error(checked.error());
  }
  // Unlike in the search, the query may be missing. A blank one is treated the same way and
  // filters nothing, whereas search_knowledge answers that it is required.
  std::optional<std::string> query;
  if (const Json* given = argument(arguments, "query")) {
    if (!given->is_string()) return KbToolOutcome::of_error("\"query\" must be a string");
    std::string_view trimmed = base::trim(given->get_ref<const std::string&>());
    if (!trimmed.empty()) query = base::to_lower(trimmed);
  }
  if (query) {
    // Measured after trimming and lowering, so spaces around the words do not count.
    if (auto too_long = kb_query_too_long(*query)) return KbToolOutcome::of_error(std::move(*too_long));
  }
  auto listing = kb_read_listing(arguments, knowledge, 20, 100);
  if (!listing) return KbToolOutcome::of_error(listing.error());

  // No limit on the number of words here: each one must be in the title. The length check above is
  // what bounds them.
  const std::vector<std::string> words = query ? kb_query_words(*query, std::nullopt) : std::vector<std::string>{};
  auto sessions = knowledge.list_kb_sessions();
  if (!sessions) return KbToolOutcome::of_error(kb_read_failure(sessions.error()));
  std::vector<const KbSessionSummary*> kept;
  for (const KbSessionSummary& row : *sessions) {
    if (!kb_discipline_matches(listing->discipline, row.discipline)) continue;
    if (!words.empty()) {
      const std::string title = base::to_lower(row.title);
      // Words match as parts of the title in any order, so "photo" finds "Photosynthesis basics".
      if (!std::all_of(words.begin(), words.end(), [&](const std::string& w) { return contains(title, w); })) continue;
    }
    // Points into `sessions`, which therefore has to stay unchanged until the rows are written.
    // The order of the source, most recent first, is kept.
    kept.push_back(&row);
  }
  const KbPage page = kb_page(kept.size(), listing->from, listing->limit);
  Json rows = Json::array();
  for (std::size_t i = page.begin; i < page.end; ++i) rows.push_back(session_summary_to_json(*kept[i]));
  Json out = Json::object();
  out["sessions"] = std::move(rows);
  out["total"] = kept.size();
  out["nextCursor"] = page.next_cursor;
  return KbToolOutcome::of_object(std::move(out));
}

// --- get_session ---

Json annotations_in(const std::vector<KbAnnotation>& all, std::uint64_t from, std::uint64_t next) {
  Json out = Json::array();
  for (const KbAnnotation& annotation : all) {
    // `next` is exclusive, so an annotation on the first message of the following page comes with
    // that page and is not sent twice.
    if (annotation.message_index >= from && annotation.message_index < next) {
      out.push_back(kb_annotation_to_json(annotation));
    }
  }
  return out;
}

// Pages by message position, bounded by a number of messages as well as by the bytes of their
// text. A start past the end is no error: it gives an empty page without a next position.
KbToolOutcome get_session(const KnowledgeSource& knowledge, const Json& arguments) {
  if (auto checked = kb_check_parameters(arguments, kSessionParameters); !checked) {
    return KbToolOutcome::of_error(checked.error());
  }
  auto id = kb_read_text(arguments, "id");
  if (!id) return KbToolOutcome::of_error(id.error());
  auto from = kb_read_whole_number(arguments, "fromMessage", 0, 0, kNoUpperBound);
  if (!from) return KbToolOutcome::of_error(from.error());
  auto limit = kb_read_whole_number(arguments, "limit", 30, 1, 100);
  if (!limit) return KbToolOutcome::of_error(limit.error());

  auto read = knowledge.read_kb_session(*id);
  if (!read) return KbToolOutcome::of_error(kb_read_failure(read.error()));
  // The outer value says whether the read worked, the inner one whether there is such a session;
  // both must be checked before `**read`.
  if (!*read) return KbToolOutcome::of_error("no session with id \"" + *id + "\"");
  const KbSessionDetail& detail = **read;
  const std::uint64_t count = detail.messages.size();

  Json messages = Json::array();
  std::uint64_t taken = 0;
  std::uint64_t bytes = 0;
  for (std::uint64_t at = *from; at < count && taken < *limit; ++at) {
    const KbMessage& message = detail.messages[static_cast<std::size_t>(at)];
    // The first message is taken whatever its size. Otherwise one longer than the budget would
    // give an empty page whose next position is the same again, and a client would never get past
    // it. With a budget of 100 bytes, texts of 60, 30 and 20 would give a page of two, as the
    // third would make 110.
    if (taken > 0 && bytes + message.text.size() > kKbSessionPageBytes) break;
    bytes += message.text.size();
    messages.push_back(kb_message_to_json(message));
    ++taken;
  }
  // Counts the messages really taken, not the limit, so a page cut short by bytes continues in the
  // right place. Of 45 messages, a page from 30 takes 15 and gives 45, which is not below the
  // count, so nextFromMessage becomes null.
  const std::uint64_t next = *from > kNoUpperBound - taken ? kNoUpperBound : *from + taken;

  Json out = Json::object();
  out["session"] = session_summary_to_json(detail.session);
  out["attachments"] = detail.attachments;
  out["totalMessages"] = count;
  out["fromMessage"] = *from;
  out["messages"] = std::move(messages);
  // Limited to the messages on this page, so highlights and messages can be matched up without a
  // further call.
  out["highlights"] = annotations_in(detail.highlights, *from, next);
  out["bookmarks"] = annotations_in(detail.bookmarks, *from, next);
  out["nextFromMessage"] = next < count ? Json(next) : Json(nullptr);
  return KbToolOutcome::of_object(std::move(out));
}

// --- get_notebook ---

std::string cut_notebook(std::string text) {
  if (text.size() <= kKbNotebookBytes) return text;
  // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) to the start of a character, so
  // that none is cut in half. If the limit falls on the second byte of a three-byte character, the
  // boundary moves back by one and the whole character is left out. Reading text[boundary] is in
  // range because the text is longer than the limit.
  std::size_t boundary = kKbNotebookBytes;
  while (boundary > 0 && (static_cast<unsigned char>(text[boundary]) & 0xC0) == 0x80) --boundary;
  // Prefers to end on a full line: "abc\ndef\ngh" with a boundary of 6 is cut to "abc\n". A text
  // without a line break before the boundary is cut at the boundary itself.
  const std::size_t line_end = std::string_view(text).substr(0, boundary).rfind('\n');
  text.resize(line_end == std::string_view::npos ? boundary : line_end + 1);
  // Added after the cut, so the result may exceed the limit by the length of this note.
  text += kKbNotebookContinues;
  return text;
}

KbToolOutcome get_notebook(const KnowledgeSource& knowledge, const Json& arguments) {
  if (auto checked = kb_check_parameters(arguments, kNotebookParameters); !checked) {
    return KbToolOutcome::of_error(checked.error());
  }
  auto discipline = kb_read_discipline(arguments, knowledge);
  if (!discipline) return KbToolOutcome::of_error(discipline.error());
  // With no discipline given, this passes an empty optional, which asks for the whole map. There
  // is no cursor for the rest of a cut notebook; naming a discipline is the way to a smaller one.
  auto notebook = knowledge.read_notebook_markdown(*discipline);
  if (!notebook) return KbToolOutcome::of_error(kb_read_failure(notebook.error()));
  return KbToolOutcome::of_text(cut_notebook(std::move(*notebook)));
}

}  // namespace

Json kb_input_schema(Json properties, const std::vector<std::string>& required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Left out rather than written as an empty list when a tool has no required parameter.
  if (!required.empty()) schema["required"] = required;
  // Tells clients what kb_check_parameters enforces: an unknown name is refused, not ignored.
  schema["additionalProperties"] = false;
  return schema;
}

// The limits and defaults written as numbers here must agree with those the tools pass to
// kb_read_listing and kb_read_whole_number; a client that trusts the schema would otherwise be
// refused. Names must agree with call_kb_tool.
Json list_kb_tools() {
  const std::string note(kDisciplineNote);
  Json tools = Json::array();

  Json search = Json::object();
  search["query"] = text_property("Words to look for (case-insensitive).");
  search["discipline"] = text_property("Only facts in this discipline. " + note);
  search["limit"] = number_property(1, 50, limit_description("Results per page (default ", 10, ")."));
  search["cursor"] = text_property("nextCursor from the previous page.");
  tools.push_back(tool_definition(
      "search_knowledge", "Search knowledge",
      "Search the learner's knowledge map in Corvanel. Matches every word of the query against fact names, "
      "statements, aliases and the topics of the arguments a fact belongs to. Returns matching facts with their id, "
      "name, statement, discipline, the learner's marks (highlight counts and whether the fact is shaky), "
      "spaced-review strength, and the sessions it was learned in. Results are paged: pass nextCursor back as cursor "
      "for more.",
      kb_input_schema(std::move(search), {"query"})));

  Json node = Json::object();
  node["id"] = text_property("A fact id from search_knowledge or another get_node.");
  // Uses the same constants as get_node itself, so this pair cannot drift apart.
  node["limit"] = number_property(1, kKbNodeArgumentsMax,
                                  limit_description("Arguments per page (default ", kKbNodeArguments, ")."));
  node["cursor"] = text_property("nextCursor from the previous page.");
  tools.push_back(tool_definition(
      "get_node", "Get fact",
      "Read one fact from the learner's knowledge map by id: its full statement and aliases, marks, review strength, "
      "the arguments that conclude it (concludedBy: premises \xE2\x86\x92 this fact, with topic), the arguments it "
      "takes part in as a premise (premiseOf: this fact \xE2\x86\x92 a conclusion) \xE2\x80\x94 each with its "
      "relation (entails, supports, contradicts or respondsTo) and, when named, who argues it \xE2\x80\x94 and where "
      "it was learned (session id, message id and position, and the learner's highlighted passage when one names it). "
      "The arguments are paged, those concluding it first (concludedByTotal and premiseOfTotal count them all): pass "
      "nextCursor back as cursor for more.",
      kb_input_schema(std::move(node), {"id"})));

  Json list = Json::object();
  list["query"] = text_property("Words that must appear in the title (case-insensitive).");
  list["discipline"] = text_property("Only sessions in this discipline. " + note);
  list["limit"] = number_property(1, 100, limit_description("Sessions per page (default ", 20, ")."));
  list["cursor"] = text_property("nextCursor from the previous page.");
  tools.push_back(tool_definition(
      "list_sessions", "List sessions",
      "List the learner's Corvanel study sessions, most recently active first: id, title, kind, discipline, created "
      "and updated times, and message count. Optionally filter by words in the title or by discipline. Paged: pass "
      "nextCursor back as cursor for more.",
      kb_input_schema(std::move(list), {})));

  Json session = Json::object();
  session["id"] = text_property("A session id from list_sessions or a fact's sources.");
  session["fromMessage"] = number_property(0, std::nullopt, "Position of the first message to return (default 0).");
  session["limit"] = number_property(
      1, 100, limit_description("Messages per page (default ", 30, "); a page also stops early when its text grows long."));
  tools.push_back(tool_definition(
      "get_session", "Get session",
      "Read a session's transcript: the learner's and tutor's messages (role, text, time) with the learner's "
      "highlights and bookmarks on them, plus the names of attached files. Tool activity is left out. Paged by "
      "message position: start at fromMessage (default 0) and continue from nextFromMessage until it is null.",
      kb_input_schema(std::move(session), {"id"})));

  Json notebook = Json::object();
  notebook["discipline"] = text_property("Only this discipline. " + note);
  tools.push_back(tool_definition(
      "get_notebook", "Get notebook",
      "Read the learner's notebook: the whole knowledge map as Markdown, grouped by discipline and by the session or "
      "notes file each fact came from, with the arguments behind each fact. Optionally one discipline only.",
      kb_input_schema(std::move(notebook), {})));
  return tools;
}

std::expected<void, std::string> kb_check_parameters(const Json& arguments, std::span<const std::string_view> accepted) {
  // Arguments that are no object pass, since they contain no name to object to; the readers then
  // find each parameter absent.
  if (!arguments.is_object()) return {};
  for (const auto& [key, value] : arguments.items()) {
    if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) continue;
    std::string names;
    for (std::string_view name : accepted) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    // Stops at the first unknown name. A call of get_node with "depth" gets: unknown parameter
    // "depth" (accepted: id, limit, cursor).
    return std::unexpected("unknown parameter " + kb_quoted(key) + " (accepted: " + names + ")");
  }
  return {};
}

// For required texts: absent, null and blank all give "is required", while a value of another type
// gets an error of its own.
std::expected<std::string, std::string> kb_read_text(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  if (value == nullptr) return std::unexpected(kb_quoted(key) + " is required");
  if (!value->is_string()) return std::unexpected(kb_quoted(key) + " must be a string");
  std::string_view trimmed = base::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::unexpected(kb_quoted(key) + " is required");
  // Copied because `trimmed` is a view into the arguments.
  return std::string(trimmed);
}

std::expected<std::optional<std::string>, std::string> kb_read_discipline(const Json& arguments,
                                                                          const KnowledgeSource& knowledge) {
  const Json* value = argument(arguments, "discipline");
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(std::string("\"discipline\" must be a string"));
  std::string_view trimmed = base::trim(value->get_ref<const std::string&>());
  // A blank discipline means no filter, the same as leaving it out.
  if (trimmed.empty()) return std::optional<std::string>();
  std::string lowered = base::to_lower(trimmed);
  // Checked after trimming and lowering, as the table's keys are compared exactly: " Biology " is
  // looked up as "biology". The error quotes the lowered form.
  if (!knowledge.is_known_discipline(lowered)) return std::unexpected("unknown discipline " + kb_quoted(lowered));
  return std::optional<std::string>(std::move(lowered));
}

std::expected<std::uint64_t, std::string> kb_read_whole_number(const Json& arguments, std::string_view key,
                                                               std::uint64_t fallback, std::uint64_t min,
                                                               std::uint64_t max) {
  const Json* value = argument(arguments, key);
  if (value == nullptr) return fallback;
  std::optional<std::uint64_t> whole;
  // The JSON library keeps unsigned and signed integers apart, so a whole number can arrive as
  // either and both are taken. Negative numbers, fractions, 3.0 and the string "3" leave `whole`
  // empty and are refused.
  if (value->is_number_unsigned()) {
    whole = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    whole = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  if (!whole) return std::unexpected(kb_quoted(key) + " must be a whole number");
  // Out of range is an error, not silently clamped: for a search, a limit of 0 or 51 is answered
  // with "must be between 1 and 50".
  if (*whole < min || *whole > max) {
    return std::unexpected(kb_quoted(key) + " must be between " + std::to_string(min) + " and " + std::to_string(max));
  }
  return *whole;
}

std::optional<std::uint64_t> kb_parse_position(std::string_view text) {
  // One leading plus is allowed: "+12" gives 12, while "++12" and "-1" fail the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Covers the empty text as well as a lone "+"; the digit test alone would let both through, as
  // it holds for no characters at all.
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large: 18446744073709551616, one more than 64 bits hold, ends
  // here as none instead of wrapping.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<std::uint64_t, std::string> kb_read_cursor(const Json& arguments) {
  const Json* value = argument(arguments, "cursor");
  // No cursor starts at the first item. A blank string is not the same: it fails to parse and is
  // refused.
  if (value == nullptr) return std::uint64_t{0};
  if (!value->is_string()) return std::unexpected(std::string("\"cursor\" must be a string"));
  auto position = kb_parse_position(base::trim(value->get_ref<const std::string&>()));
  if (!position) return std::unexpected(std::string("\"cursor\" is not one this server issued"));
  // Not compared with the list, whose length is unknown at this point; kb_page deals with
  // positions past the end.
  return *position;
}

std::vector<std::string> kb_query_words(std::string_view lowered_query, std::optional<std::size_t> limit) {
  std::vector<std::string> words;
  for (std::string_view word : base::split_white_space(lowered_query)) {
    // Repeated words are kept, so for "wave wave" each of the two is scored. The limit counts
    // words kept, not the empty pieces skipped here.
    if (word.empty()) continue;
    if (limit && words.size() >= *limit) break;
    words.emplace_back(word);
  }
  return words;
}

bool kb_discipline_matches(const std::optional<std::string>& filter, const std::optional<std::string>& discipline,
                           bool unknown_discipline) {
  // Without a filter everything passes, facts without a discipline or with an unknown one
  // included.
  return !filter || store::discipline_filter_passes(*filter, discipline, unknown_discipline);
}

std::string kb_read_failure(std::string_view error) { return "could not read the knowledge base: " + std::string(error); }

// Describes a call by names and sizes without giving away the values: {"query": "light", "limit":
// 10} becomes "limit:2,query:5". Strings count their bytes, other values the bytes of their JSON
// text.
std::string kb_argument_summary(const Json& arguments) {
  if (!arguments.is_object()) return {};
  std::vector<std::string> items;
  for (const auto& [key, value] : arguments.items()) {
    // The replace handler matters for a nested string that is not valid UTF-8: the default handler
    // would throw from dump.
    const std::size_t length =
        value.is_string() ? value.get_ref<const std::string&>().size()
                          : value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    items.push_back(key + ":" + std::to_string(length));
  }
  // Makes the text independent of the order in which the arguments were given.
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Names are compared exactly. An unknown one gives an error outcome like a bad argument does, so
// the caller can read what went wrong. A new tool needs a branch here as well as its entry in
// list_kb_tools.
KbToolOutcome call_kb_tool(const KnowledgeSource& knowledge, std::string_view name, const Json& arguments) {
  if (name == "search_knowledge") return search_knowledge(knowledge, arguments);
  if (name == "get_node") return get_node(knowledge, arguments);
  if (name == "list_sessions") return list_sessions(knowledge, arguments);
  if (name == "get_session") return get_session(knowledge, arguments);
  if (name == "get_notebook") return get_notebook(knowledge, arguments);
  return KbToolOutcome::of_error("unknown tool \"" + std::string(name) + "\"");
}

}  // namespace corvanel::kb
