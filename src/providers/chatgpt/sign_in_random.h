#pragma once
// The unguessable values of a ChatGPT sign-in (PKCE verifier and challenge, OAuth state,
// nonce, registration id) and the unpadded base64url encoding that also carries the identity
// token's segments and the key set's numbers. Decoding accepts only the canonical encoding.
#include <expected>
#include <string>
#include <string_view>

namespace corvanel::providers::chatgpt {

// URL-safe alphabet, no "=" padding.
std::string encode_base64url(std::string_view bytes);
// Refuses "=", characters outside the alphabet, a lone trailing character and non-zero unused
// low bits. Error: "invalid base64url: " and what was wrong.
std::expected<std::string, std::string> decode_base64url(std::string_view text);

// 32 random bytes, base64url: 43 characters.
std::string random_urlsafe_token();
// The S256 challenge of a PKCE verifier: base64url of the SHA-256 of its bytes (43 characters).
std::string pkce_challenge(std::string_view verifier);
// `prefix`, "_" and 12 random bytes in base64url (16 characters).
std::string random_prefixed_id(std::string_view prefix);

}  // namespace corvanel::providers::chatgpt
