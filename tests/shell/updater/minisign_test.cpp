// The package check against signatures made by the minisign program itself.
#include "shell/updater/minisign.h"

#include "base/crypto.h"
#include "support/files.h"
#include "support/skip_unless_ci.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace corvanel::shell::updater {
namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";

// Each test signs a package with the real program through sign(), then passes the signature text
// to check(), which always verifies with the "trusted" key. The "other" key exists to make
// signatures that are sound in themselves but must be refused.
class MinisignCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kMinisign)) CORVANEL_SKIP_UNLESS_CI("minisign is not installed (scripts/deps installs it)");
    package = dir.path() / "corvanel-1.0.2.zip";
    std::string bytes;
    // The factor is unsigned because the largest product, 299999 * 7919 = 2375692081, fits 32
    // unsigned bits but not a signed int.
    for (std::uint32_t i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919u) % 251u);
    testing::write_file(package, bytes);
    make_key("trusted");
    make_key("other");
  }

  // The option -W makes a key without a password, so that later signing needs no input.
  void make_key(const std::string& name) {
    run("-G -W -p " + quoted(dir.path() / (name + ".pub")) + " -s " + quoted(dir.path() / (name + ".key")));
  }
  // Signs the package with the key `name` and a trusted comment; answers the signature file.
  std::string sign(const std::string& name, const std::string& comment, bool legacy = false) {
    const auto signature = dir.path() / "package.minisig";
    // All signatures go to one path. Removing the old file keeps a run that wrote nothing from
    // handing back the previous signature; texts already returned are not affected.
    std::filesystem::remove(signature);
    run(std::string("-S") + (legacy ? " -l" : "") + " -s " + quoted(dir.path() / (name + ".key")) + " -m " +
        quoted(package) + " -x " + quoted(signature) + " -t " + quoted(comment));
    return testing::read_file(signature);
  }
  // A key that does not parse marks the test as failed, and the default key lets it run on without
  // reading a missing value.
  MinisignPublicKey key(const std::string& name) {
    auto parsed = parse_minisign_public_key(testing::read_file(dir.path() / (name + ".pub")));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(MinisignPublicKey{});
  }
  std::expected<void, std::string> check(const std::string& signature, const std::string& version,
                                         std::string bytes = {}) {
    // Empty `bytes` stands for the package as it is on disk; tests pass their own bytes to check
    // altered content.
    if (bytes.empty()) bytes = testing::read_file(package);
    PackageSignatureCheck checking(key("trusted"));
    // Feeds the package as a download would arrive, in pieces. The 300000 bytes make four pieces
    // of 65536 and a last one of 37856, which substr cuts short by itself. The verdict comes only
    // from finish().
    for (std::size_t at = 0; at < bytes.size(); at += 65536) checking.update(std::string_view(bytes).substr(at, 65536));
    return checking.finish(signature, version);
  }

  static std::string quoted(const std::filesystem::path& path) { return quoted(path.string()); }
  // Keeps tabs and spaces in one shell argument. The text must hold no single quote, which would
  // end the quoting early.
  static std::string quoted(const std::string& text) { return "'" + text + "'"; }
  // Input comes from /dev/null so that a prompt meets end of file instead of waiting. A failed
  // ASSERT_EQ leaves only this function, so the caller still runs on.
  static void run(const std::string& args) {
    const auto command = std::string(kMinisign) + " " + args + " > /dev/null 2>&1 < /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  testing::TempDir dir;
  std::filesystem::path package;
};

TEST_F(MinisignCheck, AcceptsTheTrustedKeysSignatureNamingTheVersion) {
  // The version stands between two other fields, separated by tabs, so it must be found as a field
  // and not as the whole comment.
  const auto signature = sign("trusted", "timestamp:1766000000\tversion:1.0.2\tfile:corvanel-1.0.2.zip");
  auto checked = check(signature, "1.0.2");
  EXPECT_TRUE(checked) << checked.error();
  // The feed may write the version with a leading "v": the signed one names the same release.
  auto with_v = check(signature, "v1.0.2");
  EXPECT_TRUE(with_v) << with_v.error();

  // The build setting holds the whole key file in base64.
  auto from_setting = decode_minisign_public_key_setting(base::encode_base64(testing::read_file(dir.path() / "trusted.pub")));
  ASSERT_TRUE(from_setting) << from_setting.error();
  EXPECT_EQ(from_setting->key, key("trusted").key);
  EXPECT_EQ(from_setting->key_id, key("trusted").key_id);
}

TEST_F(MinisignCheck, RefusesTamperedOtherVersionOtherKeyAndLegacySignatures) {
  const auto good = sign("trusted", "version:1.0.2");
  std::string tampered = testing::read_file(package);
  // Flips one bit of one byte (201 becomes 200), which leaves the length unchanged, so only the
  // signature over the content can notice.
  tampered[1000] = static_cast<char>(tampered[1000] ^ 1);
  EXPECT_EQ(check(good, "1.0.2", tampered).error(), "the package signature does not verify");

  EXPECT_EQ(check(sign("trusted", "version:1.0.3"), "1.0.2").error(), "the signature does not name version 1.0.2");
  EXPECT_EQ(check(sign("trusted", "timestamp:1766000000"), "1.0.2").error(),
            "the signature does not name version 1.0.2");

  // A trusted comment changed after signing breaks the global signature.
  auto edited = sign("trusted", "version:1.0.3");
  // Both texts have 13 characters. After the edit the comment names the version asked for, so a
  // check of the name alone would accept it.
  edited.replace(edited.find("version:1.0.3"), 13, "version:1.0.2");
  EXPECT_EQ(check(edited, "1.0.2").error(), "the trusted comment does not verify");

  // Package and version are right in the next two cases, so the key and the scheme are the sole
  // grounds for refusal.
  EXPECT_EQ(check(sign("other", "version:1.0.2"), "1.0.2").error(), "the signature was made with another key");
  EXPECT_EQ(check(sign("trusted", "version:1.0.2", true), "1.0.2").error(), "the legacy signature scheme is refused");
  EXPECT_EQ(check("not a signature", "1.0.2").error(), "the signature file is not a minisign signature");
}

TEST(MinisignKeys, RefuseWhatIsNotAnEd25519Key) {
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nnot base64!"));
  // This is well-formed base64 but yields only two bytes, too few for a 32-byte Ed25519 key, so
  // the length has to be checked after decoding.
  EXPECT_FALSE(parse_minisign_public_key("RWQ="));
  EXPECT_FALSE(decode_minisign_public_key_setting(""));
  // The key line is canonical base64: one with stray bits or a line break inside is no key.
  for (std::string bad : {"aGk", "a=Gk", "aG=k", "aGk*", "===="}) EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
}

}  // namespace
}  // namespace corvanel::shell::updater
