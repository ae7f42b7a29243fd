/*
 * Checks the hashing, base64 and RSA verification helpers against known answers and against
 * signatures made on the spot with OpenSSL. The RSA tests hash a message with digest(), sign the
 * raw digest with a fresh RsaTestKey, and give verify_rsa_pkcs1_v15 the key's modulus and exponent
 * as big-endian bytes. Refusal cases start from a call that is accepted and then alter the key,
 * the size bounds, the digest, the algorithm or the signature.
 */
#include "base/crypto.h"

#include "base/ids.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace corvanel::base {
namespace {

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndTheHasherStartsAfresh) {
  const std::string abc_hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc_hex);
  Sha256 hasher;
  hasher.update("a");
  hasher.update("");
  hasher.update("bc");
  EXPECT_EQ(hasher.finish_hex(), abc_hex);
  // Finishing resets the hasher, so a second finish with no update gives the digest of empty
  // input.
  EXPECT_EQ(hasher.finish_hex(), sha256_hex(""));
}

TEST(Digest, KnownAnswersOfEveryAlgorithm) {
  struct Case {
    HashAlgorithm algorithm;
    std::string abc_hex;
  };
  const Case cases[] = {
      {HashAlgorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgorithm::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {HashAlgorithm::sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  // digest() returns raw bytes, two hex characters each: 20 bytes for sha1, 64 for sha512.
  for (const auto& c : cases) EXPECT_EQ(hex_lower(digest(c.algorithm, "abc")), c.abc_hex);
}

TEST(Base64, DecodesOnlyCanonicalText) {
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("YWJj"), "abc");
  EXPECT_EQ(decode_base64("YWI="), "ab");
  EXPECT_EQ(decode_base64("YQ=="), "a");
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(decode_base64(encode_base64(std::string("\0\xff\x10", 3))), std::string("\0\xff\x10", 3));
  // Includes padding that leaves stray bits: in "YR==" the R is 010001 and its last four bits
  // belong to no byte, so only "YQ==", with Q as 010000, stands for "a". The others have missing
  // or misplaced padding, whitespace, or the URL alphabet's "-" and "_".
  for (const char* bad : {"YWJ", "YR==", "YWK=", "Y===", "YQ=a", "YW=j", "YW J", "YWJj\n", "YW-_", "====", "YQ"}) {
    EXPECT_EQ(decode_base64(bad), std::nullopt) << bad;
  }
}

// Owns a freshly generated key pair and keeps its public half as byte strings in the form the
// verifier takes.
struct RsaTestKey {
  std::string n, e;
  EVP_PKEY* pkey = nullptr;
  explicit RsaTestKey(int bits) : pkey(EVP_RSA_gen(bits)) {
    BIGNUM* bn_n = nullptr;
    BIGNUM* bn_e = nullptr;
    // Given a null pointer, OpenSSL allocates the number, so both are freed below.
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &bn_n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &bn_e);
    // BN_bn2bin writes exactly BN_num_bytes bytes with no leading zeros, so the strings must have
    // that size first.
    n.resize(BN_num_bytes(bn_n));
    e.resize(BN_num_bytes(bn_e));
    BN_bn2bin(bn_n, reinterpret_cast<unsigned char*>(n.data()));
    BN_bn2bin(bn_e, reinterpret_cast<unsigned char*>(e.data()));
    BN_free(bn_n);
    BN_free(bn_e);
  }
  ~RsaTestKey() { EVP_PKEY_free(pkey); }
  // A copy would free the same key twice.
  RsaTestKey(const RsaTestKey&) = delete;
  RsaTestKey& operator=(const RsaTestKey&) = delete;

  // Expects a finished digest, not the message. Setting the signature hash makes OpenSSL wrap the
  // digest in the DigestInfo of that hash, so `md` must be the one that produced it.
  std::string sign(const EVP_MD* md, std::string_view message_digest) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, md);
    std::size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(message_digest.data());
    // With no output buffer this only reports the size needed, 256 bytes for a 2048-bit key; the
    // second call signs.
    EVP_PKEY_sign(ctx, nullptr, &length, in, message_digest.size());
    std::string signature(length, '\0');
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, in, message_digest.size());
    EVP_PKEY_CTX_free(ctx);
    return signature;
  }
};

TEST(RsaPkcs1, VerifiesEachHashAndRefusesTheOthers) {
  const RsaTestKey key(2048);
  struct Case {
    HashAlgorithm algorithm;
    const EVP_MD* md;
  };
  const Case cases[] = {{HashAlgorithm::sha256, EVP_sha256()},
                        {HashAlgorithm::sha384, EVP_sha384()},
                        {HashAlgorithm::sha512, EVP_sha512()}};
  for (const auto& c : cases) {
    const std::string d = digest(c.algorithm, "release manifest");
    const std::string signature = key.sign(c.md, d);
    EXPECT_TRUE(verify_rsa_pkcs1_v15(key.n, key.e, c.algorithm, d, signature));
    // A leading zero byte on the modulus is the same key.
    EXPECT_TRUE(verify_rsa_pkcs1_v15(std::string(1, '\0') + key.n, key.e, c.algorithm, d, signature));
    EXPECT_FALSE(verify_rsa_pkcs1_v15(key.n, key.e, c.algorithm, digest(c.algorithm, "other"), signature));
    std::string flipped = signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(verify_rsa_pkcs1_v15(key.n, key.e, c.algorithm, d, flipped));
    // One byte short of the modulus length: 255 instead of 256.
    EXPECT_FALSE(verify_rsa_pkcs1_v15(key.n, key.e, c.algorithm, d, signature.substr(1)));
    // The same digest bytes claimed under another hash's DigestInfo do not verify.
    for (const auto& other : cases) {
      if (other.algorithm == c.algorithm) continue;
      // Passes the other hash's own digest of the same message, so its length fits the claimed
      // algorithm.
      EXPECT_FALSE(verify_rsa_pkcs1_v15(key.n, key.e, other.algorithm, digest(other.algorithm, "release manifest"),
                                        signature));
    }
  }
}

TEST(RsaPkcs1, ModulusBoundsAndInsaneKeysRefuse) {
  const RsaTestKey key(2048);
  const std::string d = digest(HashAlgorithm::sha256, "x");
  const std::string signature = key.sign(EVP_sha256(), d);
  // The bounds are in bits and the lower one is inclusive: a 2048-bit key passes with a minimum of
  // 2048.
  EXPECT_TRUE(verify_rsa_pkcs1_v15(key.n, key.e, HashAlgorithm::sha256, d, signature, {.min = 2048, .max = 8192}));
  EXPECT_FALSE(verify_rsa_pkcs1_v15(key.n, key.e, HashAlgorithm::sha256, d, signature, {.min = 3072, .max = 8192}));
  EXPECT_FALSE(verify_rsa_pkcs1_v15(key.n, key.e, HashAlgorithm::sha256, d, signature, {.min = 0, .max = 1024}));
  std::string even = key.n;
  // Clears the lowest bit. An RSA modulus is a product of odd primes, so an even one cannot be
  // valid.
  even.back() = static_cast<char>(even.back() & ~1);
  EXPECT_FALSE(verify_rsa_pkcs1_v15(even, key.e, HashAlgorithm::sha256, d, signature));
  // Exponents 1 and 4 are refused, and so is one of five 0xff bytes, which is odd but 40 bits
  // long.
  EXPECT_FALSE(verify_rsa_pkcs1_v15(key.n, std::string(1, '\x01'), HashAlgorithm::sha256, d, signature));
  EXPECT_FALSE(verify_rsa_pkcs1_v15(key.n, std::string(1, '\x04'), HashAlgorithm::sha256, d, signature));
  EXPECT_FALSE(verify_rsa_pkcs1_v15(key.n, std::string(5, '\xff'), HashAlgorithm::sha256, d, signature));
  EXPECT_FALSE(verify_rsa_pkcs1_v15({}, key.e, HashAlgorithm::sha256, d, signature));
}

}  // namespace
}  // namespace corvanel::base
