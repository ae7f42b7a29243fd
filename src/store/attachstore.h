#pragma once
// The attachment file store over the data folder's "attachments" folder, with one
// in-process lock. Opening reads and creates nothing.
#include <filesystem>
#include <mutex>

namespace corvanel::store {

class AttachmentStore {
 public:
  explicit AttachmentStore(const std::filesystem::path& data_dir);

  const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(lock_); }

 private:
  std::filesystem::path dir_;
  std::mutex lock_;
};

}  // namespace corvanel::store
