/*
 * Converts the stored sign-in record between JSON and its structs, and creates host ids. Reading
 * has two stages: the field tables drive read_record, which checks the shape and the types, and
 * then validate_credential_record checks the content. Writing runs the same validation before it
 * builds any JSON, so a record that reading would refuse for its content is not written either.
 * Failures travel as error texts in std::expected, and the first one found ends the work.
 */
#include "providers/chatgpt/credential_record.h"

#include "base/unicode.h"
#include "platform/random.h"

#include <fmt/format.h>

#include <functional>
#include <limits>

namespace corvanel::providers::chatgpt {

namespace {

using Error = std::string;

// The value met, as the error texts name it.
std::string describe(const Json& v) {
  // The JSON library keeps non-negative parsed integers as unsigned and negative ones as signed,
  // so the two kinds need separate cases to be printed with their full range.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      std::string text = Json(d).dump();
      // A float whose text has neither point nor exponent gets ".0", so that the message does not
      // make it look like an integer.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::string, Error> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Null reads as no value, the same as leaving the field out; any other type but a string is an
// error.
std::expected<std::optional<std::string>, Error> read_optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional(std::move(*s));
}

std::expected<bool, Error> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Reads an integer from 0 to `max`; `name` is the type named in the error. With "u32", 4294967296
// gives "invalid value: integer `4294967296`, expected u32", and a float such as 3.0 is an invalid
// type, not rounded.
std::expected<std::uint64_t, Error> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(v), name));
    return n;
  }
  // The library's is_number_integer also holds for unsigned values, which is why those are handled
  // first; what arrives here is stored as signed, such as a parsed -5.
  if (v.is_number_integer()) return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(v), name));
  return std::unexpected(invalid_type(v, name));
}

// One field: its key, whether it must be given, and how to read its value into the record.
template <class R>
struct Field {
  const char* key;
  bool required;
  std::function<std::expected<void, Error>(const Json&, R&)> read;
};

// Accepts a record in two forms: an object, whose members may come in any order, or an array,
// whose elements are matched to the table by position. The order of a field table is therefore
// part of the stored format, and its required fields must come before the optional ones.
template <class R>
std::expected<R, Error> read_record(const Json& value, const char* name, const std::vector<Field<R>>& fields) {
  R record;
  if (value.is_object()) {
    std::vector<bool> given(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      std::size_t i = 0;
      while (i < fields.size() && key != fields[i].key) ++i;
      // An unknown key fails the whole record instead of being dropped, so a field added to the
      // format must be added to its table too.
      if (i == fields.size()) {
        std::string expected;
        for (const auto& f : fields) expected += (expected.empty() ? "`" : ", `") + std::string(f.key) + "`";
        return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", key, expected));
      }
      if (auto read = fields[i].read(member, record); !read) return std::unexpected(read.error());
      given[i] = true;
    }
    // Runs after all members were read, so a wrong type or an unknown key is reported ahead of a
    // missing field.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !given[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
    }
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        // For TokenSet, three elements are enough, as the two optional tokens come last. With two,
        // expiresAtMs is missing and the text is "invalid length 2, expected struct TokenSet with
        // 5 elements".
        if (fields[i].required) {
          return std::unexpected(
              fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name, fields.size()));
        }
        break;  // the rest are optional and take their defaults
      }
      if (auto read = fields[i].read(value[i], record); !read) return std::unexpected(read.error());
    }
    // Surplus elements are refused only after the known ones were read, so a bad value among those
    // is reported first.
    if (value.size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return record;
  }
  return std::unexpected(invalid_type(value, std::string("struct ") + name));
}

// Passes a failed read on and leaves `dest` untouched, or moves the value in. `Dest` is a type of
// its own so that a plain value can also fill an optional field, as with tokens and account.
template <class T, class Dest>
std::expected<void, Error> assign(std::expected<T, Error> read, Dest& dest) {
  if (!read) return std::unexpected(read.error());
  dest = std::move(*read);
  return {};
}

}  // namespace

std::expected<TokenSet, std::string> token_set_from_json(const Json& value) {
  static const std::vector<Field<TokenSet>> fields = {
      {"idToken", true, [](const Json& v, TokenSet& r) { return assign(read_string(v), r.id_token); }},
      {"scopes", true,
       [](const Json& v, TokenSet& r) -> std::expected<void, Error> {
         if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
         // The list read replaces whatever the record held before; a single element that is not a
         // string fails the whole set.
         r.scopes.clear();
         for (const auto& element : v) {
           auto s = read_string(element);
           if (!s) return std::unexpected(s.error());
           r.scopes.push_back(std::move(*s));
         }
         return {};
       }},
      {"expiresAtMs", true,
       [](const Json& v, TokenSet& r) {
         return assign(read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64"), r.expires_at_ms);
       }},
      {"accessToken", false, [](const Json& v, TokenSet& r) { return assign(read_optional_string(v), r.access_token); }},
      {"refreshToken", false, [](const Json& v, TokenSet& r) { return assign(read_optional_string(v), r.refresh_token); }},
  };
  return read_record(value, "TokenSet", fields);
}

// Null stands for "absent" in email and tokens, but not in reconnectRequired, where read_bool
// refuses it. Nested tokens go through token_set_from_json, so they may take either form as well.
std::expected<AccountRegistration, std::string> account_registration_from_json(const Json& value) {
  static const std::vector<Field<AccountRegistration>> fields = {
      {"id", true, [](const Json& v, AccountRegistration& r) { return assign(read_string(v), r.id); }},
      {"clientId", true, [](const Json& v, AccountRegistration& r) { return assign(read_string(v), r.client_id); }},
      {"issuer", true, [](const Json& v, AccountRegistration& r) { return assign(read_string(v), r.issuer); }},
      {"subject", true, [](const Json& v, AccountRegistration& r) { return assign(read_string(v), r.subject); }},
      {"email", false, [](const Json& v, AccountRegistration& r) { return assign(read_optional_string(v), r.email); }},
      {"reconnectRequired", false,
       [](const Json& v, AccountRegistration& r) { return assign(read_bool(v), r.reconnect_required); }},
      {"tokens", false,
       [](const Json& v, AccountRegistration& r) -> std::expected<void, Error> {
         if (v.is_null()) {
           r.tokens.reset();
           return {};
         }
         return assign(token_set_from_json(v), r.tokens);
       }},
  };
  return read_record(value, "AccountRegistration", fields);
}

std::expected<CredentialRecord, std::string> credential_record_from_json(const Json& value) {
  static const std::vector<Field<CredentialRecord>> fields = {
      {"schemaVersion", true,
       [](const Json& v, CredentialRecord& r) -> std::expected<void, Error> {
         auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
         if (!n) return std::unexpected(n.error());
         // The cast loses nothing, since read_unsigned has already refused values above the 32-bit
         // maximum.
         r.schema_version = static_cast<std::uint32_t>(*n);
         return {};
       }},
      {"hostId", true, [](const Json& v, CredentialRecord& r) { return assign(read_string(v), r.host_id); }},
      {"account", false,
       [](const Json& v, CredentialRecord& r) -> std::expected<void, Error> {
         if (v.is_null()) {
           r.account.reset();
           return {};
         }
         return assign(account_registration_from_json(v), r.account);
       }},
      {"backgroundConsent", false,
       [](const Json& v, CredentialRecord& r) -> std::expected<void, Error> {
         // Null clears the consent to "unset", which is a different state from a stored false.
         if (v.is_null()) {
           r.background_consent.reset();
           return {};
         }
         return assign(read_bool(v), r.background_consent);
       }},
  };
  return read_record(value, "CredentialRecord", fields);
}

std::expected<void, std::string> check_text_field(std::string_view name, std::string_view value) {
  if (value.empty()) return std::unexpected(std::string(name) + " is empty");
  // The test runs on code points, not bytes: the bytes 0x80 to 0x9F also occur inside ordinary
  // characters, such as "À" (C3 80), which a check byte by byte would refuse.
  for (char32_t c : base::decode_utf8(value)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::unexpected(std::string(name) + " contains control characters");
  }
  return {};
}

// Goes from the outside in and stops at the first fault. A record without an account, or an
// account without tokens, is valid as soon as the parts around it are.
std::expected<void, std::string> validate_credential_record(const CredentialRecord& record) {
  if (record.schema_version != 1) return std::unexpected(fmt::format("unsupported schema version {}", record.schema_version));
  if (auto ok = check_text_field("hostId", record.host_id); !ok) return ok;
  if (!record.account) return {};
  const AccountRegistration& account = *record.account;
  if (auto ok = check_text_field("account.id", account.id); !ok) return ok;
  if (auto ok = check_text_field("account.clientId", account.client_id); !ok) return ok;
  if (account.client_id == kBootstrapClientId) {
    return std::unexpected("stored client id must be a minted id, not the bootstrap id");
  }
  if (auto ok = check_text_field("account.issuer", account.issuer); !ok) return ok;
  if (auto ok = check_text_field("account.subject", account.subject); !ok) return ok;
  if (account.email) {
    if (auto ok = check_text_field("account.email", *account.email); !ok) return ok;
  }
  if (!account.tokens) return {};
  const TokenSet& tokens = *account.tokens;
  if (auto ok = check_text_field("tokens.idToken", tokens.id_token); !ok) return ok;
  for (const auto& scope : tokens.scopes) {
    if (auto ok = check_text_field("tokens.scopes[]", scope); !ok) return ok;
  }
  // Missing and empty differ: no access token is accepted, while an empty one fails with
  // "tokens.accessToken is empty".
  if (tokens.access_token) {
    if (auto ok = check_text_field("tokens.accessToken", *tokens.access_token); !ok) return ok;
    if (tokens.access_token->starts_with(kApiKeyPrefix)) {
      return std::unexpected("an access token with an API-key shape is rejected everywhere");
    }
  }
  if (tokens.refresh_token) {
    if (auto ok = check_text_field("tokens.refreshToken", *tokens.refresh_token); !ok) return ok;
  }
  return {};
}

std::expected<Json, std::string> serialize_credential_record(const CredentialRecord& record) {
  if (auto ok = validate_credential_record(record); !ok) return std::unexpected(ok.error());
  // Exceptions thrown while the JSON is built become an error text, so callers have one kind of
  // failure to handle.
  try {
    Json out = Json::object();
    out["schemaVersion"] = record.schema_version;
    out["hostId"] = record.host_id;
    if (record.account) {
      const AccountRegistration& a = *record.account;
      Json account = Json::object();
      account["id"] = a.id;
      account["clientId"] = a.client_id;
      account["issuer"] = a.issuer;
      account["subject"] = a.subject;
      // Optional values that are not set are left out instead of written as null, and
      // reconnectRequired appears only when true; the field tables mark all of these as not
      // required.
      if (a.email) account["email"] = *a.email;
      if (a.reconnect_required) account["reconnectRequired"] = true;
      if (a.tokens) {
        const TokenSet& t = *a.tokens;
        Json tokens = Json::object();
        tokens["idToken"] = t.id_token;
        tokens["scopes"] = t.scopes;
        tokens["expiresAtMs"] = t.expires_at_ms;
        if (t.access_token) tokens["accessToken"] = *t.access_token;
        if (t.refresh_token) tokens["refreshToken"] = *t.refresh_token;
        account["tokens"] = std::move(tokens);
      }
      out["account"] = std::move(account);
    }
    if (record.background_consent) out["backgroundConsent"] = *record.background_consent;
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("record serialize: ") + e.what());
  }
}

std::expected<CredentialRecord, std::string> parse_credential_record(const Json& value) {
  auto record = credential_record_from_json(value);
  // Only shape errors carry the prefix "record shape: "; content errors pass through as validation
  // words them.
  if (!record) return std::unexpected("record shape: " + record.error());
  if (auto ok = validate_credential_record(*record); !ok) return std::unexpected(ok.error());
  return record;
}

// Builds a random UUID in URN form: 9 characters of prefix, 32 upper-case hex digits and 4
// hyphens, 45 in all.
std::string new_chatgpt_host_id() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes = platform::random_bytes(16);
  // The upper four bits are replaced and the lower four stay random: 0xAB becomes 0x4B.
  bytes[6] = static_cast<char>((std::uint8_t(bytes[6]) & 0x0F) | 0x40);  // version 4
  // Here the top two bits are fixed to 10, so 0xFF becomes 0xBF and the first digit of this group
  // is 8, 9, A or B.
  bytes[8] = static_cast<char>((std::uint8_t(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out = "urn:uuid:";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go in front of these bytes, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // Without the cast, a byte from 0x80 up could be a negative char and index outside the digit
    // table.
    out += kHex[std::uint8_t(bytes[i]) >> 4];
    out += kHex[std::uint8_t(bytes[i]) & 0x0F];
  }
  return out;
}

}  // namespace corvanel::providers::chatgpt
