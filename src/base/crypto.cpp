/*
 * Wraps OpenSSL for hashing, RSA signature checks and Base64. Hashing comes in one-shot form and
 * as a streaming hasher that keeps an OpenSSL context between calls. The signature check first
 * builds a public key from raw modulus and exponent bytes, refusing unsuitable numbers, and then
 * verifies a digest the caller has already computed. OpenSSL objects on that path sit in owning
 * pointers, so an early return frees them. The Base64 pair is independent of the rest, and its
 * decoder accepts only canonical text.
 */
#include "base/crypto.h"

#include "base/ids.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

namespace corvanel::base {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

namespace {
std::string digest_hex(const std::array<std::uint8_t, 32>& digest) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}
}  // namespace

std::string encode_base64(std::string_view bytes) {
  // Four characters per started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after its output; the next slice overwrites it, and the last
  // one lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in slices that keep to whole 3-byte groups.
  constexpr std::size_t kSlice = 3 * (1 << 20);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

namespace {
// Maps the alphabet to 0..63, for example 'b' to 27; -1 marks any other character, "=" included.
int base64_sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view digits = text.substr(0, text.size() - pad);
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  // Only the low `count` bits are still pending; older ones are already written and drift off the
  // top of the unsigned value.
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : digits) {
    const int v = base64_sextet(c);
    if (v < 0) return std::nullopt;  // a third "=" or one in the middle lands here too
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // For "TQ==", 19 and 16 combine to 1232 with count 12; shifting right by 4 gives 77, the byte
    // 'M', and leaves 4 zero bits.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Leftover bits must be zero, or several texts would decode to the same bytes: "TR==" leaves a 1
  // and is refused, though its byte would also be 'M'.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

std::string sha256_hex(std::string_view data) { return digest_hex(sha256(data)); }

// Owns the OpenSSL context and starts it on construction, so update can follow directly.
struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Context() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// Defaulted here because unique_ptr needs the complete Context to delete it. A moved-from hasher
// has no context and must be assigned a new one before update or finish.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(context_->ctx, data.data(), data.size()); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &len);
  // A finished context takes no more data until it is initialised again.
  EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
  return digest;
}

std::string Sha256::finish_hex() { return digest_hex(finish()); }

namespace {

const EVP_MD* evp_hash(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::sha1: return EVP_sha1();
    case HashAlgorithm::sha256: return EVP_sha256();
    case HashAlgorithm::sha384: return EVP_sha384();
    case HashAlgorithm::sha512: return EVP_sha512();
  }
  // Reached only by a value outside the enumerators.
  return EVP_sha256();
}

struct RsaBnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct RsaPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct RsaCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct RsaBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct RsaParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using RsaBn = std::unique_ptr<BIGNUM, RsaBnFree>;

RsaBn rsa_big(std::string_view bytes) {
  // The cap keeps the narrowing to int in range. Empty input becomes zero, which the oddness
  // checks in rsa_public_key refuse.
  if (bytes.size() > (1u << 16)) return nullptr;
  return RsaBn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// The key, when modulus and exponent make a sane RSA public key within the size bounds.
std::unique_ptr<EVP_PKEY, RsaPkeyFree> rsa_public_key(std::string_view modulus, std::string_view exponent,
                                                      RsaModulusBits bits) {
  RsaBn n = rsa_big(modulus), e = rsa_big(exponent), max_e(BN_new());
  if (!n || !e || !max_e) return nullptr;
  BN_set_word(max_e.get(), 8'589'934'591ull);  // 2^33 - 1
  const int n_bits = BN_num_bits(n.get());
  // BN_num_bits counts from the highest set bit, so leading zero bytes do not enlarge the modulus.
  // A minimum of 0 sets no lower bound.
  if (n_bits < bits.min || n_bits > bits.max || !BN_is_odd(n.get()) || BN_cmp(n.get(), e.get()) <= 0) return nullptr;
  if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), max_e.get()) > 0) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, RsaBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder refers to both numbers until OSSL_PARAM_BLD_to_param copies them, so they must
  // live at least that long.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, RsaParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, RsaCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, RsaPkeyFree>(raw);
}

}  // namespace

std::string digest(HashAlgorithm algorithm, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, evp_hash(algorithm), nullptr);
  // The buffer fits the largest digest; `len` trims it, to 32 bytes for SHA-256.
  out.resize(len);
  return out;
}

bool verify_rsa_pkcs1_v15(std::string_view modulus, std::string_view exponent, HashAlgorithm hash,
                          std::string_view message_digest, std::string_view signature, RsaModulusBits bits) {
  auto key = rsa_public_key(modulus, exponent, bits);
  // The key size is the modulus length in whole bytes: a 2048-bit key needs a 256-byte signature.
  if (!key || signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) return false;
  // A digest whose length does not fit `hash` is refused before OpenSSL sees it.
  if (message_digest.size() != static_cast<std::size_t>(EVP_MD_get_size(evp_hash(hash)))) return false;
  std::unique_ptr<EVP_PKEY_CTX, RsaCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The digest is checked as given: the context adds the hash's DigestInfo, it hashes nothing.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), evp_hash(hash)) != 1) {
    return false;
  }
  // Compared with 1 because a mismatch gives 0 and an error may give a negative value, which would
  // otherwise convert to true.
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message_digest.data()), message_digest.size()) == 1;
}

}  // namespace corvanel::base
