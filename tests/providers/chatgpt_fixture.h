#pragma once
// A ChatGPT manager over a sign-in record in a temporary folder, with the account and the
// catalogue put in place the way the sign-in and the catalogue fetch leave them.
#include "providers/chatgpt/chatgpt_manager.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvanel::providers::chatgpt::testing {

inline std::vector<std::string> all_required_scopes() {
  return {"openid", "profile", "email", "offline_access", "resource.invoke", "chatgpt.tokens.use.direct"};
}

inline ChatGptManagerPtr make_test_manager(boost::asio::any_io_executor executor, ChatGptEndpoints endpoints,
                                           const std::filesystem::path& record_path) {
  auto manager = new_chatgpt_manager(std::move(executor), std::move(endpoints),
                                     store::credentials::ChatGptTokenStore(record_path));
  EXPECT_TRUE(manager.has_value());
  return manager ? *manager : nullptr;
}

// Registers account "acct_1" (client "client-1", subject "user-1") with a full token set and
// invalidates the account state, as a finished sign-in does. Nothing is written.
inline void connect_test_account(ChatGptManager& manager, std::string access_token, std::uint64_t expires_at_ms,
                                 std::optional<std::string> refresh_token = "refresh-1") {
  manager.with_state([&](ChatGptState& s) {
    AccountRegistration account{"acct_1", "client-1", manager.endpoints().issuer, "user-1", "learner@example.com", false,
                                TokenSet{"id-token-1", all_required_scopes(), expires_at_ms, std::move(access_token),
                                         std::move(refresh_token)}};
    s.record.account = std::move(account);
    manager.invalidate_chatgpt_catalog(s);
  });
}

// Stores the catalogue as a successful fetch does.
inline void set_test_catalog(ChatGptManager& manager, std::vector<ChatGptCatalogEntry> entries) {
  manager.with_state([&](ChatGptState& s) {
    s.catalog = std::move(entries);
    ++s.catalog_generation;
    ++s.revision;
  });
}

}  // namespace corvanel::providers::chatgpt::testing
