#pragma once
// At every start with a keychain: moves API keys left plain in auth.json and ChatGPT tokens
// left plain in chatgpt-credentials.json into the keychain. Never fails; a file that could not
// be moved is logged and tried again at the next start, its secrets still usable where they are.
#include "store/secrets/secret_backend.h"

#include <cstddef>
#include <filesystem>

namespace corvanel::store::credentials {

struct MigrationSummary {
  std::size_t api_keys = 0;
  std::size_t chatgpt_tokens = 0;
  std::size_t failures = 0;  // files whose move failed, 0 to 2
};

MigrationSummary migrate_plaintext_credentials(const std::filesystem::path& data_dir,
                                               const secrets::SecretStore& store);

}  // namespace corvanel::store::credentials
