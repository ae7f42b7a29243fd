/*
 * Turns armored or binary OpenPGP text into a yes or no on whether one pinned RSA key signed the
 * given bytes, and parses the manifest only after a yes. Input passes from dearmor_pgp to
 * read_pgp_packet, whose packet body is then cut up by read_pgp_mpi and, for signatures,
 * read_pgp_subpackets. These readers fail with a plain reason string, which the public entry
 * points wrap in a ReleaseVerifyError of the right kind. The parsed packets and signature areas
 * are views, so the dearmored string has to outlive them.
 */
#include "providers/connections/release_signature.h"

#include "base/crypto.h"
#include "base/unicode.h"

#include <vector>

namespace corvanel::providers::connections {

namespace {

using Reason = std::unexpected<std::string>;

// Returning the bare std::unexpected lets one helper serve readers with different result types,
// since it converts to any std::expected whose error is a string.
Reason pgp_refuse(std::string_view reason) { return std::unexpected(std::string(reason)); }

// Strips the right end only, so CRLF files read like LF ones while an indented BEGIN or END line
// still fails to match.
std::string_view armor_line_trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Both views point into the buffer given to read_pgp_packet; `rest` starts at the byte after the
// body.
struct PgpPacket {
  int tag = 0;
  std::string_view body;
  std::string_view rest;
};

// Big-endian bytes to a number: 01 00 gives 256. Callers pass four bytes at most, as a fifth would
// push the first out of the result. The cast keeps bytes from 0x80 up from being sign-extended.
std::uint32_t pgp_be(std::string_view bytes) {
  std::uint32_t v = 0;
  for (const char c : bytes) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

std::expected<PgpPacket, std::string> read_pgp_packet(std::string_view in) {
  if (in.empty()) return pgp_refuse("truncated");
  const auto first = static_cast<std::uint8_t>(in[0]);
  if ((first & 0x80) == 0) return pgp_refuse("not a binary OpenPGP packet (armored input is not accepted)");
  PgpPacket packet;
  std::size_t at = 1;
  std::uint64_t length = 0;
  // Bit 6 selects the new header format, with the tag in the low six bits; the old one packs a
  // four-bit tag and a two-bit length type into the same byte.
  if (first & 0x40) {
    packet.tag = first & 0x3F;
    if (in.size() < 2) return pgp_refuse("truncated");
    const auto l = static_cast<std::uint8_t>(in[1]);
    if (l < 192) {
      length = l;
      at = 2;
    } else if (l <= 223) {
      if (in.size() < 3) return pgp_refuse("truncated");
      // Two-byte lengths continue where one-byte ones stop: C0 00 is 192 and DF FF is 7936 + 255 +
      // 192 = 8383.
      length = ((std::uint64_t(l) - 192) << 8) + static_cast<std::uint8_t>(in[2]) + 192;
      at = 3;
    } else if (l <= 254) {
      return pgp_refuse("partial body lengths are not accepted");
    } else {
      if (in.size() < 6) return pgp_refuse("truncated");
      length = pgp_be(in.substr(2, 4));
      at = 6;
    }
  } else {
    // For a first byte of 0x99 the tag is 6 and the length type 1, so a two-byte length follows
    // and the body starts at offset 3.
    packet.tag = (first >> 2) & 0x0F;
    const int type = first & 0x03;
    if (type == 3) return pgp_refuse("indeterminate packet lengths are not accepted");
    const std::size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
    if (in.size() < 1 + n) return pgp_refuse("truncated");
    length = pgp_be(in.substr(1, n));
    at = 1 + n;
  }
  // The earlier size checks guarantee at <= in.size(), so this subtraction cannot wrap, whereas
  // adding `at` to an untrusted length would need its own overflow check.
  if (length > in.size() - at) return pgp_refuse("truncated");
  packet.body = in.substr(at, length);
  packet.rest = in.substr(at + length);
  return packet;
}

ReleaseVerifyError pgp_error(ReleaseVerifyError::Kind kind, std::string reason = {}) { return {kind, std::move(reason), {}}; }

// Maps the OpenPGP hash ids of the SHA-2 members accepted here; any other id, SHA-1's 2 included,
// gives none and the signature is refused.
std::optional<base::HashAlgorithm> pgp_hash(std::uint8_t id) {
  switch (id) {
    case 8: return base::HashAlgorithm::sha256;
    case 9: return base::HashAlgorithm::sha384;
    case 10: return base::HashAlgorithm::sha512;
    default: return std::nullopt;
  }
}

// hashed_prefix is kept as raw bytes because verify_pgp_signature must feed exactly these bytes to
// the digest again. Only `value` is owned, so that it can be padded later.
struct ParsedSignature {
  base::HashAlgorithm hash = base::HashAlgorithm::sha256;
  std::string_view hashed_prefix;  // version through the end of the hashed area
  std::string_view hashed_area;
  std::string_view unhashed_area;
  std::string value;
};

// The views of the result point into `binary`.
std::expected<ParsedSignature, std::string> parse_pgp_signature(std::string_view binary) {
  // The packet must fill the input exactly, so two concatenated signatures are refused. Below,
  // each size check stands just before the byte it protects, so a short body with a wrong version
  // is reported as a wrong version and not as truncated.
  auto packet = read_pgp_packet(binary);
  if (!packet) return std::unexpected(packet.error());
  if (packet->tag != 2) return pgp_refuse("not a signature packet");
  if (!packet->rest.empty()) return pgp_refuse("trailing data after the signature packet");
  const std::string_view body = packet->body;
  if (body.empty()) return pgp_refuse("truncated");
  if (body[0] != 4) return pgp_refuse("only v4 signatures are supported");
  if (body.size() < 2) return pgp_refuse("truncated");
  if (body[1] != 0) return pgp_refuse("not a binary-document signature");
  if (body.size() < 3) return pgp_refuse("truncated");
  if (body[2] != 1 && body[2] != 3) return pgp_refuse("not an RSA signature");
  if (body.size() < 4) return pgp_refuse("truncated");
  const auto hash = pgp_hash(static_cast<std::uint8_t>(body[3]));
  if (!hash) return pgp_refuse("unsupported hash algorithm");
  if (body.size() <= 5) return pgp_refuse("truncated");
  const std::size_t hashed_length = pgp_be(body.substr(4, 2));
  // The hashed area starts at offset 6, after four fixed bytes and its two-byte length. With 29
  // hashed and 10 unhashed bytes, unhashed_at is 35, prefix_at is 35 + 2 + 10 = 47 and the
  // signature number starts at 49.
  const std::size_t unhashed_at = 6 + hashed_length;
  if (unhashed_at + 2 > body.size()) return pgp_refuse("truncated");
  const std::size_t unhashed_length = pgp_be(body.substr(unhashed_at, 2));
  const std::size_t prefix_at = unhashed_at + 2 + unhashed_length;
  // The two bytes at prefix_at are the leading digest bytes OpenPGP stores as a quick check. They
  // are stepped over without a comparison, as the RSA check covers the whole digest.
  if (prefix_at + 2 > body.size()) return pgp_refuse("truncated");
  std::string_view cursor = body.substr(prefix_at + 2);
  auto value = read_pgp_mpi(cursor);
  if (!value) return std::unexpected(value.error());
  if (!cursor.empty()) return pgp_refuse("trailing bytes in the signature packet");
  return ParsedSignature{.hash = *hash,
                         .hashed_prefix = body.substr(0, unhashed_at),
                         .hashed_area = body.substr(6, hashed_length),
                         .unhashed_area = body.substr(unhashed_at + 2, unhashed_length),
                         .value = std::move(*value)};
}

}  // namespace

std::string ReleaseVerifyError::message() const {
  switch (kind) {
    case Kind::key_malformed: return "signing key is malformed: " + reason;
    case Kind::key_fingerprint_mismatch: return "signing key fingerprint " + reason + " is not the pinned " + pinned;
    case Kind::signature_malformed: return "signature is malformed or unsupported: " + reason;
    case Kind::wrong_key: return "signature was not made by the pinned release key";
    case Kind::bad_signature: return "signature does not verify against the pinned release key";
    case Kind::manifest_malformed: return "signed manifest is malformed: " + reason;
  }
  return reason;
}

// Each byte enters at the top of a 24-bit register. When a shift sets bit 24, the XOR with the
// polynomial, which has that bit too, clears it again. Empty data returns the start value
// 0xB704CE.
std::uint32_t crc24(std::string_view data) {
  std::uint32_t crc = 0xB704CE;
  for (const char c : data) {
    crc ^= std::uint32_t(static_cast<std::uint8_t>(c)) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::expected<std::string, std::string> dearmor_pgp(std::string_view input, std::string_view label) {
  // An OpenPGP packet's first byte has bit 7 set and armor starts with '-', so one byte tells them
  // apart. The label is not consulted for binary input; the callers' packet tag checks decide
  // there.
  if (!input.empty() && (static_cast<std::uint8_t>(input[0]) & 0x80)) return std::string(input);
  if (!base::is_valid_utf8(input)) return pgp_refuse("armor is not text");
  std::vector<std::string_view> lines;
  // The <= makes empty input yield one empty piece, and "a\n" yield "a" and an empty one, so
  // `lines` has an element whatever the input.
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(input.substr(start));
      break;
    }
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::size_t i = 0;
  // The BEGIN line must come first; text ahead of the block is refused, not skipped.
  if (input.empty() || armor_line_trimmed(lines[0]) != begin) return pgp_refuse("not the expected armored block");
  // A text that ends in a line break yields a last, empty piece that is no line of its own.
  std::size_t line_count = lines.size();
  if (line_count > 0 && lines.back().empty() && !input.empty() && input.back() == '\n') --line_count;
  // Headers run up to a blank line, which is required even when there are none: base64 directly
  // after BEGIN has no ": " and fails as a malformed header.
  for (i = 1;; ++i) {
    if (i >= line_count) return pgp_refuse("truncated armor");
    const std::string_view line = armor_line_trimmed(lines[i]);
    if (line.empty()) break;
    if (line.find(": ") == std::string_view::npos) return pgp_refuse("malformed armor header");
  }
  std::string body;
  std::optional<std::string_view> checksum;
  bool ended = false;
  // The ++i steps over the blank line that ended the headers. END is tested before the checksum
  // rule, since it is the one non-blank line allowed after a checksum.
  for (++i; i < line_count; ++i) {
    const std::string_view line = armor_line_trimmed(lines[i]);
    if (line == end) {
      ended = true;
      break;
    }
    if (checksum) return pgp_refuse("data after the armor checksum");
    if (line.empty()) continue;
    // Base64 padding comes at the end of the data, so a leading '=' marks the checksum line. Its
    // value is only kept here because the whole body has to be decoded first.
    if (line[0] == '=') {
      checksum = line.substr(1);
      continue;
    }
    body += line;
  }
  if (!ended) return pgp_refuse("armor has no END line");
  // Continues after the END line; only blank lines may follow, so a second block is refused.
  for (++i; i < line_count; ++i) {
    if (!armor_line_trimmed(lines[i]).empty()) return pgp_refuse("trailing data after the armor block");
  }
  auto decoded = base::decode_base64(body);
  if (!decoded) return pgp_refuse("armor body is not base64");
  // The checksum is optional, and it only detects damage in transit; authenticity rests on the
  // fingerprint or the signature. The size test comes first so that pgp_be sees exactly three
  // bytes.
  if (checksum) {
    const auto sum = base::decode_base64(*checksum);
    if (!sum) return pgp_refuse("armor checksum is not base64");
    if (sum->size() != 3 || pgp_be(*sum) != crc24(*decoded)) return pgp_refuse("armor checksum mismatch");
  }
  if (decoded->empty()) return pgp_refuse("empty armor body");
  return std::move(*decoded);
}

// Reads a two-byte bit count, then the bytes it needs, rounded up: 17 bits take 3 bytes. On
// failure `cursor` stays where it was.
std::expected<std::string, std::string> read_pgp_mpi(std::string_view& cursor) {
  if (cursor.size() < 2) return pgp_refuse("truncated");
  const std::size_t bits = pgp_be(cursor.substr(0, 2));
  // Zero has to be refused before the lead-byte test, where bits - 1 would wrap.
  if (bits == 0) return pgp_refuse("empty MPI");
  const std::size_t bytes = (bits + 7) / 8;
  if (cursor.size() - 2 < bytes) return pgp_refuse("truncated");
  const auto lead = static_cast<std::uint8_t>(cursor[2]);
  // The top bit the count claims must be set, with nothing above it. For 65537 the count is 17,
  // the shift is 16 % 8 = 0 and the lead byte must be 01; for 2048 bits the shift is 7. This is
  // what makes the first magnitude byte non-zero.
  if ((lead >> ((bits - 1) % 8)) != 1) return pgp_refuse("non-canonical MPI");
  std::string magnitude(cursor.substr(2, bytes));
  cursor.remove_prefix(2 + bytes);
  return magnitude;
}

// Upper case matters: parse_pgp_public_key compares this text with a pin it has upper-cased.
std::string format_fingerprint_hex(std::string_view fingerprint) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(fingerprint.size() * 2);
  for (const char c : fingerprint) {
    out += kDigits[static_cast<std::uint8_t>(c) >> 4];
    out += kDigits[static_cast<std::uint8_t>(c) & 0xF];
  }
  return out;
}

std::expected<ReleaseKey, ReleaseVerifyError> parse_pgp_public_key(std::string_view key_text,
                                                                    std::string_view pinned_fingerprint) {
  using Kind = ReleaseVerifyError::Kind;
  // Every failure before the fingerprint comparison is reported as key_malformed, so a mismatch
  // always means the key itself could be read.
  auto malformed = [](std::string reason) { return std::unexpected(pgp_error(Kind::key_malformed, std::move(reason))); };
  auto binary = dearmor_pgp(key_text, "PGP PUBLIC KEY BLOCK");
  if (!binary) return malformed(binary.error());
  auto packet = read_pgp_packet(*binary);
  if (!packet) return malformed(packet.error());
  const std::string_view body = packet->body;
  if (packet->tag != 6) return malformed("first packet is not a public key");
  if (body.empty()) return malformed("truncated");
  if (body[0] != 4) return malformed("only v4 keys are supported");
  // Byte 0 is the version, bytes 1 to 4 the creation time and byte 5 the algorithm, so the modulus
  // starts at 6.
  if (body.size() < 6) return malformed("truncated");
  if (body[5] != 1 && body[5] != 3) return malformed("not an RSA key");
  std::string_view cursor = body.substr(6);
  auto modulus = read_pgp_mpi(cursor);
  if (!modulus) return malformed(modulus.error());
  auto exponent = read_pgp_mpi(cursor);
  if (!exponent) return malformed(exponent.error());
  // The fingerprint's framing stores the body length in two bytes, so 65535 is the longest body it
  // can express.
  if (body.size() >= 65'536) return malformed("key too long");
  std::string framed;
  framed.reserve(3 + body.size());
  // A version 4 fingerprint is the SHA-1 of 0x99, the two-byte length and the body. This framing
  // is fixed, whatever header form the packet arrived with. It covers the whole body, so bytes
  // after the exponent change the fingerprint too.
  framed += static_cast<char>(0x99);
  framed += static_cast<char>(body.size() >> 8);
  framed += static_cast<char>(body.size() & 0xFF);
  framed += body;
  ReleaseKey key{.modulus = std::move(*modulus),
                 .exponent = std::move(*exponent),
                 .fingerprint = base::digest(base::HashAlgorithm::sha1, framed)};
  // Normalises the pin to the computed form by dropping white space and raising ASCII letters: "ab
  // cd" becomes "ABCD". Other characters are kept, so a pin with colons does not match.
  std::string pinned;
  for (std::size_t i = 0; i < pinned_fingerprint.size();) {
    const std::size_t at = i;
    const char32_t c = base::next_scalar(pinned_fingerprint, i);
    if (base::is_white_space(c)) continue;
    for (std::size_t k = at; k < i; ++k) {
      const char b = pinned_fingerprint[k];
      pinned += (b >= 'a' && b <= 'z') ? static_cast<char>(b - 'a' + 'A') : b;
    }
  }
  std::string computed = format_fingerprint_hex(key.fingerprint);
  // The computed text has 40 digits, so an empty pin is a mismatch and never means "accept any
  // key".
  if (computed != pinned) return std::unexpected(ReleaseVerifyError{Kind::key_fingerprint_mismatch, std::move(computed), std::move(pinned)});
  return key;
}

// Walks one subpacket area; `hashed` says whether the signature covers it, which decides what
// counts and what is refused. When an issuer subpacket is repeated, the last one wins.
std::expected<SubpacketSummary, std::string> read_pgp_subpackets(std::string_view area, bool hashed) {
  SubpacketSummary summary;
  while (!area.empty()) {
    const auto first = static_cast<std::uint8_t>(area[0]);
    std::size_t length = 0;
    std::size_t header = 1;
    if (first < 192) {
      // Unlike packet headers, first bytes from 224 to 254 also begin a two-byte length here, as
      // subpackets have no partial lengths.
      length = first;
    } else if (first < 255) {
      if (area.size() < 2) return pgp_refuse("truncated");
      length = ((std::size_t(first) - 192) << 8) + static_cast<std::uint8_t>(area[1]) + 192;
      header = 2;
    } else {
      if (area.size() < 5) return pgp_refuse("truncated");
      length = pgp_be(area.substr(1, 4));
      header = 5;
    }
    // The length counts the type byte, so zero would leave no type to read at subpacket[0].
    if (length == 0) return pgp_refuse("empty subpacket");
    if (length > area.size() - header) return pgp_refuse("truncated");
    const std::string_view subpacket = area.substr(header, length);
    area.remove_prefix(header + length);
    const auto type_octet = static_cast<std::uint8_t>(subpacket[0]);
    // Bit 7 marks a subpacket the reader must understand, and the low seven bits are the type:
    // 0x82 is a critical type 2.
    const bool critical = (type_octet & 0x80) != 0;
    const std::string_view content = subpacket.substr(1);
    switch (type_octet & 0x7F) {
      case 2:
        // A creation time in the unhashed area, or one of another length, is passed over without
        // an error; verify_pgp_signature then refuses if no usable one was found.
        if (hashed && content.size() == 4) summary.creation_time = true;
        break;
      case 16:
        if (content.size() != 8) return pgp_refuse("issuer key id length");
        summary.issuer_key_id = std::string(content);
        break;
      case 33:
        // The content is a version byte of 4 and 20 fingerprint bytes; only the 20 are stored,
        // ready to compare with ReleaseKey::fingerprint.
        if (content.size() != 21 || content[0] != 4) return pgp_refuse("unsupported issuer fingerprint");
        summary.issuer_fingerprint = std::string(content.substr(1));
        break;
      default:
        // In the hashed area type byte 0x83 ends the read while 0x03 is skipped. In the unhashed
        // area both are skipped, as the signature does not vouch for that area.
        if (hashed && critical) return pgp_refuse("unknown critical subpacket");
        break;
    }
  }
  return summary;
}

std::expected<void, ReleaseVerifyError> verify_pgp_signature(const ReleaseKey& key, std::string_view message,
                                                             std::string_view signature_text) {
  using Kind = ReleaseVerifyError::Kind;
  auto malformed = [](std::string reason) { return std::unexpected(pgp_error(Kind::signature_malformed, std::move(reason))); };
  // `binary` owns the bytes that `signature` views, so it must stay alive and unmodified until the
  // digest input is built.
  auto binary = dearmor_pgp(signature_text, "PGP SIGNATURE");
  if (!binary) return malformed(binary.error());
  auto signature = parse_pgp_signature(*binary);
  if (!signature) return malformed(signature.error());
  auto hashed = read_pgp_subpackets(signature->hashed_area, true);
  if (!hashed) return malformed(hashed.error());
  auto unhashed = read_pgp_subpackets(signature->unhashed_area, false);
  if (!unhashed) return malformed(unhashed.error());
  if (!hashed->creation_time) return malformed("no signature creation time in the hashed area");
  // Both issuer marks are tested; the hashed one wins over the unhashed one of its kind.
  const auto& fingerprint = hashed->issuer_fingerprint ? hashed->issuer_fingerprint : unhashed->issuer_fingerprint;
  // An issuer mark only turns a mismatch into the clearer wrong_key error. A signature with no
  // mark passes on, and the RSA check alone decides.
  if (fingerprint && *fingerprint != key.fingerprint) return std::unexpected(pgp_error(Kind::wrong_key));
  const auto& key_id = hashed->issuer_key_id ? hashed->issuer_key_id : unhashed->issuer_key_id;
  if (key_id && *key_id != key.key_id()) return std::unexpected(pgp_error(Kind::wrong_key));

  // A version 4 signature covers the message, the signature's own prefix, the bytes 04 FF and the
  // prefix length in four big-endian bytes. A 35-byte prefix ends in 00 00 00 23. The order and
  // the exact bytes matter: any difference changes the digest.
  const std::size_t trailer_length = signature->hashed_prefix.size();
  std::string hashed_data;
  hashed_data.reserve(message.size() + trailer_length + 6);
  hashed_data += message;
  hashed_data += signature->hashed_prefix;
  hashed_data += '\x04';
  hashed_data += '\xFF';
  for (int shift = 24; shift >= 0; shift -= 8) hashed_data += static_cast<char>((trailer_length >> shift) & 0xFF);

  std::string value = std::move(signature->value);
  // Comes before the padding because the subtraction there would wrap for a longer value.
  if (value.size() > key.modulus.size()) return malformed("signature longer than the key modulus");
  // An MPI drops leading zero bytes, so a signature number can be shorter than the modulus. With a
  // 256-byte modulus, a 255-byte value gets one zero in front.
  value.insert(0, key.modulus.size() - value.size(), '\0');
  const std::string message_digest = base::digest(signature->hash, hashed_data);
  // The 2048 and 8192 limits are applied here because parse_pgp_public_key sets no bounds on the
  // modulus.
  if (!base::verify_rsa_pkcs1_v15(key.modulus, key.exponent, signature->hash, message_digest, value,
                                  {.min = 2048, .max = 8192})) {
    return std::unexpected(pgp_error(Kind::bad_signature));
  }
  return {};
}

std::expected<ReleaseManifest, ReleaseVerifyError> verify_release_manifest(const ReleaseKey& key,
                                                                           std::string_view manifest,
                                                                           std::string_view signature_text) {
  // This return must stay ahead of the manifest reader, so that unsigned bytes never reach it. A
  // manifest_malformed error therefore means that the signature did verify.
  if (auto verified = verify_pgp_signature(key, manifest, signature_text); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  auto read = read_release_manifest(manifest);
  if (!read) return std::unexpected(pgp_error(ReleaseVerifyError::Kind::manifest_malformed, std::move(read.error())));
  return std::move(*read);
}

}  // namespace corvanel::providers::connections
