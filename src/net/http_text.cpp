/*
 * Checks and converts the short texts around an HTTP message: authorities, tokens, field values,
 * comma lists, percent escapes and form-encoded pairs. The functions keep no state and can be
 * called in any order; the character tests in the unnamed namespace carry the grammar for
 * authority_host and the decoder. authority_host and split_field_list return views into the
 * caller's text, which must outlive them, while the decoding and encoding functions build new
 * strings. Form text is split on its separators first and decoded afterwards, so an escaped
 * separator stays part of its name or value.
 */
#include "net/http_text.h"

#include "base/unicode.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdint>

namespace corvanel::net {

std::string_view status_reason(int status) {
  namespace http = boost::beast::http;
  // The range test runs before the cast, so a negative status never turns into a huge unsigned
  // number.
  if (status < 100 || status > 999 || http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    return "<unknown status code>";
  }
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return {reason.data(), reason.size()};
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers tell a digit from another character by the sign, so this must stay negative.
  return -1;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// RFC 3986: unreserved and sub-delims characters.
bool is_unreserved_or_sub_delim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A reg-name or an IPv4 address (RFC 3986 host), not empty.
bool is_reg_name(std::string_view host) {
  if (host.empty()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      // Both digits must lie inside the text: in "h%4" the '%' is at 1 and 1 + 2 reaches the size
      // 3, so it is refused before any index goes past the end.
      if (i + 2 >= host.size() || !is_hex_digit(host[i + 1]) || !is_hex_digit(host[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved_or_sub_delim(host[i])) {
      return false;
    }
  }
  return true;
}

// Between the brackets of an IP-literal: an IPv6 address's characters, or an IPvFuture.
bool is_ip_literal(std::string_view inside) {
  if (inside.empty()) return false;
  if (inside[0] == 'v' || inside[0] == 'V') {
    auto dot = inside.find('.');
    // A dot below index 2 leaves no hex digit after the 'v': "v1.a" has it at 2 and passes, "v.a"
    // and "v1." do not.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    if (!std::all_of(inside.begin() + 1, inside.begin() + static_cast<std::ptrdiff_t>(dot), is_hex_digit)) return false;
    return std::all_of(inside.begin() + static_cast<std::ptrdiff_t>(dot) + 1, inside.end(),
                       [](char c) { return c == ':' || is_unreserved_or_sub_delim(c); });
  }
  return std::all_of(inside.begin(), inside.end(), [](char c) { return c == ':' || c == '.' || is_hex_digit(c); });
}

// Empty, or ":" and the digits of a number up to 65,535.
bool is_port_part(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  std::uint32_t value = 0;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at 65,535 or less before the next multiplication,
    // so a long run of digits cannot overflow. A lone ":" passes with no digits at all.
    if (value > 65'535) return false;
  }
  return true;
}


}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Equal sizes are what make b[i] valid in the loop over a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

std::optional<std::string_view> authority_host(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" the bracket closes at 4, so the inside is the 3 characters "::1" and ":80" is
    // left for the port test.
    const auto inside = authority.substr(1, close - 1);
    if (!is_ip_literal(inside) || !is_port_part(authority.substr(close + 1))) return std::nullopt;
    return inside;
  }
  const auto colon = authority.find(':');
  // Without a colon the position is npos and the whole text is the host. Splitting at the first
  // colon refuses an IPv6 address without brackets: "::1" gives an empty host.
  const auto host = authority.substr(0, colon);
  if (!is_reg_name(host)) return std::nullopt;
  if (colon != std::string_view::npos && !is_port_part(authority.substr(colon))) return std::nullopt;
  return host;
}

bool is_http_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  // all_of holds for an empty text, so emptiness needs its own test.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_visible_ascii(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed (they are below 0x20) or unsigned (they are
  // above 0x7e).
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a '/'. The decoded byte is not scanned again, so "%2541"
        // becomes "%41" and not "A".
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  auto decode = [](std::string_view part) {
    // '+' must turn into a space before the escapes are decoded; the other way round, a '+' sent
    // as "%2B" would be lost as a space.
    std::string plus_as_space(part);
    for (char& c : plus_as_space)
      if (c == '+') c = ' ';
    // The repair comes last because escapes can produce bytes that are not valid UTF-8.
    return base::repair_utf8(percent_decode(plus_as_space));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // The rest is taken before the piece is examined, so skipping an empty piece still moves
    // forward: "a=1&&b" gives ("a", "1") and ("b", "").
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), std::string{});
    } else {
      // Later '=' signs belong to the value: "a=b=c" gives ("a", "b=c").
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string encode_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto append = [&out](std::string_view text) {
    // unsigned char keeps c >> 4 within 0 to 15; a negative char would index before kHex. The byte
    // 0xE9 becomes "%E9".
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    append(name);
    out += '=';
    append(value);
  }
  return out;
}

std::vector<std::string_view> split_field_list(std::string_view value) {
  std::vector<std::string_view> members;
  for (;;) {
    auto comma = value.find(',');
    // After the last comma this takes all that remains, and the loop ends once that member has
    // been handled. "a, ,b" gives "a" and "b".
    auto member = value.substr(0, comma);
    while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
    if (!member.empty()) members.push_back(member);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return members;
}

}  // namespace corvanel::net
