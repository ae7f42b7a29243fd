#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace corvanel::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "bad extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

bool looks_like_ip(const std::string& name) {
  return name.find(':') != std::string::npos || name.find_first_not_of("0123456789.") == std::string::npos;
}

CertPtr new_certificate(const std::string& common_name, EVP_PKEY* key, long not_before, long not_after, long serial) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "cannot write PEM file");
  bool ok = cert ? PEM_write_X509(file, cert) == 1 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "PEM write failed");
}

}  // namespace

struct TestCertificateAuthority::Keys {
  KeyPtr key;
  CertPtr cert;
  mutable long next_serial = 2;
};

TestCertificateAuthority::TestCertificateAuthority(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder)), certificate_(folder_ / "ca.pem"), keys_(std::make_unique<Keys>()) {
  std::filesystem::create_directories(folder_);
  keys_->key = new_key();
  keys_->cert = new_certificate(name, keys_->key.get(), -3600, 7 * 24 * 3600, 1);
  X509_set_issuer_name(keys_->cert.get(), X509_get_subject_name(keys_->cert.get()));
  add_extension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(keys_->cert.get(), keys_->cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(keys_->cert.get(), keys_->key.get(), EVP_sha256()) > 0, "CA signing failed");
  write_pem(certificate_, keys_->cert.get(), nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

CertificateFiles TestCertificateAuthority::issue(const std::string& stem, const std::vector<std::string>& names,
                                                 std::chrono::seconds not_before, std::chrono::seconds not_after) const {
  auto key = new_key();
  auto cert = new_certificate(names.empty() ? stem : names.front(), key.get(), static_cast<long>(not_before.count()),
                              static_cast<long>(not_after.count()), keys_->next_serial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string alt_names;
  for (const auto& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (looks_like_ip(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!alt_names.empty()) add_extension(cert.get(), keys_->cert.get(), NID_subject_alt_name, alt_names);
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing failed");
  CertificateFiles files{folder_ / (stem + ".pem"), folder_ / (stem + ".key")};
  write_pem(files.certificate_chain, cert.get(), nullptr);
  write_pem(files.private_key, nullptr, key.get());
  return files;
}

}  // namespace corvanel::testing
