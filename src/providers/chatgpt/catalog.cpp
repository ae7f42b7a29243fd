#include "providers/chatgpt/catalog.h"

#include "providers/chatgpt/credential_lease.h"
#include "providers/chatgpt/token_endpoint.h"
#include "providers/transport.h"

#include <algorithm>

namespace corvanel::providers::chatgpt {

namespace asio = boost::asio;
using engine::ThinkingLevel;

namespace {

constexpr std::uint64_t kCatalogWindowMax = 9'007'199'254'740'991ull;  // 2^53 - 1

// A JSON integer written without fraction or exponent, from 1 to `max`.
std::optional<std::uint64_t> catalog_positive_integer(const Json& element, std::string_view key, std::uint64_t max) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value >= 1 && value <= max) return value;
    return std::nullopt;
  }
  const auto value = it->get<std::int64_t>();
  if (value >= 1 && static_cast<std::uint64_t>(value) <= max) return static_cast<std::uint64_t>(value);
  return std::nullopt;
}

bool catalog_entries_equal(const ChatGptCatalogEntry& a, const ChatGptCatalogEntry& b) {
  return a.slug == b.slug && a.display_name == b.display_name && a.context_window == b.context_window &&
         a.reasoning_levels == b.reasoning_levels && a.inputs == b.inputs;
}

bool catalog_lists_equal(const std::vector<ChatGptCatalogEntry>& a, const std::vector<ChatGptCatalogEntry>& b) {
  return std::ranges::equal(a, b, catalog_entries_equal);
}

// The listed entries of the model API's answer, or nothing when the answer is no list.
std::optional<std::vector<ChatGptCatalogEntry>> read_catalog_answer(std::string_view body) {
  auto value = parse_json_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto list = value->find("data");
  if (list == value->end()) list = value->find("models");
  if (list == value->end() || !list->is_array()) return std::nullopt;
  std::vector<ChatGptCatalogEntry> entries;
  for (const auto& element : *list) {
    if (auto entry = parse_catalog_entry(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

std::optional<ThinkingLevel> parse_reasoning_effort(std::string_view effort) {
  if (effort == "minimal") return ThinkingLevel::minimal;
  if (effort == "low") return ThinkingLevel::low;
  if (effort == "medium") return ThinkingLevel::medium;
  if (effort == "high") return ThinkingLevel::high;
  if (effort == "xhigh") return ThinkingLevel::xhigh;
  if (effort == "max") return ThinkingLevel::max;
  return std::nullopt;
}

std::optional<std::uint64_t> catalog_context_window(const Json& element) {
  auto window = catalog_positive_integer(element, "context_window", kCatalogWindowMax);
  if (!window) return std::nullopt;
  if (auto percent = catalog_positive_integer(element, "effective_context_window_percent", 100)) {
    *window = *window * *percent / 100;  // no overflow: the window is below 2^53
  }
  if (*window == 0) return std::nullopt;
  return window;
}

ChatGptCatalogEntry::Inputs catalog_image_input(const Json& element) {
  auto it = element.find("input_modalities");
  if (it == element.end() || !it->is_array()) return ChatGptCatalogEntry::Inputs::unstated;
  const bool image = std::ranges::any_of(*it, [](const Json& m) { return m.is_string() && m.get_ref<const std::string&>() == "image"; });
  return image ? ChatGptCatalogEntry::Inputs::text_and_image : ChatGptCatalogEntry::Inputs::text_only;
}

std::optional<std::vector<ThinkingLevel>> catalog_reasoning_levels(const Json& element) {
  auto it = element.find("supported_reasoning_levels");
  if (it == element.end() || !it->is_array()) return std::nullopt;
  if (it->empty()) return std::vector{ThinkingLevel::off};
  std::vector<ThinkingLevel> levels;
  for (const auto& item : *it) {
    const Json* text = nullptr;
    if (item.is_object()) {
      if (auto effort = item.find("effort"); effort != item.end() && effort->is_string()) text = &*effort;
    } else if (item.is_string()) {
      text = &item;
    }
    if (text == nullptr) continue;
    if (auto level = parse_reasoning_effort(text->get_ref<const std::string&>())) levels.push_back(*level);
  }
  if (levels.empty()) return std::nullopt;
  std::ranges::sort(levels);
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  return levels;
}

std::optional<ChatGptCatalogEntry> parse_catalog_entry(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto visibility = element.find("visibility");
  if (visibility == element.end() || !visibility->is_string() || visibility->get_ref<const std::string&>() != "list") {
    return std::nullopt;
  }
  auto slug = element.find("slug");
  if (slug == element.end() || !slug->is_string() || slug->get_ref<const std::string&>().empty()) return std::nullopt;
  auto name = element.find("display_name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  ChatGptCatalogEntry entry;
  entry.slug = slug->get<std::string>();
  entry.display_name = name->get<std::string>();
  entry.context_window = catalog_context_window(element);
  entry.inputs = catalog_image_input(element);
  entry.reasoning_levels = catalog_reasoning_levels(element);
  return entry;
}

asio::awaitable<std::optional<ChatGptErrorKind>> refresh_chatgpt_catalog(ChatGptManagerPtr manager) {
  struct Start {
    std::uint64_t fetch = 0;
    std::optional<ChatGptLeaseTicket> ticket;
  };
  const Start start = manager->with_state([&](ChatGptState& s) {
    Start out{++s.catalog_fetch_seq, std::nullopt};
    if (!s.record.account) {
      if (!s.catalog.empty()) {
        ++s.catalog_generation;
        s.catalog.clear();
      }
      s.catalog_error.reset();
      ++s.revision;
      return out;
    }
    out.ticket = ChatGptLeaseTicket{s.record.account->id, {}, s.account_generation, s.catalog_generation};
    return out;
  });
  if (!start.ticket) co_return std::nullopt;
  const ChatGptLeaseTicket& ticket = *start.ticket;
  auto fail = [&](ChatGptErrorKind kind) { return manager->record_chatgpt_catalog_failure(start.fetch, kind); };

  auto guard = co_await manager->exchange_lock().lock();
  const base::CancelSignal invalidated = manager->chatgpt_epoch_tokens(false).account;
  if (auto refused = manager->check_chatgpt_lease_ticket(ticket, false, false)) co_return fail(*refused);
  if (manager->chatgpt_token_expiring()) {
    if (auto failed = co_await acquire_chatgpt_lease(manager, invalidated, false)) co_return fail(*failed);
    if (auto refused = manager->check_chatgpt_lease_ticket(ticket, false, false)) co_return fail(*refused);
  }
  auto access = manager->with_state([](ChatGptState& s) -> std::optional<std::string> {
    if (!s.record.account || !s.record.account->tokens) return std::nullopt;
    return s.record.account->tokens->access_token;
  });
  if (!access || access->empty()) co_return fail(ChatGptErrorKind::Scope);

  net::ClientRequest request("GET", models_url(manager->endpoints()));
  request.headers.add("Authorization", "Bearer " + *access);
  request.headers.add("Accept", "application/json");
  net::SendOptions options;
  options.cancel = invalidated;
  auto response = co_await manager->account_client().send(std::move(request), std::move(options));
  if (!response || invalidated.is_cancelled() || response->status < 200 || response->status > 299) {
    co_return fail(ChatGptErrorKind::Catalog);
  }
  auto body = co_await response->body.read_all(kAccountServiceBodyMax);
  if (!body) co_return fail(ChatGptErrorKind::Catalog);
  auto entries = read_catalog_answer(*body);
  if (!entries) co_return fail(ChatGptErrorKind::Catalog);

  enum class Commit { stored, superseded, scope };
  const Commit committed = manager->with_state([&](ChatGptState& s) {
    const auto& account = s.record.account;
    if (s.catalog_fetch_seq != start.fetch || s.account_generation != ticket.account_generation || !account ||
        account->id != ticket.account_id) {
      return Commit::superseded;
    }
    const auto& tokens = account->tokens;
    if (!tokens || !tokens->access_token || tokens->access_token->empty() || !has_required_chatgpt_scopes(tokens->scopes)) {
      return Commit::scope;
    }
    if (!catalog_lists_equal(s.catalog, *entries)) ++s.catalog_generation;
    s.catalog = std::move(*entries);
    s.catalog_error.reset();
    ++s.revision;
    return Commit::stored;
  });
  if (committed == Commit::scope) co_return fail(ChatGptErrorKind::Scope);
  co_return std::nullopt;
}

}  // namespace corvanel::providers::chatgpt
