#pragma once
// Certificates made at test time for TLS tests: a certificate authority and the server
// certificates it signs, written as PEM files into a folder (made when missing; one folder
// per authority). Nothing is fixed in the source tree, so no test key expires or leaks.
//
//   TestCertificateAuthority ca(dir.path());
//   auto server = ca.issue("server", {"localhost", "127.0.0.1"});
//   auto expired = ca.issue("old", {"localhost"}, -48h, -24h);
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvanel::testing {

struct CertificateFiles {
  std::filesystem::path certificate_chain;  // the leaf certificate (PEM)
  std::filesystem::path private_key;        // its key (PEM)
};

class TestCertificateAuthority {
 public:
  TestCertificateAuthority(std::filesystem::path folder, std::string name = "Corvanel Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The authority's own certificate (PEM), for the client to trust.
  const std::filesystem::path& certificate() const { return certificate_; }

  // A server certificate for `names` (DNS names, or IP addresses in their usual text),
  // valid from now + `not_before` to now + `not_after`.
  CertificateFiles issue(const std::string& stem, const std::vector<std::string>& names,
                         std::chrono::seconds not_before = -std::chrono::hours(1),
                         std::chrono::seconds not_after = std::chrono::hours(24)) const;

 private:
  struct Keys;
  std::filesystem::path folder_;
  std::filesystem::path certificate_;
  std::unique_ptr<Keys> keys_;
};

}  // namespace corvanel::testing
