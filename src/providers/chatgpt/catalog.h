#pragma once
// The live model catalogue of the connected ChatGPT account: the model API's list for the
// plan, fetched with the account's access token (refreshed first when it is about to expire),
// reduced to the listed entries and stored in the manager. Only the fetch that started last
// commits; an invalidation of the account (sign-out, disconnect, a refused refresh) cancels
// a fetch in flight and keeps it from committing.
#include "base/json.h"
#include "providers/chatgpt/chatgpt_manager.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace corvanel::providers::chatgpt {

// One element of the answer's list, or nothing when it is not listed ("visibility" exactly
// "list", a non-empty "slug", a string "display_name").
std::optional<ChatGptCatalogEntry> parse_catalog_entry(const Json& element);
std::optional<std::uint64_t> catalog_context_window(const Json& element);
ChatGptCatalogEntry::Inputs catalog_image_input(const Json& element);
std::optional<std::vector<engine::ThinkingLevel>> catalog_reasoning_levels(const Json& element);
std::optional<engine::ThinkingLevel> parse_reasoning_effort(std::string_view effort);

// Fetches and stores the catalogue. The manager's state is the outcome (the cached list, its
// error slot); the kind returned is what stopped a fetch that was still current.
boost::asio::awaitable<std::optional<ChatGptErrorKind>> refresh_chatgpt_catalog(ChatGptManagerPtr manager);

}  // namespace corvanel::providers::chatgpt
