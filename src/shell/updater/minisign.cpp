/*
 * Reads the trusted public key and judges a package against its signature file. The constructor
 * and update() run the pieces through one BLAKE2b-512 context; finish() closes it, splits the
 * signature file and makes two Ed25519 checks, first over the digest, then over the package
 * signature joined to the trusted comment. The version is looked up in the comment only after that
 * second check, so it is text the key has signed. The constructor and update() return nothing, so
 * a digest failure waits in Digest::ready until finish() reports it.
 */
#include "shell/updater/minisign.h"

#include "base/crypto.h"
#include "shell/updater/release_version.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace corvanel::shell::updater {
namespace {

// A signature file is four short lines; anything much longer is not one.
constexpr std::size_t kSignatureFileLimit = 4096;

std::string_view trim_signature_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty one between them.
std::vector<std::string_view> signature_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 takes the whole message in one call and has its own hash built in, so no digest type is
// named. OpenSSL answers 0 for a mismatch and may answer a negative number for an error; comparing
// with 1 counts both as not verified.
bool ed25519_verifies(const MinisignPublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Whether one of the comment's fields (split at tabs and spaces) is "version:<v>" with <v> the
// same release as `version` ("v1.0.2" in the feed and "version:1.0.2" signed are one release).
bool names_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view kField = "version:";
  while (!comment.empty()) {
    const auto end = comment.find_first_of("\t ");
    const auto field = comment.substr(0, end);
    // A bare "version:" is passed over, so an empty text is never compared as a version. Two
    // separators in a row give an empty field, which fails the prefix test.
    if (field.starts_with(kField) && field.size() > kField.size() &&
        same_release_version(field.substr(kField.size()), version))
      return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

// Uses the first line that is neither blank nor an untrusted comment and ignores what follows it.
// With no such line `key_line` stays empty and is refused by the length test.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  std::string_view key_line;
  for (auto line : signature_text_lines(text)) {
    line = trim_signature_line(line);
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto bytes = base::decode_base64(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id (from offset 2) and 32 for the key (from
  // offset 10). The copies below rely on this length.
  if (!bytes || bytes->size() != 42) return std::unexpected("the public key is not a minisign key");
  if (bytes->substr(0, 2) != "Ed") return std::unexpected("the public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignPublicKey, std::string> decode_minisign_public_key_setting(std::string_view base64_text) {
  auto file = base::decode_base64(trim_signature_line(base64_text));
  if (!file) return std::unexpected("the public key setting is not base64");
  return parse_minisign_public_key(*file);
}

// `ready` is true only while the context can take more bytes: a failed start, a failed update or a
// finished digest clears it for good.
struct PackageSignatureCheck::Digest {
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx{EVP_MD_CTX_new()};
  bool ready = false;
};

PackageSignatureCheck::PackageSignatureCheck(MinisignPublicKey key)
    : key_(key), digest_(std::make_unique<Digest>()) {
  digest_->ready = digest_->ctx && EVP_DigestInit_ex(digest_->ctx.get(), EVP_blake2b512(), nullptr) == 1;
}

// Defined here because deleting the Digest needs its complete type, which the header only
// declares.
PackageSignatureCheck::~PackageSignatureCheck() = default;

void PackageSignatureCheck::update(std::string_view piece) {
  if (digest_->ready && EVP_DigestUpdate(digest_->ctx.get(), piece.data(), piece.size()) != 1) digest_->ready = false;
}

// Works once per object: a second call finds the digest closed and reports a failure. Without a
// call to update() the digest is that of an empty package.
std::expected<void, std::string> PackageSignatureCheck::finish(std::string_view signature_file,
                                                               std::string_view version) {
  if (!digest_->ready) return std::unexpected("the package digest failed");
  std::array<unsigned char, 64> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(digest_->ctx.get(), digest.data(), &digest_size) != 1 || digest_size != digest.size())
    return std::unexpected("the package digest failed");
  // A finalized context must not be fed again without a new start, so later update() calls become
  // no-ops.
  digest_->ready = false;

  if (signature_file.size() > kSignatureFileLimit) return std::unexpected("the signature file is too long");
  std::vector<std::string_view> lines;  // the trusted comment is signed byte for byte: only "\r" is dropped
  for (auto line : signature_text_lines(signature_file)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  // Blank lines are already gone, so exactly four must remain. The space after "trusted comment:"
  // is part of the prefix, because the signed text starts right after it.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected("the signature file is not a minisign signature");
  auto signature = base::decode_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which therefore
  // starts at offset 10.
  if (!signature || signature->size() != 74) return std::unexpected("the signature cannot be decoded");
  const auto algorithm = signature->substr(0, 2);
  if (algorithm == "Ed") return std::unexpected("the legacy signature scheme is refused");
  if (algorithm != "ED") return std::unexpected("the signature scheme is unknown");
  // An equal id proves nothing by itself; it gives a clearer error before the Ed25519 check
  // decides.
  if (!std::equal(key_.key_id.begin(), key_.key_id.end(), reinterpret_cast<const std::uint8_t*>(signature->data() + 2)))
    return std::unexpected("the signature was made with another key");
  const std::string_view package_signature = std::string_view(*signature).substr(10, 64);
  if (!ed25519_verifies(key_, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                        package_signature))
    return std::unexpected("the package signature does not verify");

  const auto trusted_comment = lines[2].substr(std::string_view("trusted comment: ").size());
  auto global = base::decode_base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("the global signature cannot be decoded");
  // The signed message is the 64 raw signature bytes followed directly by the comment without its
  // prefix. This ties the comment to one package: a comment taken from another release's file does
  // not verify here.
  std::string signed_comment(package_signature);
  signed_comment += trusted_comment;
  if (!ed25519_verifies(key_, signed_comment, *global)) return std::unexpected("the trusted comment does not verify");
  // Without this an older package with a genuine signature could pass as the new release: a
  // comment holding "version:1.0.1" fails when `version` is "1.0.2".
  if (!names_version(trusted_comment, version))
    return std::unexpected("the signature does not name version " + std::string(version));
  return {};
}

}  // namespace corvanel::shell::updater
