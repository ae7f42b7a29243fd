#pragma once
// The addresses of the ChatGPT services: the account service (issuer of the sign-in, token
// endpoint, key set) and the model API behind the plan. Both are settings with the services'
// published addresses as defaults, so tests point them at local fakes.
#include <string>
#include <string_view>

namespace corvanel::providers::chatgpt {

inline constexpr std::string_view kChatGptIssuer = "https://auth.openai.com";
inline constexpr std::string_view kChatGptApiBase = "https://chatgpt.com/backend-api/codex/v1";
inline constexpr std::string_view kChatGptUsagePage = "https://chatgpt.com/codex/settings/usage";

struct ChatGptEndpoints {
  // The issuer address: no path, no trailing "/". Identity tokens must name it.
  std::string issuer = std::string(kChatGptIssuer);
  std::string api_base = std::string(kChatGptApiBase);
  // Named in the usage-limit text; a setting, so that it follows the service if it moves.
  std::string usage_page = std::string(kChatGptUsagePage);
};

// issuer + "/api/accounts/oauth/token".
std::string token_endpoint_url(const ChatGptEndpoints& endpoints);
// issuer + "/.well-known/jwks.json".
std::string jwks_url(const ChatGptEndpoints& endpoints);
// The API base without trailing "/" + "/responses".
std::string responses_url(const ChatGptEndpoints& endpoints);
// The API base without trailing "/" + "/models".
std::string models_url(const ChatGptEndpoints& endpoints);
// issuer + "/.well-known/openid-configuration".
std::string discovery_url(const ChatGptEndpoints& endpoints);

// Tokens travel to both addresses: each must be https, or http to a loopback host (a local
// stand-in). The error names the address that is refused.
bool chatgpt_endpoints_acceptable(const ChatGptEndpoints& endpoints, std::string* refused = nullptr);

}  // namespace corvanel::providers::chatgpt
