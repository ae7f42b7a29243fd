// Provider keys in auth.json and the keychain, the custom endpoint's bound key, and the
// start-up move of plain keys. No key text may reach a log line or an error text.
#include "store/credentials/api_keys.h"
#include "store/secrets/chunked.h"
#include "support/fake_keyring.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

namespace corvanel::store::credentials {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeKeyring;

constexpr const char* kSecret = "sk-very-secret-0042";

struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

struct KeyFixture {
  testing::TempDir dir;
  fs::path auth = dir / "auth.json";
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  secrets::SecretStore backend = std::make_shared<secrets::Chunked>(keyring, secrets::kKeyringEntryLimit);
  ApiKeyStore with_keychain() const { return ApiKeyStore(auth).with_secret_backend(backend); }
  ApiKeyStore plain_only() const { return ApiKeyStore(auth); }
};

std::optional<std::string> key_of(const ApiKeyStore& store, std::string_view name) {
  auto key = store.read_api_key(name);
  EXPECT_TRUE(key) << key.error().text();
  return key ? *key : std::nullopt;
}

TEST(ApiKeys, EnvironmentWinsUnlessEmpty) {
  KeyFixture f;
  ASSERT_TRUE(f.plain_only().set_api_key("ANTHROPIC_API_KEY", "stored"));
  {
    ScopedEnv env("ANTHROPIC_API_KEY", "");
    EXPECT_EQ(key_of(f.plain_only(), "ANTHROPIC_API_KEY"), "stored");
  }
  ScopedEnv env("ANTHROPIC_API_KEY", "from-env");
  EXPECT_EQ(key_of(f.plain_only(), "ANTHROPIC_API_KEY"), "from-env");
}

TEST(ApiKeys, WithAKeychainKeysLiveThereAndTheFileListsThem) {
  KeyFixture f;
  ScopedEnv env("ANTHROPIC_API_KEY", nullptr);
  const auto store = f.with_keychain();
  ASSERT_TRUE(store.set_api_key("ANTHROPIC_API_KEY", kSecret));
  EXPECT_EQ(testing::read_file(f.auth), "{\n  \"$keychain\": [\n    \"ANTHROPIC_API_KEY\"\n  ]\n}\n");
  struct stat info {};
  ASSERT_EQ(::stat(f.auth.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(f.keyring->raw(secrets::kAppService, "api-key/ANTHROPIC_API_KEY"), kSecret);
  EXPECT_EQ(key_of(store, "ANTHROPIC_API_KEY"), kSecret);
  // Without a backend the listed name reads as absent.
  EXPECT_EQ(key_of(f.plain_only(), "ANTHROPIC_API_KEY"), std::nullopt);
  ASSERT_TRUE(store.delete_api_key("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(f.keyring->raw(secrets::kAppService, "api-key/ANTHROPIC_API_KEY"));
  EXPECT_EQ(testing::read_file(f.auth), "{}\n");
}

TEST(ApiKeys, AKeychainReadFailureIsAnErrorNeverNoKey) {
  KeyFixture f;
  ScopedEnv env("ANTHROPIC_API_KEY", nullptr);
  const auto store = f.with_keychain();
  ASSERT_TRUE(store.set_api_key("ANTHROPIC_API_KEY", kSecret));
  f.keyring->fail_reads_of = "";
  auto key = store.read_api_key("ANTHROPIC_API_KEY");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "the system keychain is unavailable: platform failure: read");
  EXPECT_FALSE(store.read_all_api_keys());
}

TEST(ApiKeys, PlainEntryWinsOverTheListingWithoutReadingTheKeychain) {
  KeyFixture f;
  ScopedEnv env("ANTHROPIC_API_KEY", nullptr);
  testing::write_file(f.auth, R"({"$keychain":["ANTHROPIC_API_KEY","ANTHROPIC_API_KEY",7],"ANTHROPIC_API_KEY":"plain","N":5})");
  f.keyring->fail_reads_of = "";
  const auto store = f.with_keychain();
  EXPECT_EQ(key_of(store, "ANTHROPIC_API_KEY"), "plain");
  auto file = read_auth_file(f.auth);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->keychain.size(), 1u);
  EXPECT_EQ(file->plain.at("N"), "5");
}

TEST(ApiKeys, DamagedFilesAndReservedNamesAreRefused) {
  KeyFixture f;
  testing::write_file(f.auth, R"({"$keychain":"ANTHROPIC_API_KEY"})");
  auto key = f.plain_only().read_api_key("X_KEY");
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().text(), HasSubstr("$keychain is not a list"));
  EXPECT_FALSE(f.plain_only().set_api_key("X_KEY", "v"));
  EXPECT_EQ(testing::read_file(f.auth), R"({"$keychain":"ANTHROPIC_API_KEY"})");

  for (const char* reserved : {"CORVANEL_CUSTOM_API_KEY", "CORVANEL_CUSTOM_BINDING", "$keychain"}) {
    auto refused = f.with_keychain().set_api_key(reserved, kSecret);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              std::string(reserved) + " is managed by the custom-endpoint editor, not the generic key API");
  }
  fs::remove(f.auth);
  EXPECT_TRUE(f.plain_only().delete_api_key("NOTHING"));
  EXPECT_FALSE(fs::exists(f.auth));
}

// A key with a control character or a line break could never be sent: no place that saves a
// key takes it, and nothing is written (with or without a keychain).
TEST(ApiKeys, KeysThatCanNeverBeSentAreRefusedAtSave) {
  const std::string refused[] = {"sk-a\r\nb",       std::string("sk-a\0b", 6), "sk-a\tb",       "sk-key\n",
                                 "sk-a\x7F" "b",     "sk-a\xC2\x85" "b",    "sk-a\xE2\x80\xA8" "b", "\x1B[31msk"};
  for (const auto& key : refused) {
    KeyFixture f;
    ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
    for (const auto& store : {f.plain_only(), f.with_keychain()}) {
      auto set = store.set_api_key("ANTHROPIC_API_KEY", key);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().text(), "the API key must not contain control characters or line breaks");
      auto bound = store.store_custom_endpoint_key({"bind_1", "http://127.0.0.1:9/v1", "apiKey"}, key);
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error().text(), "the API key must not contain control characters or line breaks");
    }
    EXPECT_FALSE(fs::exists(f.auth));
    EXPECT_FALSE(f.keyring->raw(secrets::kAppService, "api-key/ANTHROPIC_API_KEY"));
    EXPECT_FALSE(f.keyring->raw(secrets::kAppService, "api-key/CORVANEL_CUSTOM_API_KEY"));
  }
  KeyFixture f;
  ScopedEnv env("ANTHROPIC_API_KEY", nullptr);
  for (const char* key : {"sk-ant-api03-AbC_d-9", "clé-ünïcode", "with inner space"}) {
    EXPECT_TRUE(f.with_keychain().set_api_key("ANTHROPIC_API_KEY", key)) << key;
    EXPECT_EQ(key_of(f.with_keychain(), "ANTHROPIC_API_KEY"), key);
  }
}

// Concurrent key writes and endpoint saves must not drop each other's entries.
TEST(ApiKeys, ConcurrentWritesKeepEveryEntry) {
  KeyFixture f;
  const auto store = f.with_keychain();
  std::vector<std::thread> writers;
  for (int i = 0; i < 12; ++i) {
    writers.emplace_back([&store, i] { EXPECT_TRUE(store.set_api_key("KEY_" + std::to_string(i), "value")); });
  }
  writers.emplace_back([&store] {
    EXPECT_TRUE(store.store_custom_endpoint_key({"bind_1", "http://127.0.0.1:9", "apiKey"}, std::string("ck")));
  });
  for (auto& w : writers) w.join();
  auto file = read_auth_file(f.auth);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->keychain.size(), 13u);
  EXPECT_TRUE(file->plain.contains("CORVANEL_CUSTOM_BINDING"));
}

TEST(CustomEndpointKey, BoundKeyReadsOnlyUnderItsBinding) {
  KeyFixture f;
  ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
  const auto store = f.with_keychain();
  ASSERT_TRUE(store.store_custom_endpoint_key({"bind_1", "http://127.0.0.1:9/v1", "apiKey"}, std::string(kSecret)));
  EXPECT_EQ(f.keyring->raw(secrets::kAppService, "api-key/CORVANEL_CUSTOM_API_KEY"),
            std::string(R"({"nonce":"bind_1","key":")") + kSecret + "\"}");
  EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), kSecret);
  auto binding = store.read_custom_binding();
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->base_url, "http://127.0.0.1:9/v1");

  testing::LogCapture logs;
  // A new binding without a key removes the key.
  ASSERT_TRUE(store.store_custom_endpoint_key({"bind_2", "", "keyless"}, std::nullopt));
  EXPECT_FALSE(f.keyring->raw(secrets::kAppService, "api-key/CORVANEL_CUSTOM_API_KEY"));
  EXPECT_FALSE(read_auth_file(f.auth)->keychain.contains("CORVANEL_CUSTOM_API_KEY"));

  // A key bound to another record, or not a bound key at all, reads as absent with a warning.
  f.keyring->put_raw(secrets::kAppService, "api-key/CORVANEL_CUSTOM_API_KEY", serialize_bound_key("bind_1", kSecret));
  testing::write_file(f.auth, R"({"$keychain":["CORVANEL_CUSTOM_API_KEY"],"CORVANEL_CUSTOM_BINDING":"{\"nonce\":\"bind_2\",\"baseUrl\":\"\",\"authMode\":\"keyless\"}"})");
  EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), std::nullopt);
  EXPECT_THAT(logs.text(), HasSubstr("the custom endpoint's key is bound to another endpoint record"));
  f.keyring->put_raw(secrets::kAppService, "api-key/CORVANEL_CUSTOM_API_KEY", kSecret);
  EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), std::nullopt);
  EXPECT_THAT(logs.text(), HasSubstr("the custom endpoint's stored key is malformed; treating it as absent"));
  EXPECT_THAT(logs.text(), Not(HasSubstr(kSecret)));
}

TEST(CustomEndpointKey, EmptyNoncesMatchWithoutABindingEntry) {
  KeyFixture f;
  ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
  testing::write_file(f.auth, R"({"$keychain":["CORVANEL_CUSTOM_API_KEY"]})");
  f.keyring->put_raw(secrets::kAppService, "api-key/CORVANEL_CUSTOM_API_KEY", serialize_bound_key("", "k"));
  EXPECT_EQ(key_of(f.with_keychain(), "CORVANEL_CUSTOM_API_KEY"), "k");
}

// After a failed settings write the section still names the old record: the new key must not
// be handed out for it.
TEST(CustomEndpointKey, TheSectionsBindingIdMustMatchToo) {
  KeyFixture f;
  ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
  const auto settings = f.dir / "settings.json";
  const auto store = ApiKeyStore(f.auth, settings).with_secret_backend(f.backend);
  ASSERT_TRUE(store.store_custom_endpoint_key({"bind_new", "http://127.0.0.1:9", "apiKey"}, std::string(kSecret)));
  testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://old","credentialBindingId":"bind_old"}})");
  EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), std::nullopt);
  testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://127.0.0.1:9","credentialBindingId":"bind_new"}})");
  EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), kSecret);
}

TEST(CustomEndpointKey, WithoutAKeychainTheKeyIsPlainAndUnbound) {
  KeyFixture f;
  ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
  ASSERT_TRUE(f.plain_only().store_custom_endpoint_key({"bind_1", "u", "apiKey"}, std::string("bare")));
  testing::write_file(f.auth, R"({"CORVANEL_CUSTOM_API_KEY":"bare","CORVANEL_CUSTOM_BINDING":"not json"})");
  EXPECT_EQ(key_of(f.plain_only(), "CORVANEL_CUSTOM_API_KEY"), "bare");
  EXPECT_EQ(*f.plain_only().read_custom_binding(), std::nullopt);
}

// With settings.json known, a plain key is handed out only under the binding the section names,
// as a keychain key is: after a crash between the two files the section may name another record.
TEST(CustomEndpointKey, APlainKeyGoesOnlyWithTheSectionsBinding) {
  KeyFixture f;
  ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
  const auto settings = f.dir / "settings.json";
  const auto store = ApiKeyStore(f.auth, settings);
  ASSERT_TRUE(store.store_custom_endpoint_key({"bind_new", "http://127.0.0.1:9", "apiKey"}, std::string(kSecret)));
  testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://old","credentialBindingId":"bind_old"}})");
  EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), std::nullopt);
  EXPECT_FALSE(store.read_all_api_keys()->contains("CORVANEL_CUSTOM_API_KEY"));
  testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://127.0.0.1:9","credentialBindingId":"bind_new"}})");
  EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), kSecret);
  // A file of an earlier build: a bare key with no binding, a section with no binding id.
  testing::write_file(f.auth, R"({"CORVANEL_CUSTOM_API_KEY":"bare"})");
  testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://127.0.0.1:9","authMode":"apiKey"}})");
  EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), "bare");
}

// A staged record serves only while the section names it; settling promotes it when the
// section names it (a deletion: when the section names no endpoint) and drops it when the
// section still names the record in use. Both modes.
TEST(CustomEndpointKey, AStagedRecordFollowsTheSection) {
  struct Case {
    const char* section;       // the section as the save left it
    std::optional<std::string> staged_key;
    const char* staged_url;
    std::optional<std::string> read_before;  // what the section's binding gives before settling
    const char* binding_after;               // the nonce in use after settling
    std::optional<std::string> read_after;
  };
  const Case cases[] = {
      {R"({"baseUrl":"http://a","credentialBindingId":"bind_a"})", "kb", "http://b", "ka", "bind_a", "ka"},
      {R"({"baseUrl":"http://b","credentialBindingId":"bind_b"})", "kb", "http://b", "kb", "bind_b", "kb"},
      {R"({"baseUrl":"http://b","credentialBindingId":"bind_b"})", std::nullopt, "http://b", std::nullopt, "bind_b",
       std::nullopt},
      {R"({})", std::nullopt, "", std::nullopt, "bind_b", std::nullopt},  // a deletion, its section written
      {R"({"baseUrl":"http://a","credentialBindingId":"bind_a"})", std::nullopt, "", "ka", "bind_a", "ka"},
      {R"({"baseUrl":"http://c","credentialBindingId":"bind_c"})", "kb", "http://b", std::nullopt, "bind_a",
       std::nullopt},  // names neither: both kept for the next save to settle
  };
  ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
  for (const bool keychain : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (keychain ? "keychain " : "plain ") << c.section << " " << c.staged_url);
      KeyFixture f;
      const auto settings = f.dir / "settings.json";
      auto store = ApiKeyStore(f.auth, settings);
      if (keychain) store.with_secret_backend(f.backend);
      testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://a","credentialBindingId":"bind_a"}})");
      ASSERT_TRUE(store.store_custom_endpoint_key({"bind_a", "http://a", "apiKey"}, std::string("ka")));
      ASSERT_TRUE(store.stage_custom_endpoint_key({"bind_b", c.staged_url, "apiKey"}, c.staged_key));
      EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), "ka");  // until the section names the new binding
      testing::write_file(settings, std::string(R"({"customProvider":)") + c.section + "}");
      EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), c.read_before);
      const auto listed = store.read_all_api_keys();
      ASSERT_TRUE(listed);
      for (const auto& [name, value] : *listed) EXPECT_FALSE(name.starts_with("CORVANEL_CUSTOM_STAGED")) << name;

      ASSERT_TRUE(store.settle_custom_endpoint_key());
      EXPECT_EQ(key_of(store, "CORVANEL_CUSTOM_API_KEY"), c.read_after);
      EXPECT_EQ((*store.read_custom_binding())->nonce, c.binding_after);
      const auto file = read_auth_file(f.auth);
      const bool settled = std::string_view(c.section).find("bind_c") == std::string_view::npos;
      EXPECT_EQ(file->plain.contains("CORVANEL_CUSTOM_STAGED_BINDING"), !settled);
      if (settled) {
        EXPECT_FALSE(file->plain.contains("CORVANEL_CUSTOM_STAGED_API_KEY"));
        EXPECT_FALSE(file->keychain.contains("CORVANEL_CUSTOM_STAGED_API_KEY"));
        EXPECT_FALSE(f.keyring->raw(secrets::kAppService, "api-key/CORVANEL_CUSTOM_STAGED_API_KEY"));
        if (!c.read_after) {
          EXPECT_FALSE(f.keyring->raw(secrets::kAppService, "api-key/CORVANEL_CUSTOM_API_KEY"));
        }
      }
    }
  }
  KeyFixture f;
  for (const char* name : {"CORVANEL_CUSTOM_STAGED_API_KEY", "CORVANEL_CUSTOM_STAGED_BINDING"}) {
    EXPECT_EQ(f.plain_only().set_api_key(name, "value-123456789").error().text(),
              std::string(name) + " is managed by the custom-endpoint editor, not the generic key API");
  }
}

// A keychain save stopped once the section names the new binding, then a start that cannot
// read the keychain (no session bus, or a failing read): the staged record is not promoted
// without its key; the first start that reads it promotes it whole.
TEST(CustomEndpointKey, AStagedKeyThatCannotBeReadWaitsForAStartThatCan) {
  ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
  for (const bool without_keychain : {true, false}) {
    SCOPED_TRACE(without_keychain ? "no keychain" : "a failing keychain read");
    KeyFixture f;
    const auto settings = f.dir / "settings.json";
    const auto saving = ApiKeyStore(f.auth, settings).with_secret_backend(f.backend);
    testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://a","credentialBindingId":"bind_a"}})");
    ASSERT_TRUE(saving.store_custom_endpoint_key({"bind_a", "http://a", "apiKey"}, std::string("ka")));
    ASSERT_TRUE(saving.stage_custom_endpoint_key({"bind_b", "http://b", "apiKey"}, std::string("kb")));
    testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://b","credentialBindingId":"bind_b"}})");
    const auto auth_before = testing::read_file(f.auth);

    auto starting = ApiKeyStore(f.auth, settings);
    if (!without_keychain) {
      starting.with_secret_backend(f.backend);
      f.keyring->fail_reads_of = "api-key/CORVANEL_CUSTOM_STAGED_API_KEY";
    }
    (void)starting.settle_custom_endpoint_key();
    EXPECT_EQ(testing::read_file(f.auth), auth_before);
    f.keyring->fail_reads_of.reset();

    ASSERT_TRUE(saving.settle_custom_endpoint_key());
    EXPECT_EQ(key_of(saving, "CORVANEL_CUSTOM_API_KEY"), "kb");
    EXPECT_EQ((*saving.read_custom_binding())->nonce, "bind_b");
    const auto file = read_auth_file(f.auth);
    EXPECT_TRUE(file->keychain.contains("CORVANEL_CUSTOM_API_KEY"));
    EXPECT_FALSE(file->plain.contains("CORVANEL_CUSTOM_STAGED_BINDING"));
  }
}

// A plain staged key moves into the keychain bound to its own record's nonce.
TEST(MovePlainKeys, AStagedCustomKeyMovesBoundToItsOwnBinding) {
  KeyFixture f;
  ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
  const auto settings = f.dir / "settings.json";
  testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://a","credentialBindingId":"bind_a"}})");
  const auto plain = ApiKeyStore(f.auth, settings);
  ASSERT_TRUE(plain.store_custom_endpoint_key({"bind_a", "http://a", "apiKey"}, std::string("ka")));
  ASSERT_TRUE(plain.stage_custom_endpoint_key({"bind_b", "http://b", "apiKey"}, std::string("kb")));
  EXPECT_EQ(*f.with_keychain().move_plain_api_keys(), 2u);
  const auto moved = ApiKeyStore(f.auth, settings).with_secret_backend(f.backend);
  EXPECT_EQ(key_of(moved, "CORVANEL_CUSTOM_API_KEY"), "ka");
  testing::write_file(settings, R"({"customProvider":{"baseUrl":"http://b","credentialBindingId":"bind_b"}})");
  EXPECT_EQ(key_of(moved, "CORVANEL_CUSTOM_API_KEY"), "kb");
}

TEST(MovePlainKeys, KeysMoveWithVerifiedWritesAndFailuresStayPlain) {
  KeyFixture f;
  ScopedEnv env("CORVANEL_CUSTOM_API_KEY", nullptr);
  testing::write_file(f.auth, R"({"A_KEY":"a-secret","B_KEY":"b-secret","CORVANEL_CUSTOM_API_KEY":"c-secret",)"
                              R"("CORVANEL_CUSTOM_BINDING":"{\"nonce\":\"bind_9\",\"baseUrl\":\"u\",\"authMode\":\"apiKey\"}"})");
  f.keyring->fail_writes_of = "api-key/B_KEY";
  testing::LogCapture logs;
  auto moved = f.with_keychain().move_plain_api_keys();
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, 2u);
  auto file = read_auth_file(f.auth);
  EXPECT_EQ(file->keychain, (std::set<std::string>{"A_KEY", "CORVANEL_CUSTOM_API_KEY"}));
  EXPECT_TRUE(file->plain.contains("B_KEY"));
  EXPECT_TRUE(file->plain.contains("CORVANEL_CUSTOM_BINDING"));
  EXPECT_EQ(key_of(f.with_keychain(), "CORVANEL_CUSTOM_API_KEY"), "c-secret");
  EXPECT_THAT(logs.text(), HasSubstr("an API key could not be moved to the keychain; it stays in auth.json key=B_KEY"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("b-secret")));
  // Nothing plain left to move (B_KEY still fails): the second run moves nothing.
  EXPECT_EQ(*f.with_keychain().move_plain_api_keys(), 0u);
}

TEST(MovePlainKeys, ASilentKeychainMovesNothingAndNoStoreReadsNothing) {
  KeyFixture f;
  testing::write_file(f.auth, R"({"A_KEY":"a-secret"})");
  f.keyring->forget_writes = true;
  EXPECT_EQ(*f.with_keychain().move_plain_api_keys(), 0u);
  EXPECT_EQ(testing::read_file(f.auth), R"({"A_KEY":"a-secret"})");
  testing::write_file(f.auth, "not json");
  EXPECT_EQ(*f.plain_only().move_plain_api_keys(), 0u);
}

}  // namespace
}  // namespace corvanel::store::credentials

namespace corvanel::store::credentials {
namespace {

TEST(BindingRecords, ReadObjectOrArrayFormsAndRefuseEverythingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> nonce;  // none: the read fails
  };
  for (const auto& [text, nonce] : std::vector<Case>{
           {R"({"nonce":"n1","key":"k","third":[1,{}]})", "n1"},
           {R"(  ["n2","k"]  )", "n2"},
           {"\n{\"key\":\"k\",\"nonce\":\"n3\"}\r\n", "n3"},
           {R"({"key":"k"})", std::nullopt},
           {R"({"nonce":null,"key":"k"})", std::nullopt},
           {R"(["n"])", std::nullopt},
           {R"(["n","k","x"])", std::nullopt},
           {R"({"nonce":"a","key":"k"}{"nonce":"b","key":"k"})", std::nullopt},
           {R"({"nonce":"a","key":"k"} x)", std::nullopt},
           {R"({"nonce":"a","nonce":"b","key":"k"})", std::nullopt},
           {R"("n")", std::nullopt},
       }) {
    auto bound = parse_bound_key(text);
    EXPECT_EQ(bound ? std::optional(bound->nonce) : std::nullopt, nonce) << text;
  }
  EXPECT_THAT(parse_bound_key(R"(["n"])").error().cause_text(),
              ::testing::StartsWith("invalid length 1, expected struct BoundKey with 2 elements"));
  EXPECT_THAT(parse_bound_key(R"({"key":"k"})").error().cause_text(), ::testing::HasSubstr("missing field `nonce`"));

  // Storing again drops an unknown key.
  auto read = parse_bound_key(R"({"nonce":"n1","key":"k","third":1})");
  EXPECT_EQ(serialize_bound_key(read->nonce, read->key), R"({"nonce":"n1","key":"k"})");

  auto binding = parse_custom_binding(R"(["n","http://127.0.0.1:9/v1","bearer"])");
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_EQ(binding->auth_mode, "bearer");  // any text reads; the settings decide what is admitted
  EXPECT_EQ(serialize_custom_binding(*binding), R"({"nonce":"n","baseUrl":"http://127.0.0.1:9/v1","authMode":"bearer"})");
  EXPECT_THAT(parse_custom_binding(R"(["n","u"])").error().cause_text(),
              ::testing::StartsWith("invalid length 2, expected struct CustomBinding with 3 elements"));
}

}  // namespace
}  // namespace corvanel::store::credentials
