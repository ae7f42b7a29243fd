#pragma once
// The release side of the Claude Code download, for tests: OpenPGP byte builders and an RSA
// release key of our own that signs like gpg does (v4, SHA-256, the subpackets a case asks
// for), and a release host on 127.0.0.1 that serves files by path, whole, chunked without a
// length, or stalling after some bytes.
#include "base/crypto.h"
#include "providers/connections/release_signature.h"
#include "support/fake_http_server.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvanel::testing {

using providers::connections::ReleaseKey;
using providers::connections::crc24;


inline std::string pgp_be_bytes(std::uint64_t v, int bytes) {
  std::string out;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

inline std::string pgp_packet(int tag, const std::string& body) {
  std::string out(1, static_cast<char>(0xC0 | tag));
  if (body.size() < 192) {
    out += static_cast<char>(body.size());
  } else {
    out += '\xFF';
    out += pgp_be_bytes(body.size(), 4);
  }
  return out + body;
}

inline std::string pgp_mpi(std::string magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.erase(0, 1);
  int bits = static_cast<int>(magnitude.size()) * 8;
  if (!magnitude.empty()) {
    for (int top = 7; top >= 0 && !((static_cast<std::uint8_t>(magnitude[0]) >> top) & 1); --top) --bits;
  }
  return pgp_be_bytes(bits, 2) + magnitude;
}

inline std::string pgp_subpacket(int type, const std::string& content) {
  return std::string(1, static_cast<char>(content.size() + 1)) + static_cast<char>(type) + content;
}

inline std::string pgp_armor(const std::string& label, const std::string& bytes, const std::string& eol = "\n") {
  std::string out = "-----BEGIN " + label + "-----" + eol + eol;
  const std::string b64 = base::encode_base64(bytes);
  for (std::size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + eol;
  const std::uint32_t crc = crc24(bytes);
  out += "=" + base::encode_base64(pgp_be_bytes(crc, 3)) + eol;
  return out + "-----END " + label + "-----" + eol;
}

// An RSA key of our own, for signatures with exactly the subpackets a case needs.
struct TestReleaseKey {
  EVP_PKEY* pkey = nullptr;
  ReleaseKey key;
  std::string packet_body;
  explicit TestReleaseKey(int bits = 2048) : pkey(EVP_RSA_gen(bits)) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    key.modulus.resize(BN_num_bytes(n));
    key.exponent.resize(BN_num_bytes(e));
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(key.modulus.data()));
    BN_bn2bin(e, reinterpret_cast<unsigned char*>(key.exponent.data()));
    BN_free(n);
    BN_free(e);
    packet_body = std::string("\x04\x60\x00\x00\x00\x01", 6) + pgp_mpi(key.modulus) + pgp_mpi(key.exponent);
    key.fingerprint = base::digest(base::HashAlgorithm::sha1, std::string("\x99") + pgp_be_bytes(packet_body.size(), 2) + packet_body);
  }
  ~TestReleaseKey() { EVP_PKEY_free(pkey); }
  TestReleaseKey(const TestReleaseKey&) = delete;
  TestReleaseKey& operator=(const TestReleaseKey&) = delete;

  std::string armored_key() const { return pgp_armor("PGP PUBLIC KEY BLOCK", pgp_packet(6, packet_body)); }

  std::string raw_sign(const std::string& digest) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    std::size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
    EVP_PKEY_sign(ctx, nullptr, &length, in, digest.size());
    std::string out(length, '\0');
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, in, digest.size());
    EVP_PKEY_CTX_free(ctx);
    return out;
  }

  // A binary v4 SHA-256 document signature packet over `message`; `value` receives the raw
  // RSA signature (modulus length).
  std::string sign(const std::string& message, const std::string& hashed, const std::string& unhashed,
                   std::string* value = nullptr) const {
    const std::string head = std::string("\x04\x00\x01\x08", 4) + pgp_be_bytes(hashed.size(), 2) + hashed;
    const std::string data = message + head + "\x04\xFF" + pgp_be_bytes(head.size(), 4);
    const std::string digest = base::digest(base::HashAlgorithm::sha256, data);
    const std::string signature = raw_sign(digest);
    if (value) *value = signature;
    return pgp_packet(2, head + pgp_be_bytes(unhashed.size(), 2) + unhashed + digest.substr(0, 2) + pgp_mpi(signature));
  }
  std::string issuer_fingerprint() const { return pgp_subpacket(33, "\x04" + key.fingerprint); }
  std::string issuer_key_id() const { return pgp_subpacket(16, std::string(key.key_id())); }
};

inline std::string pgp_creation_time(std::uint32_t t = 0x65000000) { return pgp_subpacket(2, pgp_be_bytes(t, 4)); }


// A signature as a release would carry it: armored, with a creation time and the issuer
// fingerprint hashed and the issuer key id unhashed.
inline std::string release_signature(const TestReleaseKey& key, const std::string& message) {
  return pgp_armor("PGP SIGNATURE", key.sign(message, pgp_creation_time() + key.issuer_fingerprint(), key.issuer_key_id()));
}

struct ReleaseHostFile {
  std::string bytes;
  int status = 200;
  bool chunked = false;                   // no Content-Length; pieces of 64 KiB
  std::optional<std::size_t> stall_after;  // send this many bytes, then nothing
  // With a stall: once the test sets it, the rest follows and the file ends normally.
  std::shared_ptr<std::atomic<bool>> resume;
};

class ReleaseHost {
 public:
  ReleaseHost();
  void put(const std::string& path, ReleaseHostFile file);
  // The download base: "http://127.0.0.1:<port>/claude-code-releases".
  std::string base() const { return server_.url("/claude-code-releases"); }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> requested() const;

 private:
  mutable std::mutex mutex_;
  // Shared, so that serving a large file copies none of it.
  std::map<std::string, std::shared_ptr<const ReleaseHostFile>> files_;
  FakeHttpServer server_;
};

}  // namespace corvanel::testing
