// The subscription status and a ChatGPT turn's pre-flight, signed in. Measured:
// GET /api/subscriptions through the router (median of 2,000 calls; goal under 5 ms); the
// pre-flight's own work when the account needs no refresh request (the readiness check
// under the exchange lock; goal under 1 ms); and the whole pre-flight with its refresh
// against a scripted account service on 127.0.0.1 that answers at once (the refresh grant,
// the key-set download and the identity check), for scale.
#include "api/router.h"
#include "api/state.h"
#include "app/subscriptions/turn_preflight.h"
#include "base/async/runtime.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "support/chatgpt_account_service.h"
#include "support/temp_dir.h"
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

using namespace corvanel;

using bench::median_ms;

void sign_in_bench_account(providers::chatgpt::ChatGptManager& manager, bool refreshable) {
  manager.with_state([&](providers::chatgpt::ChatGptState& s) {
    providers::chatgpt::AccountRegistration account;
    account.id = "acct_bench";
    account.client_id = "client-minted";
    account.issuer = manager.endpoints().issuer;
    account.subject = "user-1";
    account.email = "learner@example.com";
    providers::chatgpt::TokenSet tokens;
    tokens.id_token = "id";
    tokens.scopes.assign(std::begin(providers::chatgpt::kRequiredChatGptScopes),
                         std::end(providers::chatgpt::kRequiredChatGptScopes));
    tokens.access_token = "access";
    if (refreshable) tokens.refresh_token = "refresh";
    tokens.expires_at_ms = 4'000'000'000'000ull;
    account.tokens = tokens;
    s.record.account = std::move(account);
  });
}

}  // namespace

int main() {
  base::Runtime rt{2};
  testing::ScriptedAccountService service;
  testing::TempDir dir;
  auto config = api::core_config(dir.path());
  config.chatgpt_endpoints.issuer = service.issuer();
  config.chatgpt_endpoints.api_base = service.issuer() + "/v1";
  auto state = api::new_app_state(config, std::string(64, 'a'), rt.executor());
  auto manager = state->services.chatgpt;
  sign_in_bench_account(*manager, true);
  auto router = api::build_router(state);

  const double status_ms = median_ms(2000, [&] {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + std::string(64, 'a'));
    auto request = net::Request::make("GET", "/api/subscriptions", std::move(headers), "");
    auto response = rt.block_on(router(request));
    if (response.status != 200) std::abort();
  });
  std::printf("GET /api/subscriptions signed in   %8.3f ms median  (goal < 5 ms)\n", status_ms);

  // An answer without an identity token: the refresh is one request, no key-set download.
  service.answer(200, Json{{"access_token", "access-2"}, {"token_type", "Bearer"}, {"expires_in", 3600},
                           {"refresh_token", "refresh-2"}, {"scope", std::string(testing::kAllChatGptScopes)}});
  const double refresh_ms = median_ms(300, [&] {
    if (rt.block_on(app::chatgpt_turn_preflight(manager, base::CancelSignal()))) std::abort();
  });
  std::printf("turn pre-flight with its refresh   %8.3f ms median  (one loopback token request, for scale)\n", refresh_ms);

  sign_in_bench_account(*manager, false);  // nothing to refresh: our own work alone
  const double own_ms = median_ms(2000, [&] { (void)rt.block_on(app::chatgpt_turn_preflight(manager, base::CancelSignal())); });
  std::printf("turn pre-flight, own work          %8.3f ms median  (no network call; goal < 1 ms)\n", own_ms);
  return 0;
}
