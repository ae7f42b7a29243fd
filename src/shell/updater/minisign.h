#pragma once
// Checking an update package's minisign signature with OpenSSL: the signature ("ED", minisign's
// default since 0.11) is Ed25519 over the package's BLAKE2b-512 digest, and the global
// signature over that signature and the trusted comment, which names the release's version
// ("version:<text>" among its fields). The legacy scheme ("Ed", Ed25519 over the whole file)
// is refused, and so is a key id that is not the trusted key's. The package is fed piece by
// piece as it arrives, so a large one is never held whole for checking.
//
//   auto key = parse_minisign_public_key(key_file_text);           // from the build setting
//   PackageSignatureCheck check(*key);
//   for (auto& piece : pieces) check.update(piece);
//   auto verified = check.finish(signature_file_text, "1.0.2");   // error: why it was refused
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvanel::shell::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key file's text (an "untrusted comment:" line, then the key), or its key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The build setting's form: the standard base64 of the whole two-line key file.
std::expected<MinisignPublicKey, std::string> decode_minisign_public_key_setting(std::string_view base64_text);

class PackageSignatureCheck {
 public:
  explicit PackageSignatureCheck(MinisignPublicKey key);
  ~PackageSignatureCheck();
  PackageSignatureCheck(const PackageSignatureCheck&) = delete;
  PackageSignatureCheck& operator=(const PackageSignatureCheck&) = delete;

  void update(std::string_view piece);
  // Judges everything fed so far against the signature file; the error says why it failed.
  std::expected<void, std::string> finish(std::string_view signature_file, std::string_view version);

 private:
  struct Digest;
  MinisignPublicKey key_;
  std::unique_ptr<Digest> digest_;
};

}  // namespace corvanel::shell::updater
