#pragma once
// The knowledge-base endpoint guard as a request layer: the only layer of the knowledge-base
// MCP server's router (it guards nothing of the core's /api/ router, which has its own
// authentication). A request that the guard refuses never reaches the MCP service; one that
// passes is answered by it unchanged. Kept apart from endpoint_guard.h so that the guard's
// state can be shared without the HTTP kit.
//
//   net::Router router;
//   router.route("/mcp").post(mcp_handler);
//   router.layer(kb::kb_bearer_auth(state));
#include "kb/endpoint_guard.h"
#include "net/http.h"

#include <functional>
#include <memory>

namespace corvanel::kb {

net::Layer kb_bearer_auth(std::shared_ptr<KbAccessState> state,
                          std::function<GuardClock::time_point()> now = &GuardClock::now);

}  // namespace corvanel::kb
