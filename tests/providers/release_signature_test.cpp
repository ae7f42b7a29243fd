/*
 * These tests check OpenPGP release signatures from the armor text down to single packet octets.
 * The first part runs gpg-made fixtures and altered copies of them through verify_release_manifest
 * and, where installed, through sqv and gpgv, and compares the verdicts. The rest builds packets
 * with the test support helpers, changes one octet or subpacket at a time, and expects an exact
 * reason for the refusal. The order of the checks matters: several inputs would also fail a later
 * check, so a reason shows how far the verifier got.
 */
#include "providers/connections/release_signature.h"

#include "base/crypto.h"
#include "support/release_host.h"
#include "support/skip_unless_ci.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvanel::providers::connections {
namespace {

using namespace corvanel::testing;

using Kind = ReleaseVerifyError::Kind;

std::filesystem::path rs_fixture(const std::string& name) {
  return std::filesystem::path(CORVANEL_RELEASE_SIGNING_FIXTURES) / name;
}

// Binary mode keeps the line ends as they are, because a signature covers the exact bytes. A file
// that cannot be opened reads as an empty string, so the failure shows up later, in the parse or
// the verdict.
std::string rs_read_fixture(const std::string& name) {
  std::ifstream in(rs_fixture(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string rs_fixture_fingerprint(const std::string& name) {
  std::string text = rs_read_fixture(name);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A fixture that does not parse is recorded as a failure and an empty key is returned. ASSERT_TRUE
// cannot be used here, because it returns without a value and so needs a void function.
ReleaseKey rs_fixture_key(const std::string& stem) {
  auto key = parse_pgp_public_key(rs_read_fixture(stem + ".asc"), rs_fixture_fingerprint(stem + ".fingerprint"));
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().message());
  return key.value_or(ReleaseKey{});
}

// ---- the gpg-made fixtures, against our verifier and the two Debian verifiers -------------

enum class SigPeer { sqv, gpgv };

// The name goes into a shell command unquoted, so pass plain literals.
bool rs_tool_present(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The peer's verdict on the files: true when it accepts the signature.
bool rs_peer_accepts(SigPeer peer, const std::filesystem::path& key_stem, const std::filesystem::path& signature,
                  const std::filesystem::path& data) {
  // The key is passed as a stem because sqv reads the .asc form and gpgv the .gpg form. The home
  // directory given to gpgv is the signature's folder, which keeps the GnuPG settings of the user
  // running the tests out of the verdict.
  const std::string command =
      peer == SigPeer::sqv
          ? "sqv --keyring '" + key_stem.string() + ".asc' '" + signature.string() + "' '" + data.string() + "'"
          : "gpgv --homedir '" + signature.parent_path().string() + "' --keyring '" + key_stem.string() + ".gpg' '" +
                signature.string() + "' '" + data.string() + "'";
  // Any nonzero status counts as a refusal, even one for a missing program or keyring. Callers
  // must therefore check rs_tool_present first.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on file
// before another process opens it.
void rs_write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The gpg signature with its creation time moved from the hashed into the unhashed area.
std::string rs_move_creation_time_to_unhashed(const std::string& binary) {
  // gpg writes an old-format header with a two-octet length (0x89).
  EXPECT_EQ(binary[0], '\x89');
  // One tag octet and two length octets.
  const std::size_t header = 3;
  const std::string body = binary.substr(header);
  // A version 4 signature body starts with version, type, key algorithm and hash algorithm, so the
  // length of the hashed area is in octets 4 and 5, high octet first. The octets 00 1D, for
  // example, give 29, and the unhashed length then starts at 6 + 29 = 35.
  const std::size_t h = (std::size_t(std::uint8_t(body[4])) << 8) | std::uint8_t(body[5]);
  std::string hashed = body.substr(6, h);
  const std::size_t u_at = 6 + h;
  const std::size_t u = (std::size_t(std::uint8_t(body[u_at])) << 8) | std::uint8_t(body[u_at + 1]);
  std::string unhashed = body.substr(u_at + 2, u);
  // The rest holds the first two digest octets and the signature value, which are carried over
  // unchanged.
  const std::string tail = body.substr(u_at + 2 + u);
  // A creation time subpacket is a length of 5, the type 2 and four octets of time. The length
  // counts the type but not itself, so six octets have to move.
  const std::size_t at = hashed.find(std::string("\x05\x02", 2));
  EXPECT_NE(at, std::string::npos);
  unhashed += hashed.substr(at, 6);
  hashed.erase(at, 6);
  // Both area lengths are written anew, or the packet would not parse. The old signature value no
  // longer fits the changed hashed area, yet the table expects the missing time as the reason, so
  // that check has to come before the RSA check.
  return pgp_packet(2, body.substr(0, 4) + pgp_be_bytes(hashed.size(), 2) + hashed + pgp_be_bytes(unhashed.size(), 2) + unhashed + tail);
}

TEST(ReleaseSignaturePeers, GpgFixturesAndMutationsGetTheVerdictsOfSqvAndGpgv) {
  const bool have_sqv = rs_tool_present("sqv"), have_gpgv = rs_tool_present("gpgv");
  corvanel::testing::TempDir dir;
  const std::string manifest = rs_read_fixture("manifest.json");
  const std::string armored = rs_read_fixture("manifest.json.sig");
  const std::string binary = rs_read_fixture("manifest.json.sig.bin");
  std::string flipped_value = binary;
  // The signature value ends the packet, so the fifth octet from the end lies inside it. Changing
  // one bit leaves the framing intact, and the verdict must be a bad signature, not a malformed
  // one.
  flipped_value[flipped_value.size() - 5] = static_cast<char>(flipped_value[flipped_value.size() - 5] ^ 0x01);
  std::string flipped_manifest = manifest;
  flipped_manifest[3] = static_cast<char>(flipped_manifest[3] ^ 0x20);
  rs_write_file(dir / "flipped-value.sig", flipped_value);
  rs_write_file(dir / "flipped.json", flipped_manifest);
  rs_write_file(dir / "unhashed-time.sig", rs_move_creation_time_to_unhashed(binary));

  // One row holds three verdicts: ours, the one of sqv, which has to agree with ours, and the one
  // of gpgv, which has its own column. An empty reason means that only the kind is compared.
  struct Case {
    std::string name;
    std::filesystem::path signature, data;
    std::string key;  // fixture stem
    std::optional<Kind> ours;  // none: accepted
    std::string reason;
    bool gpgv_accepts;  // where gpgv is looser than sqv and us
  };
  const std::vector<Case> cases = {
      {"armored SHA-256", rs_fixture("manifest.json.sig"), rs_fixture("manifest.json"), "release-key", {}, "", true},
      {"binary SHA-256", rs_fixture("manifest.json.sig.bin"), rs_fixture("manifest.json"), "release-key", {}, "", true},
      {"SHA-384", rs_fixture("manifest-sha384.sig"), rs_fixture("manifest.json"), "release-key", {}, "", true},
      {"SHA-512", rs_fixture("manifest-sha512.sig"), rs_fixture("manifest.json"), "release-key", {}, "", true},
      // gpgv 2.2 still takes SHA-1 document signatures; sqv and we do not.
      {"SHA-1", rs_fixture("manifest-sha1.sig"), rs_fixture("manifest.json"), "release-key", Kind::signature_malformed,
       "unsupported hash algorithm", true},
      {"critical notation", rs_fixture("manifest-critical-notation.sig"), rs_fixture("manifest.json"), "release-key",
       Kind::signature_malformed, "unknown critical subpacket", false},
      {"signed by another key", rs_fixture("manifest-other-key.sig"), rs_fixture("manifest.json"), "release-key",
       Kind::wrong_key, "", false},
      {"checked with another key", rs_fixture("manifest.json.sig"), rs_fixture("manifest.json"), "other-key", Kind::wrong_key,
       "", false},
      {"flipped manifest byte", rs_fixture("manifest.json.sig"), dir / "flipped.json", "release-key", Kind::bad_signature,
       "", false},
      {"flipped signature byte", dir / "flipped-value.sig", rs_fixture("manifest.json"), "release-key",
       Kind::bad_signature, "", false},
      {"creation time only unhashed", dir / "unhashed-time.sig", rs_fixture("manifest.json"), "release-key",
       Kind::signature_malformed, "no signature creation time in the hashed area", false},
  };
  const ReleaseKey release = rs_fixture_key("release-key");
  const ReleaseKey other = rs_fixture_key("other-key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ifstream sig_in(c.signature, std::ios::binary), data_in(c.data, std::ios::binary);
    std::ostringstream sig, data;
    sig << sig_in.rdbuf();
    data << data_in.rdbuf();
    auto verdict = verify_release_manifest(c.key == "release-key" ? release : other, data.str(), sig.str());
    if (!c.ours) {
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // verdict that holds a value.
      EXPECT_TRUE(verdict.has_value()) << verdict.error().message();
      if (verdict) {
        EXPECT_EQ(verdict->version, "2.1.318");
      }
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().kind, *c.ours) << verdict.error().message();
      if (!c.reason.empty()) {
        EXPECT_EQ(verdict.error().reason, c.reason);
      }
    }
    if (have_sqv) {
      // No column exists for sqv on purpose: a row where it differs from our verifier fails the
      // test.
      EXPECT_EQ(rs_peer_accepts(SigPeer::sqv, rs_fixture(c.key), c.signature, c.data), !c.ours.has_value());
    }
    if (have_gpgv) {
      EXPECT_EQ(rs_peer_accepts(SigPeer::gpgv, rs_fixture(c.key), c.signature, c.data), c.gpgv_accepts);
    }
  }
  // The skip comes after the loop, so our own verdicts are tested even on a machine without the
  // two tools.
  if (!have_sqv || !have_gpgv) CORVANEL_SKIP_UNLESS_CI("sqv or gpgv missing (scripts/deps installs them)");
}

TEST(ReleaseSignature, VerifiedButNotJsonIsAMalformedManifest) {
  auto verdict = verify_release_manifest(rs_fixture_key("release-key"), rs_read_fixture("not-json.txt"),
                                         rs_read_fixture("not-json.txt.sig"));
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().kind, Kind::manifest_malformed);
  EXPECT_TRUE(verdict.error().message().starts_with("signed manifest is malformed: ")) << verdict.error().message();
  // The same bytes and signature pass the plain signature check, which proves that the refusal
  // above came from reading the JSON.
  EXPECT_TRUE(verify_pgp_signature(rs_fixture_key("release-key"), rs_read_fixture("not-json.txt"),
                                   rs_read_fixture("not-json.txt.sig")));
}

// ---- armor, integers and packets ---------------------------------------------------------

TEST(ReleaseSignature, ArmorRules) {
  // The first octet has its top bit set, as every OpenPGP packet tag does. Armor is plain text, so
  // the two forms can be told apart, and the last check below relies on that.
  const std::string bytes = "\x99\x01\x02 some packet bytes";
  const std::string clean = pgp_armor("PGP SIGNATURE", bytes);
  const std::string b64 = base::encode_base64(bytes);
  // The checksum line is "=" and the 24-bit CRC as three octets, high octet first, which makes
  // four base64 characters.
  const std::string sum = "=" + base::encode_base64(pgp_be_bytes(crc24(bytes), 3));
  const std::string begin = "-----BEGIN PGP SIGNATURE-----\n", end = "-----END PGP SIGNATURE-----\n";
  struct Case {
    std::string name, input, reason;  // empty reason: decodes to `bytes`
  };
  // Blank lines are accepted after the block but not before it, and the label must match exactly.
  // The checksum may be left out, but one that is there has to match: AAAA decodes to three zero
  // octets and is refused. In the last row C3 announces a second UTF-8 octet, and "(" is not one.
  const std::vector<Case> cases = {
      {"clean", clean, ""},
      {"CRLF", pgp_armor("PGP SIGNATURE", bytes, "\r\n"), ""},
      {"trailing blanks", begin + "\n" + b64 + " \t\n" + sum + "\t\n" + "-----END PGP SIGNATURE----- \n", ""},
      {"header", begin + "Comment: made here\n\n" + b64 + "\n" + end, ""},
      {"no checksum", begin + "\n" + b64 + "\n" + end, ""},
      {"trailing blank lines", clean + "\n \n\t\n", ""},
      {"leading blank line", "\n" + clean, "not the expected armored block"},
      {"preamble", "hello\n" + clean, "not the expected armored block"},
      {"other label", pgp_armor("PGP MESSAGE", bytes), "not the expected armored block"},
      {"lower-case label", "-----begin pgp signature-----\n\n" + b64 + "\n" + end, "not the expected armored block"},
      {"empty", "", "not the expected armored block"},
      {"header without space", begin + "Comment:made here\n\n" + b64 + "\n" + end, "malformed armor header"},
      {"no empty line", begin + "Comment: x\n", "truncated armor"},
      {"no END", begin + "\n" + b64 + "\n", "armor has no END line"},
      {"line after checksum", begin + "\n" + b64 + "\n" + sum + "\n\n" + end, "data after the armor checksum"},
      {"after END", clean + "x\n", "trailing data after the armor block"},
      {"body not base64", begin + "\n" + b64 + "!\n" + end, "armor body is not base64"},
      {"checksum not base64", begin + "\n" + b64 + "\n=!!!!\n" + end, "armor checksum is not base64"},
      {"checksum mismatch", begin + "\n" + b64 + "\n=AAAA\n" + end, "armor checksum mismatch"},
      {"empty body", begin + "\n=twTO\n" + end, "empty armor body"},
      {"not UTF-8", begin + "\n\xC3(\n" + end, "armor is not text"},
  };
  for (const auto& c : cases) {
    auto out = dearmor_pgp(c.input, "PGP SIGNATURE");
    if (c.reason.empty()) {
      EXPECT_EQ(out, bytes) << c.name << ": " << (out ? "" : out.error());
    } else {
      // Comparing with std::unexpected checks in one step that the input was refused and that the
      // reason is exactly this text.
      EXPECT_EQ(out, std::unexpected(c.reason)) << c.name;
    }
  }
  // Binary input passes through untouched.
  EXPECT_EQ(dearmor_pgp(bytes, "PGP SIGNATURE"), bytes);
  // This is the start value of the CRC. Its octets B7 04 CE are twTO in base64, so the "empty
  // body" row carries a correct checksum and is refused for its emptiness alone.
  EXPECT_EQ(crc24(""), 0xB704CEu);
}

TEST(ReleaseSignature, MultiprecisionIntegers) {
  struct Case {
    std::string input, magnitude, reason;
  };
  // An MPI is a bit count in two octets and then the number. A count of 9 needs two octets, and 01
  // FF has exactly 9 bits. 03 FF has 10 and 7F has 7 where 8 are claimed, so both are
  // non-canonical. A count of 16 with a single octet left is truncated.
  const std::vector<Case> cases = {
      {std::string("\x00\x09\x01\xff", 4), std::string("\x01\xff", 2), ""},
      {std::string("\x00\x09\x03\xff", 4), "", "non-canonical MPI"},
      {std::string("\x00\x08\x7f", 3), "", "non-canonical MPI"},
      {std::string("\x00\x00", 2), "", "empty MPI"},
      {std::string("\x00", 1), "", "truncated"},
      {std::string("\x00\x10\x80", 3), "", "truncated"},
  };
  for (const auto& c : cases) {
    std::string_view cursor = c.input;
    auto out = read_pgp_mpi(cursor);
    if (c.reason.empty()) {
      EXPECT_EQ(out, c.magnitude);
      // The reader moves the cursor past what it used, so the next field can be read from the same
      // view.
      EXPECT_TRUE(cursor.empty());
    } else {
      EXPECT_EQ(out, std::unexpected(c.reason));
    }
  }
}

TEST(ReleaseSignature, KeyPacketRules) {
  const TestReleaseKey hand;
  const std::string fingerprint = format_fingerprint_hex(hand.key.fingerprint);
  auto parsed = parse_pgp_public_key(hand.armored_key(), fingerprint);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->modulus, hand.key.modulus);
  EXPECT_EQ(parsed->fingerprint, hand.key.fingerprint);

  // The pin may be lower case and grouped by any white space.
  std::string grouped;
  // The separator alternates: after the group at 0 comes a space and a tab, after the group at 4 a
  // no-break space (C2 A0 in UTF-8), and so on.
  for (std::size_t i = 0; i < fingerprint.size(); i += 4) grouped += fingerprint.substr(i, 4) + (i % 8 ? "\xC2\xA0" : " \t");
  std::string lower;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values, and
  // the octets of the no-break space are negative where char is signed.
  for (char c : grouped) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(parse_pgp_public_key(hand.armored_key(), lower).has_value());
  auto mismatch = parse_pgp_public_key(hand.armored_key(), "ab cd");
  ASSERT_FALSE(mismatch.has_value());
  // The message shows the pin in its normalised form: "ab cd" has become ABCD.
  EXPECT_EQ(mismatch.error().message(), "signing key fingerprint " + fingerprint + " is not the pinned ABCD");

  const std::string body = hand.packet_body;
  // Returns the reason for a refusal after checking that its kind is key_malformed. An accepted
  // key gives an empty string, which no row expects.
  auto refusal = [&](const std::string& key_bytes) {
    auto out = parse_pgp_public_key(key_bytes, fingerprint);
    EXPECT_FALSE(out.has_value());
    if (out) return std::string();
    EXPECT_EQ(out.error().kind, Kind::key_malformed);
    return out.error().reason;
  };
  // The key must be the first packet; a good key after a user id does not count.
  EXPECT_EQ(refusal(pgp_packet(13, "Someone <x@example.test>") + pgp_packet(6, body)), "first packet is not a public key");
  EXPECT_EQ(refusal(pgp_packet(6, "\x03" + body.substr(1))), "only v4 keys are supported");
  // Octet 5 follows the version and four octets of creation time and names the algorithm. 17
  // stands for DSA.
  EXPECT_EQ(refusal(pgp_packet(6, body.substr(0, 5) + "\x11" + body.substr(6))), "not an RSA key");
  EXPECT_EQ(refusal(pgp_packet(6, "")), "truncated");
  EXPECT_EQ(refusal(pgp_packet(6, body.substr(0, 4))), "truncated");
  // The header still announces the full body, but the bytes end after 40 octets.
  EXPECT_EQ(refusal(pgp_packet(6, body).substr(0, 40)), "truncated");
  // Partial and indeterminate lengths.
  EXPECT_EQ(refusal(std::string("\xC6\xE0", 2) + body), "partial body lengths are not accepted");
  // In 0x9B the low two bits are 3, an old-format packet without a stated length. 0x99 below has 1
  // there, which means two length octets.
  EXPECT_EQ(refusal(std::string("\x9B", 1) + body), "indeterminate packet lengths are not accepted");
  // An old-format packet with a two-octet length reads like the new format.
  auto old_format = parse_pgp_public_key(std::string("\x99", 1) + pgp_be_bytes(body.size(), 2) + body, fingerprint);
  EXPECT_TRUE(old_format.has_value());

  // The body may grow to 65,535 octets (the fingerprint frames it with two octets), not more.
  const std::string longest = body + std::string(65'535 - body.size(), 'x');
  // The padding changes the fingerprint, so a mismatch is expected here. That kind, and not
  // key_malformed, shows that a body of 65,535 octets passed the length check.
  auto at_limit = parse_pgp_public_key(pgp_packet(6, longest), "");
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().kind, Kind::key_fingerprint_mismatch);
  EXPECT_EQ(refusal(pgp_packet(6, longest + "x")), "key too long");
}

TEST(ReleaseSignature, SubpacketAndIssuerRules) {
  const TestReleaseKey hand;
  const TestReleaseKey other;
  const std::string message = "manifest bytes";
  // Signs the message anew with the two given subpacket areas, so the signature value is right for
  // them and a refusal comes from the subpackets.
  auto verdict = [&](const std::string& hashed, const std::string& unhashed) {
    return verify_pgp_signature(hand.key, message, pgp_armor("PGP SIGNATURE", hand.sign(message, hashed, unhashed)));
  };
  auto reason_of = [&](const std::string& hashed, const std::string& unhashed) {
    auto out = verdict(hashed, unhashed);
    return out ? std::string("verified") : out.error().message();
  };
  const std::string malformed = "signature is malformed or unsupported: ";
  EXPECT_EQ(reason_of(pgp_creation_time() + hand.issuer_fingerprint(), hand.issuer_key_id()), "verified");
  EXPECT_EQ(reason_of(pgp_creation_time(), ""), "verified");  // no issuer named at all
  // A critical issuer key id is known, so accepted; a critical notation only counts when hashed.
  std::string critical_issuer = hand.issuer_key_id();
  // Octet 0 is the subpacket length and octet 1 its type, whose top bit marks it as critical: type
  // 16 becomes 0x90.
  critical_issuer[1] = static_cast<char>(critical_issuer[1] | 0x80);
  EXPECT_EQ(reason_of(pgp_creation_time() + critical_issuer, ""), "verified");
  const std::string critical_notation = pgp_subpacket(0x80 | 20, std::string(8, '\0') + "n@x");
  EXPECT_EQ(reason_of(pgp_creation_time() + critical_notation, ""), malformed + "unknown critical subpacket");
  EXPECT_EQ(reason_of(pgp_creation_time(), critical_notation), "verified");
  // The unhashed area is not covered by the signature and anyone can change it, so a time found
  // there does not count.
  EXPECT_EQ(reason_of(hand.issuer_fingerprint(), pgp_creation_time()), malformed + "no signature creation time in the hashed area");
  // A time of five octets instead of four is treated as no time at all.
  EXPECT_EQ(reason_of(pgp_subpacket(2, pgp_be_bytes(1, 5)), ""), malformed + "no signature creation time in the hashed area");
  EXPECT_EQ(reason_of(pgp_creation_time() + pgp_subpacket(16, "1234567"), ""), malformed + "issuer key id length");
  // The first octet is the version of the key named by the fingerprint; 5 is refused even though
  // the fingerprint itself is right.
  EXPECT_EQ(reason_of(pgp_creation_time() + pgp_subpacket(33, "\x05" + hand.key.fingerprint), ""),
            malformed + "unsupported issuer fingerprint");
  // A length of zero leaves no room for the type octet. The next row announces nine octets and
  // brings one.
  EXPECT_EQ(reason_of(pgp_creation_time() + std::string(1, '\0'), ""), malformed + "empty subpacket");
  EXPECT_EQ(reason_of(pgp_creation_time() + std::string("\x09\x02", 2), ""), malformed + "truncated");
  // Both issuer marks are tested: a right fingerprint does not cover a wrong key id.
  EXPECT_EQ(reason_of(pgp_creation_time() + hand.issuer_fingerprint(), other.issuer_key_id()),
            "signature was not made by the pinned release key");
  // The mirrored case: a right key id does not cover a wrong fingerprint either, even though the
  // key id is in the unhashed area.
  EXPECT_EQ(reason_of(pgp_creation_time() + other.issuer_fingerprint(), hand.issuer_key_id()),
            "signature was not made by the pinned release key");
  // A later subpacket of a kind replaces the earlier one.
  EXPECT_EQ(reason_of(pgp_creation_time() + other.issuer_key_id() + hand.issuer_key_id(), ""), "verified");
  // Another message.
  auto wrong = verify_pgp_signature(hand.key, "other", pgp_armor("PGP SIGNATURE", hand.sign(message, pgp_creation_time(), "")));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, Kind::bad_signature);
}

TEST(ReleaseSignature, SignaturePacketRules) {
  const TestReleaseKey hand;
  const std::string message = "manifest bytes";
  std::string value;
  const std::string good = hand.sign(message, pgp_creation_time(), "", &value);
  // Drops the packet header. A second octet of FF is followed by four length octets, which makes
  // six with the tag; otherwise the header is taken as the tag and one length octet.
  const std::string body = good.substr(good[1] == '\xFF' ? 6 : 2);
  auto reason_of = [&](const std::string& signature) {
    auto out = verify_pgp_signature(hand.key, message, signature);
    return out ? std::string("verified") : out.error().reason;
  };
  EXPECT_EQ(reason_of(good), "verified");  // unarmored
  EXPECT_EQ(reason_of(good + pgp_packet(2, body)), "trailing data after the signature packet");
  EXPECT_EQ(reason_of(pgp_packet(6, body)), "not a signature packet");
  EXPECT_EQ(reason_of(pgp_packet(2, "")), "truncated");
  // From here on the rows replace one octet of a valid body: 0 is the version, 1 the signature
  // type, 2 the key algorithm and 3 the hash algorithm. The signature no longer fits any of these
  // bodies, so the expected reasons also show that the fields are checked before the RSA step.
  EXPECT_EQ(reason_of(pgp_packet(2, "\x03" + body.substr(1))), "only v4 signatures are supported");
  EXPECT_EQ(reason_of(pgp_packet(2, body.substr(0, 1))), "truncated");
  EXPECT_EQ(reason_of(pgp_packet(2, body.substr(0, 1) + "\x01" + body.substr(2))), "not a binary-document signature");
  EXPECT_EQ(reason_of(pgp_packet(2, body.substr(0, 2) + "\x11" + body.substr(3))), "not an RSA signature");
  EXPECT_EQ(reason_of(pgp_packet(2, body.substr(0, 3) + "\x02" + body.substr(4))), "unsupported hash algorithm");
  EXPECT_EQ(reason_of(pgp_packet(2, body.substr(0, 5))), "truncated");
  // The hashed area claims 65,535 octets, more than the body holds. Its length has to be checked
  // against what is left before the area is read.
  EXPECT_EQ(reason_of(pgp_packet(2, body.substr(0, 4) + "\xFF\xFF" + body.substr(6))), "truncated");
  EXPECT_EQ(reason_of(pgp_packet(2, body + "x")), "trailing bytes in the signature packet");
  EXPECT_EQ(reason_of(std::string("\xC2\xE1", 2) + body), "partial body lengths are not accepted");
  // The armor itself is sound, but AAAA decodes to three zero octets, and a packet tag must have
  // its top bit set.
  EXPECT_EQ(reason_of("-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n"),
            "not a binary OpenPGP packet (armored input is not accepted)");
  // A signature value longer than the modulus is refused before any RSA work.
  // The packet ends with the signature's MPI, one octet shorter when the value starts with a
  // zero octet (about one key in 256).
  const std::string head = body.substr(0, body.size() - pgp_mpi(value).size());
  // The value is one octet longer than the modulus and starts with 01, so its MPI keeps the full
  // length.
  EXPECT_EQ(reason_of(pgp_packet(2, head + pgp_mpi("\x01" + std::string(hand.key.modulus.size(), '\x01')))),
            "signature longer than the key modulus");
}

TEST(ReleaseSignature, ASignatureValueWithALeadingZeroOctetVerifies) {
  const TestReleaseKey hand;
  const std::string message = "manifest bytes";
  // About one signature in 256 starts with a zero octet, which its MPI leaves out.
  for (std::uint32_t t = 0x65000000; t < 0x65000000 + 5000; ++t) {
    // A new creation time changes the signed bytes and with them the signature value, so the loop
    // can search for a value that starts with zero.
    std::string value;
    const std::string packet = hand.sign(message, pgp_creation_time(t), "", &value);
    if (value[0] != '\0') continue;
    // The MPI is shorter than the modulus here, so the verifier must pad it on the left instead of
    // demanding equal lengths.
    EXPECT_TRUE(verify_pgp_signature(hand.key, message, packet).has_value());
    return;
  }
  // With a chance of 1 in 256 per try, 5000 misses in a row happen about three times in a billion
  // runs, so ending up here points to the signing or the search, not to bad luck.
  FAIL() << "no signature with a leading zero octet in 5000 tries";
}

TEST(ReleaseSignature, SmallModulusRefusedAsBadSignature) {
  // The signature is made with the matching key over the same message, so what is refused is the
  // 1024-bit modulus.
  const TestReleaseKey small(1024);
  const std::string message = "m";
  auto out = verify_pgp_signature(small.key, message, small.sign(message, pgp_creation_time(), ""));
  ASSERT_FALSE(out.has_value());
  // The refusal has the kind of a failed check and not key_malformed, so callers cannot tell a
  // short key from a wrong signature by the kind.
  EXPECT_EQ(out.error().kind, Kind::bad_signature);
}

}  // namespace
}  // namespace corvanel::providers::connections
