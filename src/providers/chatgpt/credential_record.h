#pragma once
// The stored ChatGPT sign-in record and its strict reading from JSON. Each record is accepted
// as an object keyed by field name or as an array of the fields by position; unknown keys,
// surplus elements and values of the wrong kind are refused with one message, and no partial
// record survives. A record is checked before it is written and after it is read.
#include "base/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::providers::chatgpt {

struct TokenSet {
  std::string id_token;
  std::vector<std::string> scopes;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  bool operator==(const TokenSet&) const = default;
};

struct AccountRegistration {
  std::string id;
  std::string client_id;
  std::string issuer;
  std::string subject;
  std::optional<std::string> email;
  bool reconnect_required = false;
  std::optional<TokenSet> tokens;
  bool operator==(const AccountRegistration&) const = default;
};

struct CredentialRecord {
  std::uint32_t schema_version = 0;
  std::string host_id;
  std::optional<AccountRegistration> account;
  std::optional<bool> background_consent;
  bool operator==(const CredentialRecord&) const = default;
};

// The error is the reading message, such as "missing field `hostId`".
std::expected<CredentialRecord, std::string> credential_record_from_json(const Json& value);
std::expected<AccountRegistration, std::string> account_registration_from_json(const Json& value);
std::expected<TokenSet, std::string> token_set_from_json(const Json& value);

// The first three characters of an OpenAI API secret key: a token of that shape is never a
// plan token and is refused wherever a token is taken.
inline constexpr std::string_view kApiKeyPrefix = "sk-";
// The client id that dynamic registration starts from; never stored.
inline constexpr std::string_view kBootstrapClientId = "dynamic_agent_client";

// `name` followed by " is empty" or " contains control characters" (below U+0020, U+007F to
// U+009F).
std::expected<void, std::string> check_text_field(std::string_view name, std::string_view value);
// The rules a record meets before it is written and after it is read; the first failure's text.
std::expected<void, std::string> validate_credential_record(const CredentialRecord& record);
// The record checked, then as a JSON object in field order without absent fields
// (`reconnectRequired` only when true).
std::expected<Json, std::string> serialize_credential_record(const CredentialRecord& record);
// The stored JSON value read ("record shape: " and the reading message on failure) and checked.
std::expected<CredentialRecord, std::string> parse_credential_record(const Json& value);

// "urn:uuid:" and a random version-4 UUID in upper-case hexadecimal, 45 characters.
std::string new_chatgpt_host_id();

}  // namespace corvanel::providers::chatgpt
