#pragma once
// ChatGptTokenStore: the ChatGPT sign-in record (a JSON value). With a keychain its three
// tokens ("/account/tokens" members idToken, accessToken, refreshToken) go to the account
// "chatgpt/tokens" as one compact JSON object and the rest of the record to
// chatgpt-credentials.json; without one the whole record goes to the file. The file is
// written with mode 0600. Saves and token moves of one file are serialised by its lock.
#include "base/json.h"
#include "store/secrets/secret_backend.h"
#include "store/store_error.h"

#include <expected>
#include <filesystem>
#include <optional>

namespace corvanel::store::credentials {

inline constexpr std::string_view kChatGptTokensAccount = "chatgpt/tokens";

// Removes the three tokens from the record's "/account/tokens" object and gives them, in the
// order idToken, accessToken, refreshToken (an empty object when there is none).
Json split_chatgpt_tokens(Json& record);

class ChatGptTokenStore {
 public:
  explicit ChatGptTokenStore(std::filesystem::path path);
  ChatGptTokenStore& with_secret_backend(secrets::SecretStore backend);

  // Nothing when no record is stored.
  [[nodiscard]] std::expected<std::optional<Json>, StoreError> load_chatgpt_record() const;
  [[nodiscard]] std::expected<void, StoreError> save_chatgpt_record(const Json& record) const;
  // Moves plain tokens of the file into the keychain (verified); gives how many moved (0 to 3).
  [[nodiscard]] std::expected<std::size_t, StoreError> move_plain_chatgpt_tokens() const;

 private:
  std::filesystem::path path_;
  secrets::SecretStore backend_;
};

}  // namespace corvanel::store::credentials
