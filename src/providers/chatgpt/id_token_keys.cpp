#include "providers/chatgpt/id_token_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace corvanel::providers::chatgpt {

namespace {

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn big(const std::string& bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// The key, when n and e make a sane RSA public key.
std::unique_ptr<EVP_PKEY, PkeyFree> public_key(const JwksKey& key) {
  Bn n = big(key.n), e = big(key.e), max_e(BN_new());
  if (!n || !e || !max_e) return nullptr;
  BN_set_word(max_e.get(), 8'589'934'591ull);  // 2^33 - 1
  if (BN_num_bits(n.get()) > 4096 || !BN_is_odd(n.get()) || BN_cmp(n.get(), e.get()) <= 0) return nullptr;
  if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), max_e.get()) > 0) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PkeyFree>(raw);
}

bool verifies(EVP_PKEY* key, const std::array<std::uint8_t, 32>& digest, const std::string& signature) {
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key))) return false;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The digest is signed as given: the context adds the SHA-256 DigestInfo, it hashes nothing.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return false;
  }
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         digest.data(), digest.size()) == 1;
}

}  // namespace

bool verify_with_candidate_keys(const std::vector<JwksKey>& keys, const std::array<std::uint8_t, 32>& digest,
                                const std::string& signature) {
  for (const auto& candidate : keys) {
    auto key = public_key(candidate);
    if (key && verifies(key.get(), digest, signature)) return true;
  }
  return false;
}

}  // namespace corvanel::providers::chatgpt
