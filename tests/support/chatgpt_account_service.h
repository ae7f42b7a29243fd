#pragma once
// A scripted ChatGPT account service and model API on 127.0.0.1, for the sign-in, the
// credential lease, the catalogue and the revocation: a token endpoint that answers what the
// test scripts (status and body, held up by a delay, padded to a huge body) or, after a
// browser visit, mints the identity token of that sign-in with its nonce; the key set of two
// RSA keys; a discovery document naming the revocation endpoint; a revocation endpoint that
// plays a list of statuses; and a model list.
//
//   ScriptedAccountService service;
//   endpoints.issuer = service.issuer();
//   auto redirect = service.visit(authorization_address);   // the browser's side of a sign-in
//   service.answer(401, {{"error", "invalid_grant"}});       // the next token answers refused
//
// The identity tokens are signed by test keys made here (`account_key_a`, `account_key_b`).
#include "base/json.h"
#include "net/http_text.h"
#include "providers/chatgpt/id_token_keys.h"
#include "providers/chatgpt/sign_in_random.h"
#include "support/fake_http_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::testing {

// An RSA key made for the test, with its public half as a key-set entry.
class AccountSigningKey {
 public:
  AccountSigningKey() : key_(EVP_RSA_gen(2048)) {
    n_ = number(OSSL_PKEY_PARAM_RSA_N);
    e_ = number(OSSL_PKEY_PARAM_RSA_E);
  }
  ~AccountSigningKey() { EVP_PKEY_free(key_); }
  AccountSigningKey(const AccountSigningKey&) = delete;
  AccountSigningKey& operator=(const AccountSigningKey&) = delete;

  std::string sign(std::string_view input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    std::size_t size = 0;
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string signature(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    signature.resize(size);
    return signature;
  }
  Json jwk(std::string kid) const {
    using providers::chatgpt::encode_base64url;
    return Json{{"kty", "RSA"}, {"kid", std::move(kid)}, {"n", encode_base64url(n_)}, {"e", encode_base64url(e_)}};
  }
  providers::chatgpt::JwksKey key() const { return {n_, e_, std::nullopt}; }

 private:
  std::string number(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &bn);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return bytes;
  }
  EVP_PKEY* key_;
  std::string n_, e_;
};

inline const AccountSigningKey& account_key_a() {
  static const AccountSigningKey key;
  return key;
}
inline const AccountSigningKey& account_key_b() {
  static const AccountSigningKey key;
  return key;
}

// A compact RS256 token of `header` and `claims` signed by `signer`.
inline std::string compact_id_token(const Json& header, const Json& claims, const AccountSigningKey& signer) {
  using providers::chatgpt::encode_base64url;
  std::string input = encode_base64url(header.dump()) + "." + encode_base64url(claims.dump());
  return input + "." + encode_base64url(signer.sign(input));
}

inline constexpr std::string_view kAllChatGptScopes =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";

// The query pairs of an address, decoded.
inline std::vector<std::pair<std::string, std::string>> address_query(std::string_view address) {
  auto mark = address.find('?');
  if (mark == std::string_view::npos) return {};
  return net::parse_form_urlencoded(address.substr(mark + 1));
}

inline std::optional<std::string> query_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                              std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

class ScriptedAccountService {
 public:
  // What the service knows of the sign-in the browser visited it for.
  struct Visit {
    std::string client_id;  // the id the redirect hands back
    std::string nonce;
    std::string redirect_uri;
    std::string state;
  };

  ScriptedAccountService() = default;

  std::string issuer() const { return server.url(""); }

  // The token endpoint's next answers: this status and body (until scripted again). Without a
  // script, a token request after a visit answers a full grant with that visit's identity.
  void answer(int status, Json body) {
    std::lock_guard lock(mutex_);
    token_script_ = std::make_pair(status, std::move(body));
  }
  void answer_with_grant() {
    std::lock_guard lock(mutex_);
    token_script_.reset();
  }
  // Claims laid over the minted identity token (a "sub" of another account, a wrong "aud").
  void override_claims(Json claims) {
    std::lock_guard lock(mutex_);
    claim_overrides_ = std::move(claims);
  }
  void set_scope(std::string scope) {
    std::lock_guard lock(mutex_);
    scope_ = std::move(scope);
  }
  void set_token_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    token_delay_ = delay;
  }
  // Pads the token answer with this many bytes of white space (a body past every limit).
  void pad_token_answer(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    token_padding_ = bytes;
  }
  // The revocation endpoint's statuses, one a request (200 when the list runs out).
  void revocation_answers(std::vector<int> statuses) {
    std::lock_guard lock(mutex_);
    revocations_.assign(statuses.begin(), statuses.end());
  }
  // Replaces the discovery document.
  void discovery(Json document) {
    std::lock_guard lock(mutex_);
    discovery_ = std::move(document);
  }
  void models(int status, Json body) {
    std::lock_guard lock(mutex_);
    models_ = std::make_pair(status, std::move(body));
  }

  // Reads the authorization address as the service would: remembers its nonce, state and
  // redirect, and the client id the redirect hands back (the bootstrap registration mints
  // "client-minted"; a registered client keeps its id). Gives the redirect address with the
  // code, or with `error` instead.
  std::string visit(std::string_view authorization_address, std::optional<std::string> error = std::nullopt,
                    std::optional<std::string> returned_client_id = std::nullopt) {
    auto pairs = address_query(authorization_address);
    Visit visit;
    const std::string client = query_value(pairs, "client_id").value_or("");
    visit.client_id = returned_client_id ? *returned_client_id : (client == "dynamic_agent_client" ? "client-minted" : client);
    visit.nonce = query_value(pairs, "nonce").value_or("");
    visit.redirect_uri = query_value(pairs, "redirect_uri").value_or("");
    visit.state = query_value(pairs, "state").value_or("");
    {
      std::lock_guard lock(mutex_);
      visit_ = visit;
    }
    std::vector<std::pair<std::string, std::string>> back;
    if (error) {
      back.emplace_back("error", *error);
    } else {
      back.emplace_back("code", "code-1");
    }
    back.emplace_back("state", visit.state);
    if (!visit.client_id.empty()) back.emplace_back("client_id", visit.client_id);
    return visit.redirect_uri + "?" + net::encode_form_urlencoded(back);
  }

  std::optional<Visit> last_visit() const {
    std::lock_guard lock(mutex_);
    return visit_;
  }

  std::atomic<int> token_requests{0};
  std::atomic<int> revocation_requests{0};
  std::atomic<int> model_requests{0};

 private:
  Json minted_grant(const Visit& visit) const {
    const std::uint64_t now_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    Json claims{{"iss", issuer()},  {"aud", visit.client_id}, {"sub", "user-1"}, {"email", "learner@example.com"},
                {"nonce", visit.nonce}, {"exp", now_s + 3600},  {"iat", now_s}};
    for (const auto& [key, value] : claim_overrides_.items()) claims[key] = value;
    return Json{{"access_token", "access-signed-in"}, {"token_type", "Bearer"}, {"expires_in", 3600},
                {"refresh_token", "refresh-signed-in"}, {"scope", scope_},
                {"id_token", compact_id_token(Json{{"alg", "RS256"}, {"kid", "a"}}, claims, account_key_a())}};
  }

  boost::asio::awaitable<void> handle(FakeExchange& ex) {
    const std::string path = ex.request().target.substr(0, ex.request().target.find('?'));
    if (path == "/.well-known/jwks.json") {
      Json keys{{"keys", Json::array({account_key_a().jwk("a"), account_key_b().jwk("b")})}};
      co_await ex.respond(200, keys.dump());
      co_return;
    }
    if (path == "/.well-known/openid-configuration") {
      Json document;
      {
        std::lock_guard lock(mutex_);
        document = discovery_.value_or(Json{{"issuer", issuer()}, {"revocation_endpoint", issuer() + "/oauth/revoke"}});
      }
      co_await ex.respond(200, document.dump());
      co_return;
    }
    if (path == "/oauth/revoke") {
      ++revocation_requests;
      int status = 200;
      {
        std::lock_guard lock(mutex_);
        if (!revocations_.empty()) {
          status = revocations_.front();
          revocations_.pop_front();
        }
      }
      co_await ex.respond(status, "{}");
      co_return;
    }
    if (path == "/v1/models") {
      ++model_requests;
      std::pair<int, Json> answer;
      {
        std::lock_guard lock(mutex_);
        answer = models_;
      }
      co_await ex.respond(answer.first, answer.second.dump());
      co_return;
    }
    if (path != "/api/accounts/oauth/token") {
      co_await ex.respond(404, "{}");
      co_return;
    }
    ++token_requests;
    int status = 200;
    std::string body;
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(mutex_);
      if (token_script_) {
        status = token_script_->first;
        body = token_script_->second.dump();
      } else {
        body = minted_grant(visit_.value_or(Visit{})).dump();
      }
      body += std::string(token_padding_, ' ');
      wait = token_delay_;
    }
    if (wait.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_await ex.respond(status, std::move(body));
  }

  mutable std::mutex mutex_;
  std::optional<std::pair<int, Json>> token_script_;
  Json claim_overrides_ = Json::object();
  std::string scope_ = std::string(kAllChatGptScopes);
  std::chrono::milliseconds token_delay_{0};
  std::size_t token_padding_ = 0;
  std::deque<int> revocations_;
  std::optional<Json> discovery_;
  std::pair<int, Json> models_{200, Json{{"data", Json::array()}}};
  std::optional<Visit> visit_;

 public:
  // Last, so that it is destroyed first: its thread may still be in `handle`, which reads the
  // members above.
  FakeHttpServer server{[this](FakeExchange& ex) { return handle(ex); }};
};

}  // namespace corvanel::testing
