// The OpenPGP reader of the release check on any bytes: the input is a key and a signature
// (and optionally a manifest) cut at "\n--\n". Armor, packets, MPIs and subpackets are read
// from outside input (the release host serves the signature); none may crash, and a key that
// reads has a 20-byte fingerprint, is refused without its pin and read with it.
#include "fuzz/fuzz_check.h"
#include "providers/connections/release_signature.h"

using namespace corvanel;
namespace connections = corvanel::providers::connections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto pieces = fuzz::split_input(text, "\n--\n");
  const std::string_view key_text = pieces[0];
  const std::string_view signature = pieces.size() > 1 ? pieces[1] : text;
  const std::string_view manifest = pieces.size() > 2 ? pieces[2] : std::string_view("{}");

  for (std::string_view label : {"PGP PUBLIC KEY BLOCK", "PGP SIGNATURE"}) {
    if (auto packets = connections::dearmor_pgp(text, label)) {
      (void)connections::crc24(*packets);
    } else {
      FUZZ_REQUIRE(!packets.error().empty());
    }
  }
  std::string_view cursor = text;
  if (auto mpi = connections::read_pgp_mpi(cursor)) FUZZ_REQUIRE(mpi->empty() || (*mpi)[0] != '\0');
  for (bool hashed : {true, false}) {
    if (auto summary = connections::read_pgp_subpackets(text, hashed)) {
      if (summary->issuer_fingerprint) FUZZ_REQUIRE(summary->issuer_fingerprint->size() == 20);
      if (summary->issuer_key_id) FUZZ_REQUIRE(summary->issuer_key_id->size() == 8);
    }
  }

  // With no pin, a key that reads is refused as a mismatch naming its own fingerprint; pinned
  // to that, it reads.
  auto unpinned = connections::parse_pgp_public_key(key_text, "");
  FUZZ_REQUIRE(!unpinned);
  if (unpinned.error().kind != connections::ReleaseVerifyError::Kind::key_fingerprint_mismatch) {
    FUZZ_REQUIRE(!unpinned.error().message().empty());
    return 0;
  }
  FUZZ_REQUIRE(unpinned.error().reason.size() == 40);
  auto key = connections::parse_pgp_public_key(key_text, unpinned.error().reason);
  FUZZ_REQUIRE(key);
  FUZZ_REQUIRE(key->fingerprint.size() == 20);
  FUZZ_REQUIRE(connections::format_fingerprint_hex(key->fingerprint) == unpinned.error().reason);
  FUZZ_REQUIRE(!key->modulus.empty() && key->modulus[0] != '\0');
  if (auto verified = connections::verify_release_manifest(*key, manifest, signature); !verified) {
    FUZZ_REQUIRE(!verified.error().message().empty());
  }
  return 0;
}
