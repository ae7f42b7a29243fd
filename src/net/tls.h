#pragma once
// The TLS server configuration: a PEM certificate chain and private key (PKCS#1, PKCS#8 or
// SEC1), TLS 1.2 and 1.3 only (TLS 1.2 with ECDHE and AEAD suites alone, in the server's
// order), no client certificates, ALPN "http/1.1" alone. Built once per listener start and
// shared by every handshake (`ServerOptions::tls`).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace corvanel::net {

struct TlsConfig;

struct TlsError {
  enum class Kind { certificate, private_key, pair };
  Kind kind;
  std::string path;  // the file's display text; empty for `pair`
  std::string cause;

  // "could not read the TLS certificate <path>: <cause>",
  // "could not read the TLS private key <path>: <cause>",
  // "the TLS certificate and key do not form a usable pair: <cause>".
  std::string message() const;
};

// Reads both files on the calling thread. Every "CERTIFICATE" section of the chain file is
// used in file order; the first private-key section of the key file is the key.
std::expected<std::shared_ptr<TlsConfig>, TlsError> load_tls_config(const std::filesystem::path& cert_chain,
                                                                    const std::filesystem::path& private_key);

}  // namespace corvanel::net
