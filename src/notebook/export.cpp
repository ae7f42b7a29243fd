/*
 * Gathers the knowledge map's facts, chains and origins from the stores and writes them as one
 * Markdown text. The steps run in a fixed direction: gather_notebook_knowledge reads and filters,
 * group_notebook_facts sorts facts into disciplines and clusters, NotebookFactLinks finds the
 * chains that end in a fact, and write_notebook_markdown joins them. The document layout uses the
 * same steps before the writing, which keeps both outputs grouped and labelled alike. Groups and
 * links refer to facts and chains by their position, so neither vector may be reordered once they
 * are built.
 */
#include "notebook/export.h"

#include "base/parallel.h"
#include "base/unicode.h"
#include "store/graph/store.h"
#include "store/session/store.h"
#include "store/subject.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

namespace corvanel::notebook {
namespace {

constexpr std::string_view kUnsortedFilter = "unsorted";

bool fact_matches_filter(const store::graph::GraphNode& fact, const std::string& filter) {
  // A key the table does not know is not "no key": its fact is listed under "Unsorted" but not
  // picked by the filter.
  return store::discipline_filter_passes(filter, fact.discipline, fact.discipline_unknown);
}

// An origin without a date gets neither the date nor the dash before it.
void append_origin_line(std::string& out, const NotebookOriginEntry& entry) {
  out += "- ";
  out += entry.label;
  if (!entry.date.empty()) {
    out += " — ";
    out += entry.date;
  }
  out += '\n';
}

// The statement on a list item: continuation lines indented under it.
void append_indented_statement(std::string& out, std::string_view statement) {
  // Without the two spaces, a later line could end the list item or start a block of its own in
  // Markdown.
  for (const char c : statement) {
    if (c == '\n') out += "\n  ";
    else out += c;
  }
}

// Loads each fact's home session once, for its origin, and with `loaded` every other session a
// fact's provenance names (not an imported notes file), for the passages; all at once.
void load_fact_sessions(NotebookKnowledge& knowledge, const store::session::ChatStore& chats, NotebookSessions* loaded) {
  // Home sessions come first and those named only in provenance after them. `named` covers both
  // passes, so a session that is both is loaded once, as a home.
  std::vector<std::string_view> ids;
  std::unordered_set<std::string_view> named;  // views into the facts, which stay put
  for (const auto& fact : knowledge.facts) {
    // Chats that already have an origin are imported notes, and there is no session to load for
    // them.
    if (fact.first_chat && !knowledge.origins.contains(*fact.first_chat) && named.insert(*fact.first_chat).second) {
      ids.push_back(*fact.first_chat);
    }
  }
  // Marks where the homes end. With ids h1, h2, p1 it is 2: h1 and h2 get an origin, while p1 is
  // only handed on for its passages.
  const std::size_t homes = ids.size();
  if (loaded) {
    for (const auto& fact : knowledge.facts) {
      for (const auto& point : fact.provenance) {
        const auto origin = knowledge.origins.find(point.chat_id);
        if (origin != knowledge.origins.end() && origin->second.kind == NotebookOriginKind::imported_notes) continue;
        if (named.insert(point.chat_id).second) ids.push_back(point.chat_id);
      }
    }
  }
  // The loop below pairs results with ids by position, so it needs one record per id in the same
  // order.
  std::vector<store::session::ChatStore::LoadedSession> records = chats.load_sessions(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto& record = records[i];
    // Covers both a failed read and a session that is not there, so one bad session file does not
    // fail the whole notebook.
    if (!record || !*record) continue;  // a home that no longer reads counts as removed
    if (i < homes) {
      // Copies the date and title before the record is moved into `loaded` below; the other order
      // would read a moved-from record.
      knowledge.origins.emplace(std::string(ids[i]),
                                NotebookOrigin{NotebookOriginKind::session, (*record)->created_at, (*record)->title});
    }
    if (loaded) loaded->emplace(std::string(ids[i]), std::move(**record));
  }
}

}  // namespace

std::expected<NotebookKnowledge, store::StoreError> gather_notebook_knowledge(
    const store::graph::GraphStore& graph, const store::session::ChatStore& chats,
    const std::optional<std::string>& discipline, NotebookSessions* loaded) {
  // Empty until its reader has run. `sources` stays empty when the facts did not read, which the
  // checks after the two branches have to respect.
  std::optional<std::expected<store::graph::GraphLines<store::graph::GraphNode>, store::StoreError>> nodes;
  std::optional<std::expected<store::graph::GraphLines<store::graph::GraphChain>, store::StoreError>> chains;
  std::optional<std::expected<store::graph::SourcesDoc, store::StoreError>> sources;
  NotebookKnowledge knowledge;
  // The chains are read while the facts and the sessions they name are: neither waits on the
  // other, and each is a large part of the whole.
  base::run_alongside([&] { chains = store::graph::read_chain_lines(graph); },
                      [&] {
                        nodes = store::graph::read_node_lines(graph);
                        // Ends this branch early; the error stays in `nodes` and is returned once
                        // the chains have been read too.
                        if (!*nodes) return;
                        sources = store::graph::read_sources_doc(graph);
                        if (!*sources) return;
                        // Only this branch touches `knowledge` while both run; the chains wait in
                        // their own variable until the end.
                        knowledge.facts = std::move((*nodes)->records);
                        // Filtered before any session is loaded, so the sessions of dropped facts
                        // are not read.
                        if (discipline) {
                          std::erase_if(knowledge.facts, [&](const store::graph::GraphNode& fact) {
                            return !fact_matches_filter(fact, *discipline);
                          });
                        }
                        // Must be in place before the sessions are loaded, since
                        // load_fact_sessions uses it to tell imported notes from sessions.
                        knowledge.origins = notebook_import_origins(**sources);
                        load_fact_sessions(knowledge, chats, loaded);
                      });
  // The facts are checked before the sources because `sources` has a value only if the facts read.
  // With several failures, the first in this order is the one reported.
  if (!*nodes) return std::unexpected(std::move(nodes->error()));
  if (!*chains) return std::unexpected(std::move(chains->error()));
  if (!*sources) return std::unexpected(std::move(sources->error()));
  knowledge.chains = std::move((*chains)->records);
  if (discipline) {
    // A chain stays only if its conclusion and all its premises were kept. Otherwise a chain line
    // would show the bare id of a fact that the filter dropped.
    std::unordered_set<std::string_view> kept;
    for (const auto& fact : knowledge.facts) kept.insert(fact.id);
    std::erase_if(knowledge.chains, [&kept](const store::graph::GraphChain& chain) {
      return !kept.contains(chain.conclusion) ||
             !std::ranges::all_of(chain.premises, [&kept](const std::string& id) { return kept.contains(id); });
    });
  }
  return knowledge;
}

// Opens groups and clusters as facts first need them and files each fact by position, so positions
// rise within a cluster and clusters stay in order of first appearance. Only the groups are sorted
// at the end. Facts labelled Physics, none, Biology, Physics give Biology {2}, Physics {0, 3},
// then the unlabelled group {1}.
std::vector<NotebookFactGroup> group_notebook_facts(const std::vector<store::graph::GraphNode>& facts) {
  std::vector<NotebookFactGroup> groups;
  // Group and cluster positions by key: a map has hundreds of sessions per discipline.
  std::unordered_map<std::string_view, std::size_t> group_of_label;
  std::optional<std::size_t> unlabelled;
  std::vector<std::unordered_map<std::string_view, std::size_t>> cluster_of_key;
  std::vector<std::optional<std::size_t>> keyless;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const auto label = facts[i].discipline ? store::discipline_label(*facts[i].discipline) : std::nullopt;
    // The three vectors grow together, so one group number indexes the group, its cluster
    // positions and its cluster without a key.
    const auto open_group = [&](std::optional<std::string> group_label) {
      groups.push_back({std::move(group_label), {}});
      cluster_of_key.emplace_back();
      keyless.emplace_back();
      return groups.size() - 1;
    };
    std::size_t group = 0;
    if (label) {
      const auto found = group_of_label.find(*label);
      group = found != group_of_label.end() ? found->second
                                            : group_of_label.emplace(*label, open_group(std::string(*label))).first->second;
    } else {
      if (!unlabelled) unlabelled = open_group(std::nullopt);
      group = *unlabelled;
    }
    std::size_t cluster = 0;
    if (const auto& key = facts[i].first_chat) {
      // The number offered is the next free one. If the key is already there, emplace ignores it
      // and answers the existing cluster, so a cluster is pushed only when one was added.
      const auto [at, added] = cluster_of_key[group].emplace(*key, groups[group].clusters.size());
      if (added) groups[group].clusters.push_back({key, {}});
      cluster = at->second;
    } else {
      // Facts without a home chat share one cluster per group, opened at the place where the first
      // of them turns up.
      if (!keyless[group]) {
        keyless[group] = groups[group].clusters.size();
        groups[group].clusters.push_back({std::nullopt, {}});
      }
      cluster = *keyless[group];
    }
    groups[group].clusters[cluster].facts.push_back(i);
  }
  // Runs last because the lookup tables above hold positions from before the sort. Groups without
  // a label go to the end, the others in byte order of their labels.
  std::ranges::stable_sort(groups, [](const NotebookFactGroup& a, const NotebookFactGroup& b) {
    if (!a.label || !b.label) return a.label.has_value() && !b.label.has_value();
    return *a.label < *b.label;
  });
  return groups;
}

// A missing key and a missing origin differ: the first fact names no chat, the second names one
// that could not be found.
std::string notebook_cluster_label(const NotebookFactCluster& cluster, const NotebookOriginMap& origins) {
  if (!cluster.key) return "Other";
  const auto origin = origins.find(*cluster.key);
  return origin == origins.end() ? "Removed session" : session_title_or_untitled(origin->second);
}

// Lists the chats that facts have as their home, each once, and leaves out those without an
// origin. A chat named only in provenance does not appear.
NotebookOriginLists collect_notebook_origins(const std::vector<store::graph::GraphNode>& facts,
                                             const NotebookOriginMap& origins) {
  NotebookOriginLists lists;
  std::unordered_set<std::string_view> seen;
  for (const auto& fact : facts) {
    if (!fact.first_chat || !seen.insert(*fact.first_chat).second) continue;
    const auto origin = origins.find(*fact.first_chat);
    if (origin == origins.end()) continue;
    NotebookOriginEntry entry{session_title_or_untitled(origin->second),
                              origin->second.date ? short_date(*origin->second.date) : std::string()};
    auto& list = origin->second.kind == NotebookOriginKind::imported_notes ? lists.imported_notes : lists.sessions;
    list.push_back(std::move(entry));
  }
  const auto by_date_then_label = [](const NotebookOriginEntry& a, const NotebookOriginEntry& b) {
    // Dates are compared as text, so entries without one come first. The sorts are stable: entries
    // equal in date and label keep the order of the facts.
    if (a.date != b.date) return a.date < b.date;
    return a.label < b.label;
  };
  std::ranges::stable_sort(lists.sessions, by_date_then_label);
  std::ranges::stable_sort(lists.imported_notes, by_date_then_label);
  return lists;
}

namespace {

// `name_of(id)` answers a fact's name.
template <class NameOf>
std::string chain_line(const store::graph::GraphChain& chain, const NameOf& name_of) {
  std::string line;
  for (const std::string& premise : chain.premises) {
    if (!line.empty()) line += " + ";
    line += name_of(premise);
  }
  using store::graph::ChainRelation;
  // Returns before the attribution is looked at, so an entailment is written without one.
  if (chain.relation == ChainRelation::entails) {
    line += " → ";
    line += name_of(chain.conclusion);
    return line;
  }
  switch (chain.relation) {
    case ChainRelation::supports: line += " supports "; break;
    case ChainRelation::contradicts: line += " contradicts "; break;
    default: line += " responds to "; break;
  }
  line += name_of(chain.conclusion);
  const std::string_view attribution = chain.attribution ? base::trim(*chain.attribution) : std::string_view();
  if (!attribution.empty()) {
    line += " (";
    line += attribution;
    line += ')';
  }
  return line;
}

}  // namespace

// Groups chains by conclusion with a counting sort. For three facts and chains ending in facts 2,
// 0, 2 the counts are 0, 1, 0, 2, their running sums 0, 1, 1, 3, and the placed chains 1, 0, 2.
// Fact 2 then owns slots 1 and 2, and fact 1 an empty range. The extra last entry gives the final
// fact an end, and keeps the vector non-empty when there are no facts.
NotebookFactLinks::NotebookFactLinks(const NotebookKnowledge& knowledge)
    : knowledge_(knowledge), ids_(knowledge.facts), first_concluding_(knowledge.facts.size() + 1, 0) {
  // Counted first, then placed: one block for every fact's chains, in chain order.
  std::vector<std::optional<std::uint32_t>> conclusion_of(knowledge.chains.size());
  for (std::size_t c = 0; c < knowledge.chains.size(); ++c) {
    conclusion_of[c] = ids_.find(knowledge.chains[c].conclusion);
    // Counted one slot further on, so that after the running sums a fact's own slot holds its
    // start. A chain whose conclusion is not among the facts is not listed at all.
    if (conclusion_of[c]) ++first_concluding_[*conclusion_of[c] + 1];
  }
  for (std::size_t i = 1; i < first_concluding_.size(); ++i) first_concluding_[i] += first_concluding_[i - 1];
  concluding_.resize(first_concluding_.back());
  // The next free slot of each fact, as a copy: the starts themselves must survive for
  // chains_concluding_in.
  std::vector<std::uint32_t> placed(first_concluding_.begin(), first_concluding_.end() - 1);
  for (std::size_t c = 0; c < conclusion_of.size(); ++c) {
    if (conclusion_of[c]) concluding_[placed[*conclusion_of[c]]++] = static_cast<std::uint32_t>(c);
  }
}

// An id without a fact is shown as it is. The view points either into the knowledge or at the
// caller's `id`, so it must not outlive them.
std::string_view NotebookFactLinks::name_or_id(std::string_view id) const {
  const auto found = ids_.find(id);
  return found ? std::string_view(knowledge_.facts[*found].name) : id;
}

// Answers a view into the shared block, valid as long as this object is. A fact without chains has
// equal start and end and gives an empty span.
std::span<const std::uint32_t> NotebookFactLinks::chains_concluding_in(const store::graph::GraphNode& fact) const {
  const auto found = ids_.find(fact.id);
  if (!found) return {};
  return std::span<const std::uint32_t>(concluding_).subspan(first_concluding_[*found],
                                                             first_concluding_[*found + 1] - first_concluding_[*found]);
}

std::string format_chain_line(const store::graph::GraphChain& chain, const NotebookFactLinks& links) {
  return chain_line(chain, [&links](std::string_view id) { return links.name_or_id(id); });
}

// Writes the headings, facts and chain lines in group order, then the origin lists. Names and
// statements are trimmed first, since blanks inside the bold marks would stop Markdown from
// reading them as bold.
std::string write_notebook_markdown(const NotebookKnowledge& knowledge, std::string_view exported_at) {
  std::string out = "# Notebook\n\n*Exported " + short_date(exported_at) + ".*\n";
  if (knowledge.facts.empty()) {
    out += "\nYour knowledge map is empty — nothing has been extracted yet. Start a session or import notes to build it.\n";
    return out;
  }
  // Built once for the whole text; building it goes through all facts and chains.
  const NotebookFactLinks links(knowledge);
  for (const NotebookFactGroup& group : group_notebook_facts(knowledge.facts)) {
    out += "\n## " + group.label.value_or("Unsorted") + "\n";
    for (const NotebookFactCluster& cluster : group.clusters) {
      out += "\n### " + notebook_cluster_label(cluster, knowledge.origins) + "\n\n";
      for (const std::size_t position : cluster.facts) {
        const auto& fact = knowledge.facts[position];
        out += "- **";
        out += base::trim(fact.name);
        out += "** — ";
        append_indented_statement(out, base::trim(fact.statement));
        out += '\n';
        // A chain is written under the fact it concludes in, not under its premises, so it appears
        // in one place.
        for (const std::uint32_t c : links.chains_concluding_in(fact)) {
          const auto& chain = knowledge.chains[c];
          const std::string_view topic = chain.topic ? base::trim(*chain.topic) : std::string_view();
          out += "  - ";
          if (!topic.empty()) {
            out += '*';
            out += topic;
            out += ":* ";
          }
          out += format_chain_line(chain, links);
          out += '\n';
        }
      }
    }
  }
  const NotebookOriginLists origins = collect_notebook_origins(knowledge.facts, knowledge.origins);
  // The heading is written only when there are entries, so no section stands empty.
  if (!origins.sessions.empty()) {
    out += "\n## Sessions\n\n";
    for (const auto& entry : origins.sessions) append_origin_line(out, entry);
  }
  if (!origins.imported_notes.empty()) {
    out += "\n## Imported notes\n\n";
    for (const auto& entry : origins.imported_notes) append_origin_line(out, entry);
  }
  return out;
}

std::expected<std::string, store::StoreError> render_notebook_markdown(const store::graph::GraphStore& graph,
                                                                       const store::session::ChatStore& chats,
                                                                       const std::optional<std::string>& discipline,
                                                                       std::string_view exported_at) {
  // No place for loaded sessions is passed: the Markdown needs titles and dates but no passages,
  // so only home sessions are read.
  auto knowledge = gather_notebook_knowledge(graph, chats, discipline);
  if (!knowledge) return std::unexpected(std::move(knowledge.error()));
  return write_notebook_markdown(*knowledge, exported_at);
}

}  // namespace corvanel::notebook
