#pragma once
// Changes the learner asks of the knowledge map: deleting a proposition (with the chains that
// use it and the positions left without an owner), and extracting the part of a chat that the
// map does not cover yet.
#include "app/refusal.h"
#include "base/json.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvanel::app {

struct Services;

// {"stats": {"nodesRemoved", "chainsRemoved"}, "graphRevision"}. Refused with conflict
// extraction_running while any extraction run is registered. The deletion holds the extraction
// registry's graph lock from its decisive registry check to its last rewrite, so a merge that
// starts meanwhile waits for it instead of appending to files being rewritten. Refusals: not_found
// "no such node" for an id that is not a proposition's; "your input could not be saved: ..."
// when the map cannot be read or written.
boost::asio::awaitable<std::expected<Json, Refusal>> delete_graph_node(std::shared_ptr<Services> services,
                                                                       std::string node_id);

// Checks the body {"chatId"} (trimmed) and starts the chat's extraction as a detached task on
// `executor`. Refusals: invalid_input "chatId is required"; not_found "unknown session";
// conflict extraction_running when the chat's run is registered; unavailable with the engine
// refusal's code (and its reply members) when the extractor or, then, the auditor has no
// model. Blocking (it reads the settings and opens the engines): run it on the blocking pool.
std::expected<void, Refusal> start_coverage_extraction(const std::shared_ptr<Services>& services,
                                                       const boost::asio::any_io_executor& executor,
                                                       const Json& body);

}  // namespace corvanel::app
