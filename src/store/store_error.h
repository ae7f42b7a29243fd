#pragma once
// StoreError: the one error value of every store. Its cases, in order, and their texts:
//   Io               "I/O error at <path>: <operating system's text>"
//   Corrupt          "corrupt store file <path>: <reason>"   (the JSON reader's message); a
//                    parser of a file's text, which knows no path, gives one without a path,
//                    worded as reason() until in_file names the file
//   NewerGraphFormat "the app is older than its data — upgrade before touching the map
//                     (graph format <found>, this build understands <supported>)"
//   UnsafeFileId     "unsafe file id: <id quoted, with \" \\ and control characters escaped>"
//   Message          the text as it is
//   CredentialStore  the credential store's own text
// `reason()` words the same without the path: "I/O error: <cause>", "the stored file is
// corrupt: <reason>", else as text(). `cause_text()` is the cause alone: the operating
// system's text of an Io (or our own, such as "failed to write whole buffer"), the reader's
// reason of a Corrupt, else text().
// Paths are shown as UTF-8, with U+FFFD for bytes that are not.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace corvanel::store {

struct StoreError {
  struct Io {
    std::filesystem::path path;
    std::error_code code;
    std::string os_message;
  };
  struct Corrupt {
    std::filesystem::path path;
    std::string reason;
  };
  struct NewerGraphFormat {
    std::uint32_t found;
    std::uint32_t supported;
  };
  struct UnsafeFileId {
    std::string id;
  };
  struct Message {
    std::string text;
  };
  struct CredentialStore {
    std::string text;
  };
  using Cause = std::variant<Io, Corrupt, NewerGraphFormat, UnsafeFileId, Message, CredentialStore>;

  Cause cause;

  // With the operating system's text of `code`, or with a text of our own.
  static StoreError io(std::filesystem::path path, std::error_code code);
  static StoreError io(std::filesystem::path path, std::error_code code, std::string os_message);
  static StoreError corrupt(std::filesystem::path path, std::string reason);
  static StoreError newer_graph_format(std::uint32_t found, std::uint32_t supported);
  static StoreError unsafe_file_id(std::string id);
  static StoreError message(std::string text);
  static StoreError credential_store(std::string text);

  // The same error naming the file it concerns: a Corrupt without a path gets `path`; any
  // other error is left as it is.
  StoreError in_file(std::filesystem::path path) &&;

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(cause);
  }
  std::string text() const;
  // The same text without any path, for replies that must not show server paths.
  std::string reason() const;
  std::string cause_text() const;
};

// A path as text for people: its bytes, with U+FFFD where they are not UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvanel::store
