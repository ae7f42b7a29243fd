#include "app/turns/turn_tool_services.h"

#include "agents/jobs/job_lifecycle.h"
#include "agents/tools/graphmap/graph_map.h"
#include "app/catalog/book_list.h"
#include "app/review/items.h"
#include "app/services.h"
#include "store/attachments/store.h"

namespace corvanel::app::turns {

agents::turn::TurnToolServices turn_tool_services(const Services& state) {
  agents::turn::TurnToolServices services;
  services.graph_map = state.graph_map;
  if (state.attachments) services.attachments_root = state.attachments->root();
  // Without it a practice session's problem targets and open-response node ids would be
  // stored as the model wrote them, names and stray blanks included.
  services.practice = state.node_resolver;
  services.openstax_reader = state.openstax_reader;
  services.job_dispatcher = turn_job_dispatcher(state);
  if (state.graph && state.chats) {
    services.review_item_resolver =
        review_item_resolver(std::make_shared<const GraphReviewItems>(state.graph, state.chats));
  }
  // Titles from the book list as it stands: the prompt is built without waiting for the network
  // (without a list, or for a book not in it, the title its id gives).
  if (auto books = state.subjecting.books) {
    services.book_title_lookup = [books](std::string_view book_id) { return books->title_by_id(book_id); };
  }
  return services;
}

agents::jobs::JobDispatcherPtr turn_job_dispatcher(const Services& state) {
  if (!state.agent_services || !state.agent_services->executor) return nullptr;
  return agents::jobs::new_job_dispatcher(state.agent_services);
}

}  // namespace corvanel::app::turns
