#pragma once
// The stores' error value and its display texts:
//   I/O failure:   "I/O error at <path>: <cause>"
//   corrupt file:  "corrupt store file <path>: <reader message>"
//   unsafe id:     "unsafe file id: <id>"
// `reason()` gives the same text without the path, for replies that must not show server
// paths.
#include <filesystem>
#include <string>

namespace corvanel::store {

struct StoreError {
  enum class Kind { io, corrupt, unsafe_id };
  Kind kind;
  std::filesystem::path path;  // empty for an unsafe id
  std::string detail;          // the cause, the reader's message, or the id

  static StoreError io(std::filesystem::path path, std::string cause);
  static StoreError corrupt(std::filesystem::path path, std::string message);
  static StoreError unsafe_id(std::string id);

  std::string to_string() const;
  std::string reason() const;
};

}  // namespace corvanel::store
