/*
 * Turns a PEM certificate file and a PEM key file into a ready server context. load_tls_config
 * reads and splits both files, picks the certificates and the key, and passes their DER bytes to
 * build_context; a failing step becomes a TlsError whose kind tells which file, or the pair, was
 * at fault. OpenSSL's error queue is state shared by these steps on a thread, so it is cleared
 * before work whose error text will be reported.
 */
#include "net/tls.h"

#include "net/tls_config.h"
#include "platform/files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>
#include <vector>

namespace corvanel::net {

namespace {

// Also keeps the length within the int that BIO_new_mem_buf takes in pem_sections. A file of
// exactly this size still passes.
constexpr std::size_t kMaxPemFile = 16 * 1024 * 1024;
// ECDHE with AES-GCM or ChaCha20-Poly1305, for ECDSA and RSA certificates (the widely used
// "intermediate" choice, without finite-field DHE).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// One decoded PEM block: `name` is the label from its BEGIN line, `der` the binary body. PEM
// headers are not kept, and nothing here decrypts a body.
struct PemSection {
  std::string name;
  std::string der;
};

// Reports the oldest queued error, usually nearest the cause, and empties the queue so that later
// entries cannot be taken for the next call's failure.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto fd = platform::open_regular_for_reading(path);  // close-on-exec, unlike an ifstream's
  if (!fd) return std::unexpected(fd.error().message());
  std::string bytes;
  char buf[8192];
  for (;;) {
    auto n = platform::read_some(fd->get(), buf);
    if (!n) return std::unexpected(std::string("read error"));
    if (*n == 0) return bytes;
    bytes.append(buf, *n);
    if (bytes.size() > kMaxPemFile) return std::unexpected(std::string("file is larger than 16 MiB"));
  }
}

// The label must match exactly: "ENCRYPTED PRIVATE KEY" is not accepted, so a file holding only
// that ends as "no items found".
bool is_private_key_section(const std::string& name) {
  return name == "RSA PRIVATE KEY" || name == "PRIVATE KEY" || name == "EC PRIVATE KEY";
}

// The PEM sections of the text in order, up to the first private key when `stop_at_key`;
// a malformed section on the way fails with its cause.
std::expected<std::vector<PemSection>, std::string> pem_sections(const std::string& text, bool stop_at_key) {
  // The BIO reads `text` in place without copying, so `text` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::vector<PemSection> sections;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    // A zero return means either the end of the input or a malformed section. Only "no start line"
    // counts as the end, so text without any PEM block gives an empty list, not an error.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 0) {
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return sections;
      }
      return std::unexpected(openssl_error_text());
    }
    // Copied with its explicit length, as DER may contain zero bytes; the three buffers belong to
    // the caller and are freed below.
    sections.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (stop_at_key && is_private_key_section(sections.back().name)) return sections;
  }
}

std::expected<std::vector<PemSection>, std::string> read_pem_file(const std::filesystem::path& path, bool stop_at_key) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return pem_sections(*text, stop_at_key);
}

// The RSA and EC labels fix the key type, while "PRIVATE KEY" carries it inside the DER and is
// detected. The caller owns the result, which is null on failure. The d2i functions advance `p`,
// hence a local pointer.
EVP_PKEY* decode_private_key(const PemSection& key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.der.data());
  long len = static_cast<long>(key.der.size());
  if (key.name == "RSA PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  if (key.name == "EC PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  return d2i_AutoPrivateKey(nullptr, &p, len);
}

// ALPN selection over length-prefixed names. For 2 "h2" 8 "http/1.1" (inlen 12), i = 0 does not
// match and moves to 3; there 3 + 1 + 8 = 12 still fits, and `out` points at offset 4. OpenSSL
// calls this only when the client sends the extension, so clients without ALPN still connect.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  static const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    // An entry that claims more bytes than remain ends the search before memcmp could read past
    // the list.
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // A client that offers protocols but not HTTP/1.1 cannot talk to this server.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Builds the context from the chain and key; any failure is a `pair` error.
std::expected<std::shared_ptr<TlsConfig>, std::string> build_context(const std::vector<PemSection>& chain,
                                                                     const PemSection& key) {
  namespace ssl = boost::asio::ssl;
  ERR_clear_error();
  std::shared_ptr<TlsConfig> config;
  // Asio's context constructor reports failure by throwing; it becomes an ordinary error result
  // here.
  try {
    config = std::make_shared<TlsConfig>(ssl::context(ssl::context::tls_server));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Borrowed from `config`, which frees it on every early return.
  SSL_CTX* ctx = config->context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return std::unexpected(openssl_error_text());
  // TLS 1.2 with forward secrecy and authenticated encryption only, in the server's order: the
  // library's default list would let a client choose a static-RSA key exchange (whose
  // recorded sessions the key opens later) or CBC. TLS 1.3 keeps the library's suites.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return std::unexpected(openssl_error_text());
  // Without this option OpenSSL follows the client's order of preference.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(chain[i].der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain[i].der.size()));
    if (!cert) return std::unexpected(openssl_error_text());
    // The first certificate is the server's own and the rest are its chain, so file order matters.
    // Both calls take their own reference, which is why `cert` is freed either way.
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
    X509_free(cert);
    if (ok != 1) return std::unexpected(openssl_error_text());
  }
  EVP_PKEY* pkey = decode_private_key(key);
  if (!pkey) return std::unexpected(openssl_error_text());
  // Comes after the certificates so that the check below has a certificate to compare the key
  // with. The context holds its own reference to the key.
  int ok = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) return std::unexpected(openssl_error_text());
  SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
  return config;
}

}  // namespace

std::string TlsError::message() const {
  switch (kind) {
    case Kind::certificate:
      return "could not read the TLS certificate " + path + ": " + cause;
    case Kind::private_key:
      return "could not read the TLS private key " + path + ": " + cause;
    case Kind::pair:
      break;
  }
  return "the TLS certificate and key do not form a usable pair: " + cause;
}

std::expected<std::shared_ptr<TlsConfig>, TlsError> load_tls_config(const std::filesystem::path& cert_chain,
                                                                    const std::filesystem::path& private_key) {
  // Reads to the end, so one malformed section anywhere fails the file, while well-formed sections
  // with other labels are skipped.
  auto cert_sections = read_pem_file(cert_chain, false);
  if (!cert_sections) return std::unexpected(TlsError{TlsError::Kind::certificate, cert_chain.string(), cert_sections.error()});
  std::vector<PemSection> chain;
  for (auto& s : *cert_sections)
    if (s.name == "CERTIFICATE") chain.push_back(std::move(s));
  if (chain.empty())
    return std::unexpected(TlsError{TlsError::Kind::certificate, cert_chain.string(), "no PEM certificate found"});

  // Stops at the first key, so whatever follows it is not parsed; sections before it, such as "EC
  // PARAMETERS", are passed over.
  auto key_sections = read_pem_file(private_key, true);
  if (!key_sections) return std::unexpected(TlsError{TlsError::Kind::private_key, private_key.string(), key_sections.error()});
  // Points into `key_sections`, which must stay unchanged until build_context returns.
  const PemSection* key = nullptr;
  for (const auto& s : *key_sections) {
    if (is_private_key_section(s.name)) {
      key = &s;
      break;
    }
  }
  if (!key) return std::unexpected(TlsError{TlsError::Kind::private_key, private_key.string(), "no items found"});

  auto config = build_context(chain, *key);
  if (!config) return std::unexpected(TlsError{TlsError::Kind::pair, {}, config.error()});
  return *config;
}

}  // namespace corvanel::net
