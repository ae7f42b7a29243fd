/*
 * Pins what credential_record_from_json makes of a parsed JSON value, down to the exact wording of
 * each refusal. The record, its account and its token set can each be written as an object with
 * named fields or as an array in field order, and the cases mix the two forms. Accepted input is
 * checked field by field, while refused input goes through a helper that reduces the result to one
 * string, so that a table can hold it.
 */
#include "providers/chatgpt/credential_record.h"

#include <gtest/gtest.h>

namespace corvanel::providers::chatgpt {
namespace {

// A success becomes "ok", which no expected message equals, so an input that is wrongly accepted
// fails its case.
std::string error_of(const char* json) {
  auto record = credential_record_from_json(Json::parse(json));
  return record ? std::string("ok") : record.error();
}

TEST(CredentialRecord, ReadsBothForms) {
  auto object = credential_record_from_json(Json::parse(R"({"schemaVersion":1,"hostId":"h"})"));
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->account);
  EXPECT_FALSE(object->background_consent);
  // The array form may stop early: two of the four elements are enough, and the rest count as
  // absent, as they do for an object that omits them.
  EXPECT_EQ(credential_record_from_json(Json::parse(R"([1,"h"])")), object);

  // Null is accepted for backgroundConsent and email, and a reconnectRequired left out reads as
  // false. The three-element token array holds the id token, the scopes and the expiry, which
  // leaves the access and refresh tokens unset.
  auto full = credential_record_from_json(Json::parse(
      R"({"schemaVersion":2,"hostId":"h","backgroundConsent":null,"account":{"id":"a","clientId":"c","issuer":"i",)"
      R"("subject":"s","email":null,"tokens":["idt",[],0]}})"));
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->account);
  EXPECT_FALSE(full->account->reconnect_required);
  ASSERT_TRUE(full->account->tokens);
  EXPECT_EQ(full->account->tokens->id_token, "idt");
  EXPECT_FALSE(full->account->tokens->access_token);
  EXPECT_FALSE(full->account->tokens->refresh_token);
}

TEST(CredentialRecord, Errors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each message is compared whole. 4294967296 is one above the largest u32 and is refused for its
  // value, while 1.0 is refused for its type although it is a whole number.
  const std::vector<Case> cases = {
      {"[1]", "invalid length 1, expected struct CredentialRecord with 4 elements"},
      {"[]", "invalid length 0, expected struct CredentialRecord with 4 elements"},
      {R"([1,"h",null,true,0])", "invalid length 5, expected fewer elements in array"},
      {R"({"schemaVersion":1,"hostId":"h","extra":1})",
       "unknown field `extra`, expected one of `schemaVersion`, `hostId`, `account`, `backgroundConsent`"},
      {R"({"hostId":"h"})", "missing field `schemaVersion`"},
      {"{}", "missing field `schemaVersion`"},
      {R"({"schemaVersion":1.0,"hostId":"h"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schemaVersion":-1,"hostId":"h"})", "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":4294967296,"hostId":"h"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i","subject":"s","reconnectRequired":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"schemaVersion":1,"hostId":"h","account":["a","c","i","s",null,false,{"scopes":[],"expiresAtMs":0}]})",
       "missing field `idToken`"},
      {R"({"schemaVersion":1,"hostId":"h","account":["a","c","i","s",null,false,["t","scope",0]]})",
       "invalid type: string \"scope\", expected a sequence"},
      {R"({"schemaVersion":1,"hostId":"h","account":["a","c","i","s",null,false,["t",[5],0]]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"schemaVersion":1,"hostId":"h","account":["a","c","i","s",null,false,["t",[],-3]]})",
       "invalid value: integer `-3`, expected u64"},
      {R"("text")", "invalid type: string \"text\", expected struct CredentialRecord"},
      {R"({"schemaVersion":1,"hostId":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"schemaVersion":1,"hostId":"h","account":5})", "invalid type: integer `5`, expected struct AccountRegistration"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
