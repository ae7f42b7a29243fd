/*
 * Runs the two credential stores' moves one after the other against the same backend and gathers
 * counts and failures in one summary. Each store is a temporary built for its single call, and
 * errors end up in the log and the failure count instead of reaching the caller.
 */
#include "store/credentials/migrate.h"

#include "base/log.h"
#include "store/credentials/api_keys.h"
#include "store/credentials/chatgpt_tokens.h"

namespace corvanel::store::credentials {

namespace {
constexpr std::string_view kMigrateLog = "corvanel_store::secrets::migrate";
}

MigrationSummary migrate_plaintext_credentials(const std::filesystem::path& data_dir,
                                               const secrets::SecretStore& store) {
  MigrationSummary summary;
  // Without a backend there is nowhere to move to, so all counts stay zero.
  if (!store) return summary;
  if (auto moved = ApiKeyStore(data_dir / "auth.json").with_secret_backend(store).move_plain_api_keys()) {
    summary.api_keys = *moved;
  } else {
    log::warn(kMigrateLog, "API keys were not moved to the keychain this launch file=auth.json error={}",
              moved.error().text());
    ++summary.failures;
  }
  // Runs even when the API keys failed, as the files are independent.
  if (auto moved =
          ChatGptTokenStore(data_dir / "chatgpt-credentials.json").with_secret_backend(store).move_plain_chatgpt_tokens()) {
    summary.chatgpt_tokens = *moved;
  } else {
    log::warn(kMigrateLog, "ChatGPT tokens were not moved to the keychain this launch file=chatgpt-credentials.json error={}",
              moved.error().text());
    ++summary.failures;
  }
  // Two keys and three tokens log migrated=5; a start that moves nothing logs no summary.
  if (const std::size_t total = summary.api_keys + summary.chatgpt_tokens; total != 0) {
    log::info(kMigrateLog, "moved plaintext credentials into the system keychain migrated={} api_keys={} "
              "chatgpt_tokens={} backend={}", total, summary.api_keys, summary.chatgpt_tokens,
              store->secret_backend_name());
  }
  return summary;
}

}  // namespace corvanel::store::credentials
