#include "notebook/export.h"

#include "notebook/source.h"
#include "store/graph/files.h"
#include "store/graph/model.h"
#include "store/graph/store.h"
#include "store/session/store.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvanel::notebook {
namespace {

constexpr std::string_view kNoDiscipline = "General";

struct SourceInfo {
  NotebookSourceKind kind = NotebookSourceKind::removed;
  std::string label;
  std::optional<std::string> date;
};

std::optional<std::string> date_of(const std::optional<std::string>& timestamp) {
  if (!timestamp || timestamp->size() < 10) return std::nullopt;
  return timestamp->substr(0, 10);
}

// Where the facts of one source key come from: an imported file, a session, or a session that
// no longer reads.
class SourceLabels {
 public:
  SourceLabels(const store::session::ChatStore& chats, std::map<std::string, ImportedNotesOrigin> sources)
      : chats_(chats), sources_(std::move(sources)) {}

  const SourceInfo& of(const std::string& key) {
    if (const auto found = known_.find(key); found != known_.end()) return found->second;
    SourceInfo info;
    if (const auto file = sources_.find(key); file != sources_.end()) {
      info.kind = NotebookSourceKind::notes;
      info.label = session_title_or_untitled(NotesSource{file->second.file_path});
      info.date = date_of(file->second.imported_at);
    } else if (auto record = chats_.load_session(key); record && *record) {
      info.kind = NotebookSourceKind::session;
      info.label = session_title_or_untitled(SessionSource{(*record)->title});
      info.date = date_of((*record)->created_at);
    } else {
      info.label = "Removed session";
    }
    return known_.emplace(key, std::move(info)).first->second;
  }

 private:
  const store::session::ChatStore& chats_;
  std::map<std::string, ImportedNotesOrigin> sources_;
  std::unordered_map<std::string, SourceInfo> known_;
};

std::string chain_line(const store::graph::GraphChain& chain,
                       const std::unordered_map<std::string_view, std::string_view>& names) {
  auto name_of = [&names](const std::string& id) {
    const auto found = names.find(id);
    return found == names.end() ? std::string(id) : std::string(found->second);
  };
  std::string line;
  for (const std::string& premise : chain.premises) {
    if (!line.empty()) line += " + ";
    line += name_of(premise);
  }
  line += " ";
  line += store::graph::chain_relation_name(chain.relation);
  line += " ";
  line += name_of(chain.conclusion);
  return line;
}

}  // namespace

std::expected<NotebookDocument, store::StoreError> build_notebook_document(const store::graph::GraphStore& graph,
                                                                           const store::session::ChatStore& chats,
                                                                           const std::optional<std::string>& discipline,
                                                                           std::string_view exported_at) {
  auto nodes = store::graph::read_node_lines(graph);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto chains = store::graph::read_chain_lines(graph);
  if (!chains) return std::unexpected(std::move(chains.error()));
  auto sources = store::graph::read_sources_doc(graph);
  if (!sources) return std::unexpected(std::move(sources.error()));
  const store::graph::GraphModel model =
      store::graph::build_graph_model(std::move(nodes->records), std::move(chains->records));

  std::unordered_map<std::string_view, std::string_view> names;
  for (const store::graph::GraphNode& node : model.nodes) names.emplace(node.id, node.name);
  std::unordered_map<std::string_view, std::vector<const store::graph::GraphChain*>> concluding;
  for (const store::graph::GraphChain& chain : model.chains) concluding[chain.conclusion].push_back(&chain);

  SourceLabels labels(chats, notebook_import_origins(*sources));
  NotebookDocument document;
  document.exported_at = std::string(exported_at.substr(0, std::min<std::size_t>(10, exported_at.size())));
  // Disciplines and clusters in order of first appearance.
  std::map<std::string, std::size_t> discipline_index;
  std::map<std::string, NotebookNote> sessions;
  std::map<std::string, NotebookNote> notes;
  for (const store::graph::GraphNode& node : model.nodes) {
    if (discipline && node.discipline != discipline) continue;
    const std::string discipline_label = node.discipline.value_or(std::string(kNoDiscipline));
    auto [at, added] = discipline_index.emplace(discipline_label, document.disciplines.size());
    if (added) document.disciplines.push_back({discipline_label, {}});
    NotebookDiscipline& group = document.disciplines[at->second];

    NotebookFact fact{node.name, node.statement, {}, {}};
    for (const store::graph::GraphChain* chain : concluding[node.id]) {
      fact.chains.push_back({chain->topic, chain_line(*chain, names)});
    }
    std::string cluster_label = "Unsourced";
    if (node.first_chat) {
      const SourceInfo& source = labels.of(*node.first_chat);
      cluster_label = source.label;
      fact.sources.push_back({source.kind, source.label, source.date, std::nullopt, false});
      if (source.kind == NotebookSourceKind::session) sessions.emplace(*node.first_chat, NotebookNote{source.label, source.date});
      if (source.kind == NotebookSourceKind::notes) notes.emplace(*node.first_chat, NotebookNote{source.label, source.date});
    }
    auto cluster = std::find_if(group.clusters.begin(), group.clusters.end(),
                                [&cluster_label](const NotebookCluster& c) { return c.label == cluster_label; });
    if (cluster == group.clusters.end()) {
      group.clusters.push_back({cluster_label, {}});
      cluster = std::prev(group.clusters.end());
    }
    cluster->nodes.push_back(std::move(fact));
  }
  for (auto& [key, note] : sessions) document.sessions.push_back(std::move(note));
  for (auto& [key, note] : notes) document.notes.push_back(std::move(note));
  sort_notebook_notes(document.sessions);
  sort_notebook_notes(document.notes);
  return document;
}

std::expected<std::string, store::StoreError> render_notebook_markdown(const store::graph::GraphStore& graph,
                                                                       const store::session::ChatStore& chats,
                                                                       const std::optional<std::string>& discipline,
                                                                       std::string_view exported_at) {
  auto document = build_notebook_document(graph, chats, discipline, exported_at);
  if (!document) return std::unexpected(std::move(document.error()));
  std::string out = "# Notebook\n\nExported ";
  out += exported_at;
  out += "\n";
  if (document->disciplines.empty()) out += "\nNothing has been learned yet.\n";
  for (const NotebookDiscipline& group : document->disciplines) {
    out += "\n## " + group.label + "\n";
    for (const NotebookCluster& cluster : group.clusters) {
      out += "\n### " + cluster.label + "\n";
      for (const NotebookFact& fact : cluster.nodes) {
        out += "\n#### " + fact.name + "\n\n" + fact.statement + "\n";
        if (fact.chains.empty()) continue;
        out += "\n";
        for (const NotebookChainLine& chain : fact.chains) {
          out += "- ";
          if (chain.topic) out += *chain.topic + ": ";
          out += chain.line + "\n";
        }
      }
    }
  }
  return out;
}

}  // namespace corvanel::notebook
