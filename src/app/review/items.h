#pragma once
// The items of a review turn: for each proposition id of a review sitting, the record the
// review section of the turn's prompt lists (its name and statement, the chain it belongs to,
// whether it came only from general-interest sessions, whether it is argued rather than
// recalled). `GraphReviewItems` reads the knowledge map and the sessions the requested
// propositions came from afresh for every call and never fails: when the map does not read,
// every item is listed as gone from the map, so a review turn can always run. Read-only; no
// lock is taken. Blocking file work: it runs inside the turn's prompt assembly.
//
//   auto resolver = review_item_resolver(std::make_shared<GraphReviewItems>(graph, chats));
//   services.review_item_resolver = resolver;   // a turn's TurnToolServices
#include "agents/prompts/review_section.h"
#include "store/graph/model.h"
#include "store/session/node_marks.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::store::graph {
class GraphStore;
}
namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::app {

// One item of a review turn: the very record the prompt's review section lists.
using ReviewSessionItem = agents::prompts::ReviewPromptItem;

// Node id -> name over the whole map; views into the model's nodes.
using NodeNameIndex = std::unordered_map<std::string_view, std::string_view>;

// The names of linked propositions an item lists at most.
inline constexpr std::size_t kReviewLinkedNames = 4;

NodeNameIndex node_name_index(const store::graph::GraphModel& graph);

// The item of one requested id: not in the map (no name, statement or chain) when no node has
// the id; else its entailment chains' topic and linked names, whether every session it came
// from is a general-interest one, and whether it is to be argued.
ReviewSessionItem build_review_item(std::string_view id, const store::graph::GraphModel& graph,
                                    const NodeNameIndex& names, const store::session::SessionsById& sessions);

// A proposition is argued when a chain of another relation than entailment touches it, or
// when the learner marked it confusing and it belongs (by its own discipline, else by the
// subject of the first session it came from) to the humanities or the social sciences.
// `node` is the index of the proposition in the map's nodes.
bool should_argue(const store::graph::GraphModel& graph, std::size_t node,
                  const store::session::SessionsById& sessions);

class GraphReviewItems {
 public:
  GraphReviewItems(std::shared_ptr<const store::graph::GraphStore> graph,
                   std::shared_ptr<const store::session::ChatStore> chats);

  // One item per requested id, in request order (repeats included). Reads only the sessions
  // that the requested propositions came from, each once.
  std::vector<ReviewSessionItem> items(const std::vector<std::string>& ids) const;

 private:
  std::shared_ptr<const store::graph::GraphStore> graph_;
  std::shared_ptr<const store::session::ChatStore> chats_;
};

// The provider as the turn's prompt takes it.
agents::prompts::ReviewItemResolver review_item_resolver(std::shared_ptr<const GraphReviewItems> items);

}  // namespace corvanel::app
