#pragma once
// A fresh folder under the system temporary folder, removed with its contents when the
// object goes. Tests use one per case so that they never share files.
#include <filesystem>

namespace corvanel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvanel::testing
