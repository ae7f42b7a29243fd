// Long secrets as pieces behind a manifest: sizes, character boundaries, generations, damage.
#include "store/secrets/chunked.h"
#include "support/fake_keyring.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace corvanel::store::secrets {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeKeyring;

constexpr std::string_view kService = "io.corvanel.app";

struct ChunkFixture {
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  Chunked store{keyring, kKeyringEntryLimit};

  std::string get(std::string_view account) {
    auto got = store.secret_get(kService, account);
    EXPECT_TRUE(got) << got.error().text();
    return got && *got ? **got : std::string("<absent>");
  }
  std::string error_of(std::string_view account) {
    auto got = store.secret_get(kService, account);
    EXPECT_FALSE(got);
    return got ? std::string() : got.error().text();
  }
};

TEST(ChunkedSecrets, ValuesUpToTheLimitArePlainLongerOnesArePieces) {
  ChunkFixture f;
  const std::string exact(2560, 'x');
  ASSERT_TRUE(f.store.secret_set(kService, "k", exact));
  EXPECT_EQ(f.keyring->raw(kService, "k"), exact);
  EXPECT_EQ(f.get("k"), exact);

  const std::string longer(2561, 'y');
  ASSERT_TRUE(f.store.secret_set(kService, "k", longer));
  EXPECT_THAT(f.keyring->accounts(kService), ElementsAre("k", "k#a1", "k#a2"));
  EXPECT_EQ(f.keyring->raw(kService, "k"), "corvanel-chunked:v1:a:2:" + chunk_digest(longer));
  EXPECT_EQ(f.get("k"), longer);
}

TEST(ChunkedSecrets, AValueThatLooksLikeAManifestIsStoredAsOnePiece) {
  ChunkFixture f;
  const std::string tricky = "corvanel-chunked:v1:a:1:0123456789abcdef";
  ASSERT_TRUE(f.store.secret_set(kService, "k", tricky));
  EXPECT_EQ(f.keyring->raw(kService, "k#a1"), tricky);
  EXPECT_EQ(f.get("k"), tricky);
}

TEST(ChunkedSecrets, ACharacterAcrossTheLimitMovesWhollyIntoTheNextPiece) {
  const std::string value = std::string(2559, 'a') + "\xE2\x82\xAC" + "b";  // the euro sign straddles byte 2560
  const auto pieces = split_secret_pieces(value, 2560);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 2559u);
  EXPECT_EQ(pieces[1], "\xE2\x82\xAC" "b");
}

TEST(ChunkedSecrets, GenerationsAlternateAndOldPiecesGo) {
  ChunkFixture f;
  const std::string one(3000, '1'), two(6000, '2'), three(3000, '3');
  ASSERT_TRUE(f.store.secret_set(kService, "k", one));
  ASSERT_TRUE(f.store.secret_set(kService, "k", two));
  EXPECT_THAT(f.keyring->accounts(kService), ElementsAre("k", "k#b1", "k#b2", "k#b3"));
  ASSERT_TRUE(f.store.secret_set(kService, "k", three));
  EXPECT_THAT(f.keyring->accounts(kService), ElementsAre("k", "k#a1", "k#a2"));
  EXPECT_EQ(f.get("k"), three);
  ASSERT_TRUE(f.store.secret_set(kService, "k", "short"));
  EXPECT_THAT(f.keyring->accounts(kService), ElementsAre("k"));
  EXPECT_EQ(f.get("k"), "short");
}

TEST(ChunkedSecrets, AFailedPieceWriteLeavesTheOldValueWhole) {
  ChunkFixture f;
  const std::string old(3000, 'o');
  ASSERT_TRUE(f.store.secret_set(kService, "k", old));
  f.keyring->fail_writes_of = "k#b2";
  EXPECT_FALSE(f.store.secret_set(kService, "k", std::string(4000, 'n')));
  f.keyring->fail_writes_of.reset();
  EXPECT_EQ(f.get("k"), old);
}

TEST(ChunkedSecrets, DamagedManifestsAndPiecesReadAsErrors) {
  ChunkFixture f;
  const struct {
    const char* manifest;
    const char* detail;
  } cases[] = {
      {"corvanel-chunked:v1:a:0:0123456789abcdef", "malformed chunk manifest"},
      {"corvanel-chunked:v1:a:65:0123456789abcdef", "malformed chunk manifest"},
      {"corvanel-chunked:v1:c:1:0123456789abcdef", "malformed chunk manifest"},
      {"corvanel-chunked:v1:a:1:0123456789abcde", "malformed chunk manifest"},
      {"corvanel-chunked:v1:a:+:0123456789abcdef", "malformed chunk manifest"},
      {"corvanel-chunked:v1:a1", "malformed chunk manifest"},
      {"corvanel-chunked:v1:a:2:0123456789abcdef", "chunk 2 of 2 is missing"},
  };
  f.keyring->put_raw(kService, "k#a1", "piece");
  for (const auto& c : cases) {
    f.keyring->put_raw(kService, "k", c.manifest);
    EXPECT_EQ(f.error_of("k"), std::string("a keychain entry is unreadable (k): ") + c.detail) << c.manifest;
  }
  std::string upper = chunk_digest("piece");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  f.keyring->put_raw(kService, "k", "corvanel-chunked:v1:a:+1:" + upper);
  EXPECT_EQ(f.error_of("k"), "a keychain entry is unreadable (k): the chunks do not match their manifest");
  f.keyring->put_raw(kService, "k", "corvanel-chunked:v1:a:+1:" + chunk_digest("piece"));
  EXPECT_EQ(f.get("k"), "piece");
}

TEST(ChunkedSecrets, SixtyFivePiecesAreTooLargeAndTouchNothing) {
  ChunkFixture f;
  ASSERT_TRUE(f.store.secret_set(kService, "k", "old"));
  // Three-byte characters make pieces of 2559 bytes: 64 × 2559 bytes are fewer than 163,840.
  std::string value;
  while (value.size() < 64 * 2559 + 3) value += "\xE2\x82\xAC";
  ASSERT_LE(value.size(), 163'840u);
  auto set = f.store.secret_set(kService, "k", value);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(),
            "a keychain entry is too large (k): " + std::to_string(value.size()) + " bytes, limit 163840");
  EXPECT_EQ(f.get("k"), "old");
}

TEST(ChunkedSecrets, DeleteRemovesPiecesFirstAndAFailureKeepsTheValueReadable) {
  ChunkFixture f;
  const std::string value(3000, 'v');
  ASSERT_TRUE(f.store.secret_set(kService, "k", value));
  f.keyring->fail_deletes_of = "k#a2";
  EXPECT_FALSE(f.store.secret_delete(kService, "k"));
  f.keyring->put_raw(kService, "k#a1", std::string(value.substr(0, 2560)));  // what the failed delete removed
  EXPECT_EQ(f.get("k"), value);
  f.keyring->fail_deletes_of.reset();
  EXPECT_TRUE(f.store.secret_delete(kService, "k"));
  EXPECT_TRUE(f.keyring->accounts(kService).empty());
  EXPECT_TRUE(f.store.secret_delete(kService, "never-there"));
}

TEST(ChunkedSecrets, AFailedSupersededRemovalIsLoggedAndTheWriteStillSucceeds) {
  ChunkFixture f;
  ASSERT_TRUE(f.store.secret_set(kService, "k", std::string(3000, 'a')));
  f.keyring->fail_deletes_of = "k#a";
  testing::LogCapture logs;
  EXPECT_TRUE(f.store.secret_set(kService, "k", "new value"));
  EXPECT_THAT(logs.text(), HasSubstr("could not remove a superseded keychain chunk account=k"));
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("new value")));
  EXPECT_EQ(f.get("k"), "new value");
}

TEST(ChunkedSecrets, NonUtf8EntriesAreErrorsNeverLossyText) {
  ChunkFixture f;
  f.keyring->put_raw(kService, "k", "bad\xff");
  EXPECT_EQ(f.error_of("k"), "a keychain entry is unreadable (k): the stored value is not UTF-8");
  // A write over it treats it as no previous manifest.
  EXPECT_TRUE(f.store.secret_set(kService, "k", "fine"));
  EXPECT_EQ(f.get("k"), "fine");
}

// Concurrent writes of one account must not interleave their pieces and manifests.
TEST(ChunkedSecrets, ConcurrentWritesOfOneAccountLeaveOneWholeValue) {
  ChunkFixture f;
  std::vector<std::string> values;
  for (char c = 'a'; c < 'a' + 8; ++c) values.push_back(std::string(3000 + 700 * (c - 'a'), c));
  std::vector<std::thread> writers;
  for (const auto& v : values) {
    writers.emplace_back([&f, &v] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.store.secret_set(kService, "k", v));
    });
  }
  for (auto& w : writers) w.join();
  const std::string got = f.get("k");
  EXPECT_NE(std::ranges::find(values, got), values.end());
}

}  // namespace
}  // namespace corvanel::store::secrets
