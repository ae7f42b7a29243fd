/*
 * Checks that verify_with_candidate_keys accepts an RSA signature when one of the given keys
 * verifies it, wherever that key stands in the list. OpenSSL generates real key pairs; the public
 * half is copied out as modulus and exponent bytes, and the private half signs a SHA-256 digest.
 * Damaged copies of the signer's public key then show that an unusable candidate gives no match
 * and does not end the search.
 */
#include "providers/chatgpt/id_token_keys.h"

#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace corvanel::providers::chatgpt {
namespace {

// pkey is a raw handle with no destructor behind it: a copy of the struct shares it, and the test
// must free it exactly once.
struct TestKey {
  JwksKey public_part;
  EVP_PKEY* pkey = nullptr;
};

TestKey make_key(int bits) {
  TestKey key;
  key.pkey = EVP_RSA_gen(bits);
  // Given a null pointer, EVP_PKEY_get_bn_param allocates the number, so both are freed below.
  // BN_bn2bin writes big-endian bytes without leading zeros and checks no size, which is why the
  // strings are resized first: 2048 bits make 256 bytes.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  key.public_part.n.resize(BN_num_bytes(n));
  key.public_part.e.resize(BN_num_bytes(e));
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(key.public_part.n.data()));
  BN_bn2bin(e, reinterpret_cast<unsigned char*>(key.public_part.e.data()));
  BN_free(n);
  BN_free(e);
  return key;
}

std::string sign(EVP_PKEY* key, const std::array<std::uint8_t, 32>& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // EVP_PKEY_sign takes a finished digest and does not hash. Naming SHA-256 here puts its
  // identifier into the PKCS #1 padding.
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  // The first call, with a null buffer, only reports the size needed; the second writes the
  // signature.
  std::size_t length = 0;
  EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size());
  std::string signature(length, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, digest.data(), digest.size());
  EVP_PKEY_CTX_free(ctx);
  return signature;
}

TEST(IdTokenKeys, CandidatesInOrder) {
  TestKey signer = make_key(2048);
  TestKey other = make_key(2048);
  const auto digest = base::sha256("header.payload");
  const std::string signature = sign(signer.pkey, digest);

  EXPECT_FALSE(verify_with_candidate_keys({}, digest, signature));
  EXPECT_TRUE(verify_with_candidate_keys({signer.public_part}, digest, signature));
  EXPECT_TRUE(verify_with_candidate_keys({other.public_part, signer.public_part}, digest, signature));
  EXPECT_FALSE(verify_with_candidate_keys({signer.public_part}, base::sha256("other content"), signature));
  EXPECT_FALSE(verify_with_candidate_keys({signer.public_part}, digest, signature.substr(1)));

  // Two zero bytes in front leave the big-endian number unchanged, so the key must still match at
  // 258 bytes.
  JwksKey leading_zeros = signer.public_part;
  leading_zeros.n.insert(0, 2, '\0');
  EXPECT_TRUE(verify_with_candidate_keys({leading_zeros}, digest, signature));

  // An RSA modulus is a product of odd primes, so clearing its lowest bit gives one that cannot be
  // genuine.
  JwksKey even = signer.public_part;
  even.n.back() = static_cast<char>(even.n.back() & ~1);
  JwksKey exponent_one = signer.public_part;
  exponent_one.e = std::string(1, '\x01');
  JwksKey exponent_even = signer.public_part;
  exponent_even.e = std::string(1, '\x04');
  JwksKey huge = signer.public_part;
  huge.n = std::string(1024, '\xFF');  // 8,192 bits
  EXPECT_FALSE(verify_with_candidate_keys({even, exponent_one, exponent_even, huge}, digest, signature));
  // The same four bad keys now stand before the right one, which must still be reached.
  EXPECT_TRUE(verify_with_candidate_keys({even, exponent_one, exponent_even, huge, signer.public_part}, digest, signature));
  EVP_PKEY_free(signer.pkey);
  EVP_PKEY_free(other.pkey);
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
