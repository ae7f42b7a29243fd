#pragma once
// The knowledge extraction that follows a saved turn: when the map is enabled and enough of the
// chat's teaching prose is not covered yet, the chat's extraction batch runs. Background work:
// failures are logged (and a refusal recorded), the learner is told nothing.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace corvanel::agents::extraction {
class ExtractionRegistry;
}
namespace corvanel::store::session {
struct SessionRecord;
}

namespace corvanel::app::turns {

// `saved`: the chat as the turn's last save wrote it (may be null), read for the decision
// instead of the file; the batch itself reads the file.
boost::asio::awaitable<void> run_post_turn_extraction(
    std::string chat_id, std::shared_ptr<agents::extraction::ExtractionRegistry> registry,
    std::shared_ptr<const store::session::SessionRecord> saved = nullptr);

}  // namespace corvanel::app::turns
