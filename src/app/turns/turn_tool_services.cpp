#include "app/turns/turn_tool_services.h"

#include "agents/tools/graphmap/graph_map.h"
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
  return services;
}

}  // namespace corvanel::app::turns
