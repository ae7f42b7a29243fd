// The identity token check of the ChatGPT sign-in on any bytes: a token, its claims, its
// header and a key set document, cut at "\n--\n". None may crash. A token the input gives
// whole is checked against the key set it gives. The claims and header, signed here with a
// key of the harness's own (so that the checks after the signature are reached), verify only
// as an RS256 token of the expected issuer, audience, nonce and time, naming a subject; and
// the same token is refused for another stored subject or nonce.
#include "base/json_read.h"
#include "fuzz/fuzz_check.h"
#include "providers/chatgpt/id_token.h"
#include "providers/chatgpt/sign_in_random.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

using namespace corvanel;
namespace chatgpt = corvanel::providers::chatgpt;

namespace {

constexpr std::string_view kIssuer = "https://auth.example";
constexpr std::string_view kClient = "app_harness";
constexpr std::string_view kNonce = "nonce-1";
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

struct SigningKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{EVP_RSA_gen(1024), &EVP_PKEY_free};
  chatgpt::JwksKey public_key;

  SigningKey() {
    FUZZ_REQUIRE(pkey != nullptr);
    public_key.n = number(OSSL_PKEY_PARAM_RSA_N);
    public_key.e = number(OSSL_PKEY_PARAM_RSA_E);
    public_key.kid = "k1";
  }
  std::string number(const char* name) const {
    BIGNUM* bn = nullptr;
    FUZZ_REQUIRE(EVP_PKEY_get_bn_param(pkey.get(), name, &bn) == 1);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return bytes;
  }
  std::string sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    FUZZ_REQUIRE(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1);
    std::size_t size = 0;
    FUZZ_REQUIRE(EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                                input.size()) == 1);
    std::string signature(size, '\0');
    FUZZ_REQUIRE(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                                reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1);
    signature.resize(size);
    return signature;
  }
};

const SigningKey& signing_key() {
  static const SigningKey key;
  return key;
}

chatgpt::IdTokenExpectations expectations() {
  chatgpt::IdTokenExpectations expected;
  expected.issuer = std::string(kIssuer);
  expected.client_id = std::string(kClient);
  expected.nonce = std::string(kNonce);
  expected.now_ms = kNowMs;
  return expected;
}

std::optional<std::string> string_claim(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto pieces = fuzz::split_input(text, "\n--\n");
  auto piece = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view(); };

  // The key set and the token as given.
  std::vector<chatgpt::JwksKey> keys{signing_key().public_key};
  if (auto document = base::parse_json(piece(3))) {
    if (auto given = chatgpt::parse_jwks(*document)) {
      FUZZ_REQUIRE(!given->empty());
      keys = std::move(*given);
    } else {
      FUZZ_REQUIRE(!given.error().empty());
    }
  }
  if (auto verified = chatgpt::verify_id_token(keys, piece(0), expectations()); !verified)
    FUZZ_REQUIRE(!verified.error().empty());

  // The claims as given (any bytes), signed.
  std::string header_text = "{\"alg\":\"RS256\",\"kid\":\"k1\"}";
  if (pieces.size() > 2) header_text = std::string(piece(2));
  const std::string claims_text(pieces.size() > 1 ? piece(1) : text);
  const std::string input = chatgpt::encode_base64url(header_text) + "." + chatgpt::encode_base64url(claims_text);
  const std::string token = input + "." + chatgpt::encode_base64url(signing_key().sign(input));
  const std::vector<chatgpt::JwksKey> own{signing_key().public_key};
  auto verified = chatgpt::verify_id_token(own, token, expectations());
  if (!verified) {
    FUZZ_REQUIRE(!verified.error().empty());
    return 0;
  }
  auto header = base::parse_json(header_text);
  FUZZ_REQUIRE(header && header->is_object() && string_claim(*header, "alg") == "RS256");
  auto claims = base::parse_json(claims_text);
  FUZZ_REQUIRE(claims && claims->is_object());
  FUZZ_REQUIRE(string_claim(*claims, "iss") == kIssuer);
  FUZZ_REQUIRE(string_claim(*claims, "nonce") == kNonce);
  FUZZ_REQUIRE(!verified->subject.empty() && string_claim(*claims, "sub") == verified->subject);
  if (verified->email) FUZZ_REQUIRE(!verified->email->empty() && string_claim(*claims, "email") == verified->email);

  auto stored = expectations();
  stored.subject = verified->subject + "-other";
  FUZZ_REQUIRE(!chatgpt::verify_id_token(own, token, stored));
  auto other_nonce = expectations();
  other_nonce.nonce = std::string(kNonce) + "-other";
  FUZZ_REQUIRE(!chatgpt::verify_id_token(own, token, other_nonce));
  // Much later than its expiry (with the tolerance), it is refused.
  auto later = expectations();
  later.now_ms = std::numeric_limits<std::uint64_t>::max();
  if (auto exp = claims->find("exp"); exp != claims->end() && exp->is_number_integer() &&
                                      exp->get<std::int64_t>() >= 0 &&
                                      exp->get<std::int64_t>() < std::int64_t{1} << 40)
    FUZZ_REQUIRE(!chatgpt::verify_id_token(own, token, later));
  return 0;
}
