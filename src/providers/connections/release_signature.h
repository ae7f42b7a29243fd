#pragma once
// The OpenPGP check of the Claude Code release manifest: a small reader of the one pinned RSA
// release key and of one detached version 4 signature (RFC 4880 armor, packets, MPIs and
// subpackets, plus the RFC 9580 issuer fingerprint), accepting a narrow subset and refusing
// everything else with a fixed reason. Pure functions: no I/O, no clock, no state.
#include "providers/connections/release_manifest.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::providers::connections {

struct ReleaseKey {
  std::string modulus;      // big-endian, first byte non-zero
  std::string exponent;     // the same form
  std::string fingerprint;  // 20 bytes, the version 4 fingerprint
  std::string_view key_id() const { return std::string_view(fingerprint).substr(12); }
};

struct SubpacketSummary {
  bool creation_time = false;  // a 4-byte creation time in the hashed area
  std::optional<std::string> issuer_fingerprint;  // 20 bytes
  std::optional<std::string> issuer_key_id;       // 8 bytes
};

struct ReleaseVerifyError {
  enum class Kind { key_malformed, key_fingerprint_mismatch, signature_malformed, wrong_key, bad_signature, manifest_malformed };
  Kind kind;
  std::string reason;  // the reason, the computed fingerprint or the manifest reader's message
  std::string pinned;  // the normalised pinned fingerprint (fingerprint mismatch only)
  // "signing key is malformed: <reason>", "signing key fingerprint <computed> is not the pinned
  // <pinned>", "signature is malformed or unsupported: <reason>", "signature was not made by the
  // pinned release key", "signature does not verify against the pinned release key",
  // "signed manifest is malformed: <message>".
  std::string message() const;
};

// Removes the ASCII armor with this label ("PGP PUBLIC KEY BLOCK", "PGP SIGNATURE"); input whose
// first byte has bit 7 set is taken as binary packets and passed through untouched.
std::expected<std::string, std::string> dearmor_pgp(std::string_view input, std::string_view label);
std::uint32_t crc24(std::string_view data);
// One multiprecision integer: its magnitude bytes; `cursor` moves past it.
std::expected<std::string, std::string> read_pgp_mpi(std::string_view& cursor);
// Only the first packet (the primary key) is read; no self-signature is checked, which is what
// the fingerprint pin is for. Errors: key_malformed or key_fingerprint_mismatch.
std::expected<ReleaseKey, ReleaseVerifyError> parse_pgp_public_key(std::string_view key_text,
                                                                    std::string_view pinned_fingerprint);
// 40 upper-case hex digits.
std::string format_fingerprint_hex(std::string_view fingerprint);
std::expected<SubpacketSummary, std::string> read_pgp_subpackets(std::string_view area, bool hashed);
// Errors: signature_malformed, wrong_key or bad_signature.
std::expected<void, ReleaseVerifyError> verify_pgp_signature(const ReleaseKey& key, std::string_view message,
                                                             std::string_view signature_text);
// The signature check, then the manifest read from exactly the verified bytes.
std::expected<ReleaseManifest, ReleaseVerifyError> verify_release_manifest(const ReleaseKey& key,
                                                                           std::string_view manifest,
                                                                           std::string_view signature_text);

}  // namespace corvanel::providers::connections
