/*
 * Makes the random texts of a sign-in and converts between bytes and unpadded base64url. The
 * tokens, the PKCE challenge and the prefixed ids all go through the same encoder, so they hold
 * only letters, digits, "-" and "_" after any prefix. The decoder is strict: it refuses padding,
 * foreign characters and leftover bits, so each byte string has exactly one accepted spelling.
 */
#include "providers/chatgpt/sign_in_random.h"

#include "base/crypto.h"
#include "platform/random.h"

#include <fmt/format.h>

#include <array>

namespace corvanel::providers::chatgpt {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet, giving a character's position there ('0' is 52) or -1; the two must
// change together.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::unexpected<std::string> invalid(std::string_view why) { return std::unexpected("invalid base64url: " + std::string(why)); }

}  // namespace

std::string encode_base64url(std::string_view bytes) {
  std::string out;
  // The exact unpadded length, rounded up: 1 byte gives 2 characters, 2 give 3, and 32 give 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep a byte above 0x7F from being sign-extended over its neighbours.
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte is padded with zero bits on the right: 0x41 splits into 16 and 16, written "QQ".
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> decode_base64url(std::string_view text) {
  // One character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return invalid("the length leaves a single trailing character");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') return invalid(fmt::format("padding at offset {}", i));
    const int v = sextet(text[i]);
    if (v < 0) return invalid(fmt::format("a character outside the alphabet at offset {}", i));
    // Older bits run off the top of the word harmlessly; only the lowest count bits are still
    // unread.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // "QQ" leaves four zero bits and decodes to 0x41; "QR" would give the same byte but leaves 0001,
  // so it is refused.
  if ((bits & ((1u << count) - 1)) != 0) return invalid("the last character has unused bits set");
  return out;
}

// The 43 characters are also the shortest length PKCE allows for a verifier.
std::string random_urlsafe_token() { return encode_base64url(platform::random_bytes(32)); }

std::string pkce_challenge(std::string_view verifier) {
  const auto digest = base::sha256(verifier);
  // Encodes the raw digest bytes, not their hex text, as the S256 method requires.
  return encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string random_prefixed_id(std::string_view prefix) {
  // Twelve bytes divide evenly into 16 characters, so "acct" gives "acct_" and 16 more.
  return std::string(prefix) + "_" + encode_base64url(platform::random_bytes(12));
}

}  // namespace corvanel::providers::chatgpt
