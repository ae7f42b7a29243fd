/*
 * Parses, edits and serialises URLs with a byte-by-byte state machine. WebUrl::parse trims and
 * repairs the input, then a WebUrlParser walks it and writes the pieces straight into the private
 * fields of a WebUrl, sending host text through wu_parse_host for IPv6, IPv4, IDNA or opaque
 * handling. WebUrl::serialize then joins those fields into the cached strings that the accessors
 * return and operator== compares. Code that changes a field therefore has to end with serialize,
 * as both mutators do. Escaping goes through wu_in_set, which decides per EncodeSet which bytes
 * become "%XX".
 */
#include "net/web_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace corvanel::net {

namespace {

// ---- Code point classes and percent-encode sets --------------------------------------------

bool wu_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool wu_digit(int c) { return c >= '0' && c <= '9'; }
bool wu_hex(int c) { return wu_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char wu_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Only meaningful for characters wu_hex accepts. Setting bit 0x20 folds upper case onto lower: 'F'
// (0x46) becomes 'f' (0x66), which gives 15.
int wu_hex_value(int c) { return wu_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// From fragment to form these name what must be escaped in each position. "%" is missing from the
// c0, fragment, query, path and userinfo sets, so escapes already present in parsed input are kept
// as written. The segment, component and form sets do contain it, because they encode raw text.
enum class EncodeSet { c0, fragment, query, special_query, path, segment, userinfo, component, form };

// Bytes are tested one by one: every byte of a non-ASCII code point is in every set.
bool wu_in_set(unsigned char c, EncodeSet set) {
  // Control bytes, 0x7f and all bytes from 0x80 up are escaped whatever the set, so the lists
  // below hold only printable ASCII. This is also why c0 can answer false here.
  if (c < 0x20 || c > 0x7e) return true;
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return any_of(" \"<>`");
    case EncodeSet::query:
      return any_of(" \"#<>");
    case EncodeSet::special_query:
      return any_of(" \"#<>'");
    case EncodeSet::path:
      return any_of(" \"#<>?`{}^");
    case EncodeSet::segment:
      return any_of(" \"#<>?`{}^/\\%");
    case EncodeSet::userinfo:
      return any_of(" \"#<>?`{}^/:;=@[\\]|");
    case EncodeSet::component:
      return any_of(" \"#<>?`{}^/:;=@[\\]|$%&+,");
    case EncodeSet::form:
      return any_of(" \"#<>?`{}^/:;=@[\\]|$%&+,!'()~");
  }
  // Reached only for a value outside the enumerators; escaping is the fallback.
  return true;
}

void wu_encode_byte(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0xf];
}

void wu_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (wu_in_set(c, set)) {
      wu_encode_byte(out, c);
    } else {
      out += ch;
    }
  }
}

// The space test comes first because the form set contains the space too and would turn it into
// "%20" instead of "+".
std::string wu_form_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == ' ') {
      out += '+';
    } else if (wu_in_set(static_cast<unsigned char>(ch), EncodeSet::form)) {
      wu_encode_byte(out, static_cast<unsigned char>(ch));
    } else {
      out += ch;
    }
  }
  return out;
}

std::string wu_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands: "100%" and "%zz" come out
    // unchanged. Decoding is a single pass, so "%2541" gives "%41" and not "A". The result can be
    // any bytes, including invalid UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && wu_hex(text[i + 1]) && wu_hex(text[i + 2])) {
      out += static_cast<char>(wu_hex_value(text[i + 1]) * 16 + wu_hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Valid UTF-8 stays as it is; every maximal invalid subpart becomes U+FFFD (as the WHATWG
// decoder does), so the parser and IDNA only ever see well-formed text.
std::string wu_utf8_repaired(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int need = 0;
    // The range allowed for the next continuation byte. Some lead bytes narrow it for the first
    // one: 0xe0 and 0xf0 to refuse overlong forms, 0xed to refuse surrogates, 0xf4 to stay at or
    // below U+10FFFF.
    unsigned char lower = 0x80, upper = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lower = 0xa0;
      if (c == 0xed) upper = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lower = 0x90;
      if (c == 0xf4) upper = 0x8f;
    } else {
      // A stray continuation byte, or a lead byte that can't begin valid UTF-8 (0xc0, 0xc1, 0xf5
      // and up), is replaced on its own.
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < in.size()) {
      auto d = static_cast<unsigned char>(in[j]);
      if (d < lower || d > upper) break;
      // The narrowed range applies to the first continuation byte only; later ones take the full
      // 0x80 to 0xbf.
      lower = 0x80;
      upper = 0xbf;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += replacement;
    }
    // The byte that broke the sequence is not consumed, so it is read again as a possible start.
    // "\xE2\x82" followed by "A" gives one U+FFFD and then "A", without losing the letter.
    i = j;
  }
  return out;
}

// "file" is special but has no default port, so it gives nullopt like an unknown scheme.
std::optional<std::uint16_t> wu_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes change the parse in several ways: a backslash counts as a slash, an empty host
// is refused in the host state, hosts go through IDNA and IPv4 parsing, and the path has at least
// one segment. The scheme must already be in lower case.
bool wu_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- Hosts -------------------------------------------------------------------------------

bool wu_forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// A "%" is refused here but not in opaque hosts. Domains have been percent-decoded by the time
// this runs, so one that is left over was itself escaped, as in "%2541".
bool wu_forbidden_domain_char(unsigned char c) {
  return wu_forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// An IPv4 part: decimal, octal with a leading "0", hexadecimal after "0x". Saturates far
// above 2^32 so that any huge number still fails the range checks.
std::optional<std::uint64_t> wu_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    // After "0x" the rest may be empty, and the loop then leaves the value at 0: "0x" alone reads
    // as zero.
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && wu_hex(c)) digit = wu_hex_value(c);
    if (radix == 10 && wu_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Clamping on every round keeps value at 2^40 or less, so the next multiplication by at most
    // 16 can't overflow 64 bits.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Returns at least one part, so callers may use back() freely: "" gives one empty part and "a."
// gives "a" and an empty part.
std::vector<std::string_view> wu_split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain must be an IPv4 address, looking at the last label only and ignoring
// one trailing dot. Once this says yes, a failed IPv4 parse fails the whole host and does not fall
// back to a name.
bool wu_ends_in_number(std::string_view domain) {
  auto parts = wu_split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (wu_ipv4_number(last)) return true;
  return !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return wu_digit(c); });
}

// The last number fills all the bytes that the earlier ones leave over. For "127.1" the parts are
// 127 and 1: the last may go up to 2^24 - 1, and the sum is 1 + (127 << 24) = 0x7f000001, or
// 127.0.0.1.
std::optional<std::uint32_t> wu_parse_ipv4(std::string_view text) {
  auto parts = wu_split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = wu_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last one has 5 - n bytes: below 2^32 for one part, below 256 for four. The
  // shift is done in 64 bits because 1 << 32 would not fit in 32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string wu_serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// Takes the text without its brackets. piece is the index of the next 16-bit group to fill, and
// compress is the index just after the "::", or -1 while none has been seen.
std::optional<std::array<std::uint16_t, 8>> wu_parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Yields -1 past the end, so looking ahead needs no bounds checks and no real byte can be taken
  // for the end.
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    // A leading "::" is two colons taken at once, while one in the middle shows up below as a
    // single extra colon, because the group before it has already consumed the first.
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would make the number of omitted zero groups ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && wu_hex(at(p))) {
      value = value * 16 + wu_hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex before the dot showed that they begin an IPv4 tail, so the
      // pointer goes back to read them again as decimal.
      p -= length;
      // The tail fills two groups, so it can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !wu_digit(at(p))) return std::nullopt;
        while (at(p) != -1 && wu_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one group: 1 and 2 give 0x0102. The index moves on after the
        // second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:2:", has no group after it and fails; "1::" passes
      // because its second colon is taken at the top of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups read after "::" to the end of the array, leaving zeros in the gap.
    // "::ffff:7f00:1" leaves compress at 1 and piece at 4, so three swaps move indices 3, 2 and 1
    // to 7, 6 and 5.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string wu_serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting best_length at 1 keeps a lone zero group written out, and the strict comparison
    // keeps the first of two equal runs.
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (best == i) {
      // In the middle, the group before has already written one colon, so one more completes "::";
      // at index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char buffer[8];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, address[i], 16);
    out.append(buffer, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Opened once on first use and kept for the life of the process. A failure is cached as well: the
// pointer stays null, and every domain that needs ICU is then refused.
const UIDNA* wu_idna() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// UTS #46 ToASCII with the URL standard's settings: CheckHyphens and VerifyDnsLength off, so
// their errors (and empty labels) are not failures.
std::optional<std::string> wu_domain_to_ascii(const std::string& domain) {
  bool plain = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    std::string lowered;
    lowered.reserve(domain.size());
    for (char c : domain) lowered += wu_lower(c);
    // Names without an ACE label map to themselves lower-cased; "xn--" labels need checking.
    if (lowered.find("xn--") == std::string::npos) return lowered;
  }
  const UIDNA* idna = wu_idna();
  if (idna == nullptr) return std::nullopt;
  // Since Unicode 15.1 IDNA maps capital sharp s (U+1E9E) to "ß", where older ICU tables (Debian
  // 12 has ICU 72) still give "ss": mapped first, names read as current browsers read them.
  std::string current = domain;
  // The replacement can't contain the searched bytes, so each search may continue from the
  // position of the last change.
  for (std::size_t at = current.find("\xE1\xBA\x9E"); at != std::string::npos; at = current.find("\xE1\xBA\x9E", at)) {
    current.replace(at, 3, "\xC3\x9F");
  }
  std::string out(std::max<std::size_t>(domain.size() * 4 + 16, 64), '\0');
  // The first call uses an estimated size. On overflow ICU reports the length it needs and the
  // second call gets a buffer of that size; a second overflow counts as an ordinary failure below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, current.data(), static_cast<int32_t>(current.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports bad names through info.errors while status still says success, so both have to
    // be checked.
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

struct ParsedHost {
  std::string text;
  bool ip = false;
};

std::expected<ParsedHost, std::string> wu_parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected("invalid IPv6 address");
    auto address = wu_parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected("invalid IPv6 address");
    return ParsedHost{wu_serialize_ipv6(*address), true};
  }
  if (opaque) {
    for (char c : input) {
      if (wu_forbidden_host_char(static_cast<unsigned char>(c))) return std::unexpected("invalid host");
    }
    std::string out;
    wu_encode_into(out, input, EncodeSet::c0);
    return ParsedHost{std::move(out), false};
  }
  // Decoding comes before IDNA, so "ex%61mple.com" is "example.com". It can produce invalid UTF-8
  // from clean input, which is why the text is repaired a second time.
  std::string domain = wu_utf8_repaired(wu_percent_decode(input));
  auto ascii = wu_domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::unexpected("invalid host");
  // Checked on the mapped name, because both decoding and IDNA mapping can bring in delimiters:
  // "a%2Fb" holds a "/" only after decoding.
  for (char c : *ascii) {
    if (wu_forbidden_domain_char(static_cast<unsigned char>(c))) return std::unexpected("invalid host");
  }
  if (wu_ends_in_number(*ascii)) {
    auto ipv4 = wu_parse_ipv4(*ascii);
    if (!ipv4) return std::unexpected("invalid IPv4 address");
    return ParsedHost{wu_serialize_ipv4(*ipv4), true};
  }
  return ParsedHost{std::move(*ascii), false};
}

// ---- Path helpers -------------------------------------------------------------------------

bool wu_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Escaped dots count as dots, and the test works on the still encoded text because the path state
// leaves "%" alone. A two-character segment can only match "..".
bool wu_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lowered;
  for (char c : s) lowered += wu_lower(c);
  return lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

bool wu_drive_letter(std::string_view s) { return s.size() == 2 && wu_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool wu_normalized_drive_letter(std::string_view s) { return s.size() == 2 && wu_alpha(s[0]) && s[1] == ':'; }

// The letter must be a whole segment: "C:/x" and "C|" match, while "C:x" doesn't.
bool wu_starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !wu_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// ---- The state machine --------------------------------------------------------------------

struct WebUrlParser {
  // A state that appends to query_, fragment_ or opaque_path_ dereferences the optional, so each
  // transition into query, fragment or opaque_path sets that field first. A new transition has to
  // do the same.
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative, relative_slash,
    special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file, file_slash, file_host,
    path_start, path, opaque_path, query, fragment,
  };

  std::string input;
  // Read only while run is working, and null when there is no base. The relative states use it
  // unchecked, since they are entered only after a test that it exists.
  const WebUrl* base = nullptr;
  WebUrl url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Signed, because steps move it back to -1 to start again from the first byte.
  std::ptrdiff_t pointer = 0;

  // Bytes come back as 0 to 255 and -1 stands for the end, so a 0xff byte could never pass for the
  // end of input.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input.size()) ? static_cast<unsigned char>(input[i]) : -1;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return i < static_cast<std::ptrdiff_t>(input.size()) ? std::string_view(input).substr(i) : std::string_view();
  }
  bool special() const { return wu_special(url.scheme_); }

  void shorten_path() {
    if (url.scheme_ == "file" && url.path_.size() == 1 && wu_normalized_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  }

  void copy_authority_from_base() {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.host_ip_ = base->host_ip_;
    url.port_ = base->port_;
  }

  // The scheme has to be set before this is called, because special() picks between domain and
  // opaque parsing.
  std::expected<void, std::string> set_host(std::string_view text) {
    auto host = wu_parse_host(text, !special());
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(host->text);
    url.host_ip_ = host->ip;
    return {};
  }

  std::expected<void, std::string> run();
  std::expected<void, std::string> step(int c);
};

std::expected<void, std::string> WebUrlParser::run() {
  // Runs one step past the last byte, so every state sees the end as c == -1 and can flush its
  // buffer. Since pointer is advanced after each step, --pointer in a step means "read this byte
  // again in the new state" and ++pointer skips one more.
  for (; pointer <= static_cast<std::ptrdiff_t>(input.size()); ++pointer) {
    auto stepped = step(at(pointer));
    if (!stepped) return stepped;
  }
  return {};
}

// Handles one byte in the current state. Errors are returned at once and end the parse; the
// half-filled url is then dropped.
std::expected<void, std::string> WebUrlParser::step(int c) {
  const bool eof = c == -1;
  switch (state) {
    case State::scheme_start:
      if (wu_alpha(c)) {
        buffer += wu_lower(static_cast<char>(c));
        state = State::scheme;
      } else {
        state = State::no_scheme;
        --pointer;
      }
      break;
    case State::scheme:
      if (wu_alpha(c) || wu_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer += wu_lower(static_cast<char>(c));
      } else if (c == ':') {
        url.scheme_ = std::move(buffer);
        buffer.clear();
        if (url.scheme_ == "file") {
          state = State::file;
        } else if (special() && base != nullptr && base->scheme_ == url.scheme_) {
          state = State::special_relative_or_authority;
        } else if (special()) {
          state = State::special_authority_slashes;
        } else if (at(pointer + 1) == '/') {
          state = State::path_or_authority;
          // Skips the slash after the colon, so path_or_authority looks at the one after it: a
          // second slash starts an authority, anything else a path.
          ++pointer;
        } else {
          url.opaque_path_ = std::string();
          state = State::opaque_path;
        }
      } else {
        buffer.clear();
        state = State::no_scheme;
        // No scheme after all, as in "images/a.png": the loop's increment brings pointer to 0 and
        // the whole input is read again as a relative reference.
        pointer = -1;
      }
      break;
    case State::no_scheme:
      // A base with an opaque path, such as "mailto:x", has no segments to resolve against, so
      // only a fragment can be applied to it.
      if (base == nullptr || (base->opaque_path_ && c != '#')) return std::unexpected("invalid URL");
      if (base->opaque_path_ && c == '#') {
        url.scheme_ = base->scheme_;
        url.opaque_path_ = base->opaque_path_;
        url.query_ = base->query_;
        url.fragment_ = std::string();
        state = State::fragment;
      } else if (base->scheme_ != "file") {
        state = State::relative;
        --pointer;
      } else {
        state = State::file;
        --pointer;
      }
      break;
    case State::special_relative_or_authority:
      if (c == '/' && at(pointer + 1) == '/') {
        state = State::special_authority_ignore_slashes;
        ++pointer;
      } else {
        state = State::relative;
        --pointer;
      }
      break;
    case State::path_or_authority:
      if (c == '/') {
        state = State::authority;
      } else {
        state = State::path;
        --pointer;
      }
      break;
    case State::relative:
      url.scheme_ = base->scheme_;
      if (c == '/' || (special() && c == '\\')) {
        state = State::relative_slash;
      } else {
        copy_authority_from_base();
        url.path_ = base->path_;
        url.query_ = base->query_;
        if (c == '?') {
          url.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (!eof) {
          url.query_.reset();
          // Drops the base's last segment before the new path is read. With base path "/b/d" and
          // input "../c", this leaves "b", the ".." removes that too, and the result is "/c". An
          // empty reference skips this and keeps path and query.
          shorten_path();
          state = State::path;
          --pointer;
        }
      }
      break;
    case State::relative_slash:
      if (special() && (c == '/' || c == '\\')) {
        state = State::special_authority_ignore_slashes;
      } else if (c == '/') {
        state = State::authority;
      } else {
        copy_authority_from_base();
        state = State::path;
        --pointer;
      }
      break;
    case State::special_authority_slashes:
      state = State::special_authority_ignore_slashes;
      if (c == '/' && at(pointer + 1) == '/') {
        ++pointer;
      } else {
        --pointer;
      }
      break;
    case State::special_authority_ignore_slashes:
      if (c != '/' && c != '\\') {
        state = State::authority;
        --pointer;
      }
      break;
    case State::authority:
      if (c == '@') {
        // An earlier "@" turns out to belong to the credentials, so it is put back escaped:
        // "a@b@host" has the user name "a%40b".
        if (at_sign_seen) buffer = "%40" + buffer;
        at_sign_seen = true;
        for (char b : buffer) {
          // Only the first colon separates the name from the password; later ones are escaped into
          // the password, so "u:p:q@" gives "p%3Aq".
          if (b == ':' && !password_token_seen) {
            password_token_seen = true;
            continue;
          }
          std::string_view one(&b, 1);
          wu_encode_into(password_token_seen ? url.password_ : url.username_, one, EncodeSet::userinfo);
        }
        buffer.clear();
      } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (at_sign_seen && buffer.empty()) return std::unexpected("invalid credentials");
        // Everything since the last "@" was really host and port, so it is read again. For
        // "user@host/" the buffer is "host": pointer goes back 5 from the "/" and the loop's
        // increment puts it on "h".
        pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
        buffer.clear();
        state = State::host;
      } else {
        buffer += static_cast<char>(c);
      }
      break;
    case State::host:
      if (c == ':' && !inside_brackets) {
        // A port needs a host in front of it, whatever the scheme; an empty host without a port is
        // accepted below when the scheme isn't special.
        if (buffer.empty()) return std::unexpected("invalid host");
        auto host = set_host(buffer);
        if (!host) return host;
        buffer.clear();
        state = State::port;
      } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        --pointer;
        if (special() && buffer.empty()) return std::unexpected("invalid host");
        auto host = set_host(buffer);
        if (!host) return host;
        buffer.clear();
        state = State::path_start;
      } else {
        // Colons between brackets belong to an IPv6 address, so in "[::1]:80" only the last one
        // starts the port.
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer += static_cast<char>(c);
      }
      break;
    case State::port:
      if (wu_digit(c)) {
        // Leading zeros are dropped as they come: any spelling of a port above 65535 fails.
        buffer += static_cast<char>(c);
        if (buffer.size() > 1 && buffer[0] == '0') buffer.erase(0, 1);
        // With at most five digits left, the value can't exceed 99999, so the conversion below
        // can't overflow.
        if (buffer.size() > 5) return std::unexpected("invalid port");
      } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (!buffer.empty()) {
          unsigned value = 0;
          std::from_chars(buffer.data(), buffer.data() + buffer.size(), value);
          if (value > 65535) return std::unexpected("invalid port");
          url.port_ = static_cast<std::uint16_t>(value);
          if (wu_default_port(url.scheme_) == url.port_) url.port_.reset();
        }
        buffer.clear();
        state = State::path_start;
        --pointer;
      } else {
        return std::unexpected("invalid port");
      }
      break;
    case State::file:
      url.scheme_ = "file";
      url.host_ = std::string();
      url.host_ip_ = false;
      if (c == '/' || c == '\\') {
        state = State::file_slash;
      } else if (base != nullptr && base->scheme_ == "file") {
        url.host_ = base->host_;
        url.path_ = base->path_;
        url.query_ = base->query_;
        if (c == '?') {
          url.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (!eof) {
          url.query_.reset();
          if (!wu_starts_with_drive_letter(remaining_from(pointer))) {
            shorten_path();
          } else {
            // The reference names its own drive, so nothing of the base path is kept.
            url.path_.clear();
          }
          state = State::path;
          --pointer;
        }
      } else {
        state = State::path;
        --pointer;
      }
      break;
    case State::file_slash:
      if (c == '/' || c == '\\') {
        state = State::file_host;
      } else {
        if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          // "/x" against a base on "C:" stays on that drive: the letter is carried over unless the
          // reference brings one of its own.
          if (!wu_starts_with_drive_letter(remaining_from(pointer)) && !base->path_.empty() &&
              wu_normalized_drive_letter(base->path_[0])) {
            url.path_.push_back(base->path_[0]);
          }
        }
        state = State::path;
        --pointer;
      }
      break;
    case State::file_host:
      if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer;
        if (wu_drive_letter(buffer)) {
          // The buffer is kept: the path state reads it as the drive letter's segment.
          state = State::path;
        } else if (buffer.empty()) {
          url.host_ = std::string();
          state = State::path_start;
        } else {
          auto host = set_host(buffer);
          if (!host) return host;
          if (url.host_ == "localhost") url.host_ = std::string();
          buffer.clear();
          state = State::path_start;
        }
      } else {
        buffer += static_cast<char>(c);
      }
      break;
    case State::path_start:
      if (special()) {
        state = State::path;
        if (c != '/' && c != '\\') --pointer;
      } else if (c == '?') {
        url.query_ = std::string();
        state = State::query;
      } else if (c == '#') {
        url.fragment_ = std::string();
        state = State::fragment;
      } else if (!eof) {
        state = State::path;
        if (c != '/') --pointer;
      }
      break;
    case State::path:
      if (eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
        bool slash = c == '/' || (special() && c == '\\');
        if (wu_double_dot(buffer)) {
          shorten_path();
          // A dot segment at the end still names a directory, so an empty segment keeps the final
          // slash: "/a/b/.." gives "/a/" and "/a/." gives "/a/".
          if (!slash) url.path_.emplace_back();
        } else if (wu_single_dot(buffer) && !slash) {
          url.path_.emplace_back();
        } else if (!wu_single_dot(buffer)) {
          // Only the first segment can be a drive; "C|" is normalised to "C:", the form
          // shorten_path recognises.
          if (url.scheme_ == "file" && url.path_.empty() && wu_drive_letter(buffer)) buffer[1] = ':';
          url.path_.push_back(buffer);
        }
        buffer.clear();
        if (c == '?') {
          url.query_ = std::string();
          state = State::query;
        }
        if (c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        }
      } else {
        wu_encode_into(buffer, std::string_view(input).substr(pointer, 1), EncodeSet::path);
      }
      break;
    case State::opaque_path:
      if (c == '?') {
        url.query_ = std::string();
        state = State::query;
      } else if (c == '#') {
        url.fragment_ = std::string();
        state = State::fragment;
      } else if (c == ' ') {
        // A space inside an opaque path stays a plain space, except just before "?" or "#": "a:b
        // c" is unchanged, while "a:b #f" becomes "a:b%20#f".
        int next = at(pointer + 1);
        *url.opaque_path_ += next == '?' || next == '#' ? "%20" : " ";
      } else if (!eof) {
        wu_encode_into(*url.opaque_path_, std::string_view(input).substr(pointer, 1), EncodeSet::c0);
      }
      break;
    case State::query:
      if (c == '#' || eof) {
        // Special schemes also escape the apostrophe: "?it's" is "it%27s" under http and stays as
        // typed under an unknown scheme.
        wu_encode_into(*url.query_, buffer, special() ? EncodeSet::special_query : EncodeSet::query);
        buffer.clear();
        if (c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        }
      } else {
        buffer += static_cast<char>(c);
      }
      break;
    case State::fragment:
      if (!eof) wu_encode_into(*url.fragment_, std::string_view(input).substr(pointer, 1), EncodeSet::fragment);
      break;
  }
  return {};
}

std::expected<WebUrl, std::string> WebUrl::parse(std::string_view input, const WebUrl* base) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  WebUrlParser parser;
  // Repair follows the removal of tabs and newlines, since taking one out can join bytes that were
  // apart. From here on the parser sees only valid UTF-8.
  parser.input = wu_utf8_repaired(cleaned);
  parser.base = base;
  auto done = parser.run();
  if (!done) return std::unexpected(done.error());
  // The accessors return cached strings, which stay empty until this has run.
  parser.url.serialize();
  return std::move(parser.url);
}

bool WebUrl::is_special() const { return wu_special(scheme_); }

std::uint16_t WebUrl::port_number() const {
  if (port_) return *port_;
  return wu_default_port(scheme_).value_or(0);
}

// Rebuilds all the derived strings from the parsed fields, so it can be called again after any
// change.
void WebUrl::serialize() {
  port_text_ = port_ ? std::to_string(*port_) : std::string();
  if (opaque_path_) {
    pathname_ = *opaque_path_;
  } else {
    pathname_.clear();
    for (const auto& segment : path_) {
      pathname_ += '/';
      pathname_ += segment;
    }
  }
  search_ = query_ && !query_->empty() ? "?" + *query_ : std::string();
  hash_ = fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();

  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += '@';
    }
    href_ += *host_;
    if (port_) href_ += ":" + port_text_;
  }
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) href_ += "/.";
  href_ += pathname_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

void WebUrl::append_path_segment(std::string_view segment) {
  if (opaque_path_ || segment == "." || segment == "..") return;
  std::string encoded;
  // "%" is escaped too, so the segment is taken as raw text: "a%2Fb" is stored as "a%252Fb".
  wu_encode_into(encoded, wu_utf8_repaired(segment), EncodeSet::segment);
  if (!path_.empty() && path_.back().empty()) {
    path_.back() = std::move(encoded);
  } else {
    path_.push_back(std::move(encoded));
  }
  serialize();
}

void WebUrl::set_query_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  if (pairs.empty()) {
    query_.reset();
  } else {
    std::string query;
    for (const auto& [name, value] : pairs) {
      // Each pair adds at least "=", so an empty query really means that this is the first pair,
      // even when names and values are empty.
      if (!query.empty()) query += '&';
      // Names and values are encoded separately before the separators go in, so "a b" with "1&2"
      // gives "a+b=1%262".
      query += wu_form_encode(wu_utf8_repaired(name));
      query += '=';
      query += wu_form_encode(wu_utf8_repaired(value));
    }
    query_ = std::move(query);
  }
  serialize();
}

// Unlike the form encoding, a space becomes "%20": "a/b c" gives "a%2Fb%20c". Existing escapes are
// encoded again, so the text should be raw.
std::string percent_encode_component(std::string_view text) {
  std::string out;
  wu_encode_into(out, wu_utf8_repaired(text), EncodeSet::component);
  return out;
}

}  // namespace corvanel::net
