// ChatGPT tokens split between the keychain and chatgpt-credentials.json, and the start-up
// migration of plain credentials.
#include "base/json_read.h"
#include "store/credentials/api_keys.h"
#include "store/credentials/chatgpt_tokens.h"
#include "store/credentials/migrate.h"
#include "store/secrets/chunked.h"
#include "support/fake_keyring.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvanel::store::credentials {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeKeyring;

Json parse_json_text(std::string_view text) { return *base::parse_json(text); }

const Json kRecord = parse_json_text(R"({"account":{"id":"acct","tokens":{"scopes":["a"],"refreshToken":"r-tok",)"
                           R"("idToken":"i-tok","accessToken":"a-tok"}},"host":"h"})");

struct TokenFixture {
  testing::TempDir dir;
  fs::path file = dir / "chatgpt-credentials.json";
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  secrets::SecretStore backend = std::make_shared<secrets::Chunked>(keyring, secrets::kKeyringEntryLimit);
  ChatGptTokenStore with_keychain() const { return ChatGptTokenStore(file).with_secret_backend(backend); }
};

TEST(ChatGptTokens, TokensGoToTheKeychainAndComeBack) {
  TokenFixture f;
  const auto store = f.with_keychain();
  ASSERT_TRUE(store.save_chatgpt_record(kRecord));
  EXPECT_EQ(f.keyring->raw(secrets::kAppService, "chatgpt/tokens"),
            R"({"idToken":"i-tok","accessToken":"a-tok","refreshToken":"r-tok"})");
  const std::string on_disk = testing::read_file(f.file);
  EXPECT_THAT(on_disk, HasSubstr("scopes"));
  EXPECT_THAT(on_disk, Not(HasSubstr("-tok")));
  struct stat info {};
  ASSERT_EQ(::stat(f.file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  auto loaded = store.load_chatgpt_record();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded)["account"]["tokens"]["refreshToken"], "r-tok");
  EXPECT_EQ((**loaded)["account"]["tokens"].size(), 4u);
}

TEST(ChatGptTokens, RecordsWithoutTokensClearTheEntryAndFileTokensAreTheTruth) {
  TokenFixture f;
  const auto store = f.with_keychain();
  ASSERT_TRUE(store.save_chatgpt_record(kRecord));
  ASSERT_TRUE(store.save_chatgpt_record(parse_json_text(R"({"account":"signed out"})")));
  EXPECT_FALSE(f.keyring->raw(secrets::kAppService, "chatgpt/tokens"));

  f.keyring->put_raw(secrets::kAppService, "chatgpt/tokens", R"({"accessToken":"from-keychain"})");
  testing::write_file(f.file, R"({"account":{"tokens":{"accessToken":"from-file"}}})");
  EXPECT_EQ((**store.load_chatgpt_record())["account"]["tokens"]["accessToken"], "from-file");

  f.keyring->put_raw(secrets::kAppService, "chatgpt/tokens", "[1]");
  testing::write_file(f.file, R"({"account":{"tokens":{}}})");
  auto loaded = store.load_chatgpt_record();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "a keychain entry is unreadable (chatgpt/tokens): the token set is not a JSON object");
}

TEST(ChatGptTokens, WithoutAKeychainTheWholeRecordIsTheFile) {
  TokenFixture f;
  const ChatGptTokenStore store(f.file);
  EXPECT_EQ(*store.load_chatgpt_record(), std::nullopt);
  ASSERT_TRUE(store.save_chatgpt_record(kRecord));
  EXPECT_EQ(**store.load_chatgpt_record(), kRecord);
}

TEST(CredentialMigration, MovesBothFilesAndLogsTheSumWithoutSecrets) {
  TokenFixture f;
  testing::write_file(f.dir / "auth.json", R"({"ANTHROPIC_API_KEY":"sk-plain-secret"})");
  ASSERT_TRUE(ChatGptTokenStore(f.file).save_chatgpt_record(kRecord));
  testing::LogCapture logs;
  const auto summary = migrate_plaintext_credentials(f.dir.path(), f.backend);
  EXPECT_EQ(summary.api_keys, 1u);
  EXPECT_EQ(summary.chatgpt_tokens, 3u);
  EXPECT_EQ(summary.failures, 0u);
  EXPECT_THAT(logs.text(), HasSubstr("moved plaintext credentials into the system keychain migrated=4"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("sk-plain-secret")));
  EXPECT_THAT(testing::read_file(f.file), Not(HasSubstr("-tok")));
  EXPECT_EQ((**f.with_keychain().load_chatgpt_record())["account"]["tokens"]["idToken"], "i-tok");
  // A second run has nothing left to move.
  const auto again = migrate_plaintext_credentials(f.dir.path(), f.backend);
  EXPECT_EQ(again.api_keys + again.chatgpt_tokens + again.failures, 0u);
}

TEST(CredentialMigration, OneFileFailingDoesNotStopTheOther) {
  TokenFixture f;
  testing::write_file(f.dir / "auth.json", R"({"ANTHROPIC_API_KEY":"k"})");
  testing::write_file(f.file, "{corrupt");
  testing::LogCapture logs;
  const auto summary = migrate_plaintext_credentials(f.dir.path(), f.backend);
  EXPECT_EQ(summary.api_keys, 1u);
  EXPECT_EQ(summary.failures, 1u);
  EXPECT_THAT(logs.text(), HasSubstr("ChatGPT tokens were not moved to the keychain this launch"));
}

TEST(CredentialMigration, NoStoreOpensNothingAndASilentStoreMovesNothing) {
  TokenFixture f;
  testing::write_file(f.dir / "auth.json", "{corrupt");
  const auto none = migrate_plaintext_credentials(f.dir.path(), nullptr);
  EXPECT_EQ(none.failures, 0u);
  testing::write_file(f.dir / "auth.json", R"({"ANTHROPIC_API_KEY":"k"})");
  f.keyring->forget_writes = true;
  testing::LogCapture logs;
  const auto silent = migrate_plaintext_credentials(f.dir.path(), f.backend);
  EXPECT_EQ(silent.api_keys, 0u);
  EXPECT_EQ(silent.failures, 0u);
  EXPECT_THAT(logs.text(), Not(HasSubstr("moved plaintext credentials")));
  EXPECT_EQ(testing::read_file(f.dir / "auth.json"), R"({"ANTHROPIC_API_KEY":"k"})");
}

}  // namespace
}  // namespace corvanel::store::credentials
