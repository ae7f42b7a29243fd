#pragma once
// The stored ChatGPT sign-in record and its strict reading from JSON. Each record is accepted
// as an object keyed by field name or as an array of the fields by position; unknown keys,
// surplus elements and values of the wrong kind are refused with one message, and no partial
// record survives. Writing and checking the record belong to the sign-in work.
#include "base/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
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

}  // namespace corvanel::providers::chatgpt
