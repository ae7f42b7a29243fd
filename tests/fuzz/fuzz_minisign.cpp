// The updater's minisign reader on any bytes: the public key text (the build setting's key
// file), the signature file the signed feed carries and its trusted comment. The input is a
// package, a trusted comment, a version, a signature file and a key text cut at "\n--\n".
// None may crash; a key that reads reads the same from its build setting's base64; and a
// signature made here with a key of the harness's own, over the package, verifies when its
// trusted comment names the version, and no longer once the package changes.
#include "base/crypto.h"
#include "fuzz/fuzz_check.h"
#include "shell/updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

using namespace corvanel;
namespace updater = corvanel::shell::updater;

namespace {

constexpr std::array<std::uint8_t, 8> kKeyId{0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb, 0xed, 0x0f};

struct SigningKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
  updater::MinisignPublicKey public_key;

  SigningKey() {
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    FUZZ_REQUIRE(pkey != nullptr);
    std::size_t size = public_key.key.size();
    FUZZ_REQUIRE(EVP_PKEY_get_raw_public_key(pkey.get(), public_key.key.data(), &size) == 1 && size == 32);
    public_key.key_id = kKeyId;
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    FUZZ_REQUIRE(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    FUZZ_REQUIRE(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
    return signature;
  }
};

const SigningKey& signing_key() {
  static const SigningKey key;
  return key;
}

std::string key_id_text() { return {reinterpret_cast<const char*>(kKeyId.data()), kKeyId.size()}; }

// The signature file minisign writes for `package` with `comment` as its trusted comment.
std::string signature_file(std::string_view package, std::string_view comment) {
  std::string digest(64, '\0');
  unsigned int digest_size = 0;
  FUZZ_REQUIRE(EVP_Digest(package.data(), package.size(), reinterpret_cast<unsigned char*>(digest.data()), &digest_size,
                          EVP_blake2b512(), nullptr) == 1 &&
               digest_size == 64);
  const std::string package_signature = signing_key().sign(digest);
  const std::string global = signing_key().sign(package_signature + std::string(comment));
  return "untrusted comment: signature from the harness\n" + base::encode_base64("ED" + key_id_text() + package_signature) +
         "\ntrusted comment: " + std::string(comment) + "\n" + base::encode_base64(global) + "\n";
}

std::expected<void, std::string> check(std::string_view package, std::string_view file, std::string_view version) {
  updater::PackageSignatureCheck check(signing_key().public_key);
  // Fed in two pieces, as a download arrives.
  check.update(package.substr(0, package.size() / 2));
  check.update(package.substr(package.size() / 2));
  return check.finish(file, version);
}

bool is_field_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto pieces = fuzz::split_input(text, "\n--\n");
  auto piece = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view(); };
  const std::string_view package = piece(0);
  std::string_view comment = piece(1).substr(0, piece(1).find('\n'));
  while (comment.ends_with('\r')) comment.remove_suffix(1);
  const std::string_view version = piece(2);
  const std::string_view given_file = pieces.size() > 3 ? piece(3) : text;
  const std::string_view key_text = pieces.size() > 4 ? piece(4) : text;

  if (auto key = updater::parse_minisign_public_key(key_text)) {
    auto again = updater::decode_minisign_public_key_setting(base::encode_base64(key_text));
    FUZZ_REQUIRE(again && again->key == key->key && again->key_id == key->key_id);
  } else {
    FUZZ_REQUIRE(!key.error().empty());
  }
  if (auto key = updater::decode_minisign_public_key_setting(text); !key) FUZZ_REQUIRE(!key.error().empty());

  if (auto verified = check(package, given_file, version); !verified) FUZZ_REQUIRE(!verified.error().empty());

  // A signature of the harness's key, its trusted comment as given: when it verifies, the
  // comment names a version.
  const std::string own = signature_file(package, comment);
  if (auto verified = check(package, own, version)) {
    FUZZ_REQUIRE(comment.find("version:") != std::string_view::npos);
  } else {
    FUZZ_REQUIRE(!verified.error().empty());
  }
  // Naming the version among the comment's fields, it verifies while short enough to be a
  // signature file; over another package it never does.
  const bool plain_version =
      !version.empty() && version.size() < 256 && std::none_of(version.begin(), version.end(), is_field_separator);
  if (plain_version && comment.size() < 2048) {
    const std::string naming = signature_file(package, std::string(comment) + " version:" + std::string(version));
    auto verified = check(package, naming, version);
    if (!verified) std::fprintf(stderr, "refused: %s\n", verified.error().c_str());
    FUZZ_REQUIRE(verified.has_value());
    FUZZ_REQUIRE(!check(std::string(package) + "x", naming, version));
  }
  return 0;
}
