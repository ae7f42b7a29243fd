#include "store/store_error.h"

namespace corvanel::store {

StoreError StoreError::io(std::filesystem::path path, std::string cause) {
  return {Kind::io, std::move(path), std::move(cause)};
}
StoreError StoreError::corrupt(std::filesystem::path path, std::string message) {
  return {Kind::corrupt, std::move(path), std::move(message)};
}
StoreError StoreError::unsafe_id(std::string id) { return {Kind::unsafe_id, {}, std::move(id)}; }

std::string StoreError::to_string() const {
  switch (kind) {
    case Kind::io: return "I/O error at " + path.string() + ": " + detail;
    case Kind::corrupt: return "corrupt store file " + path.string() + ": " + detail;
    case Kind::unsafe_id: return "unsafe file id: " + detail;
  }
  return detail;
}

std::string StoreError::reason() const {
  switch (kind) {
    case Kind::io: return "I/O error: " + detail;
    case Kind::corrupt: return "the stored file is corrupt: " + detail;
    case Kind::unsafe_id: return "unsafe file id: " + detail;
  }
  return detail;
}

}  // namespace corvanel::store
