#pragma once
// The cram sheets' folder, "cram" in the data folder, with the store's one in-process lock.
#include <filesystem>
#include <mutex>

namespace corvanel::store {

class CramStore {
 public:
  explicit CramStore(const std::filesystem::path& data_dir);

  const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(lock_); }

 private:
  std::filesystem::path dir_;
  std::mutex lock_;
};

}  // namespace corvanel::store
