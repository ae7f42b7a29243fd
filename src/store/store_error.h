#pragma once
// StoreError: the one error value of every store. Its cases, in order, and their texts:
//   Io               "I/O error at <path>: <operating system's text>", or, when it says what
//                    the failure stopped, "<what failed>: <path>: <operating system's text>"
//   Corrupt          "corrupt store file <path>: <reason>"   (the JSON reader's message); a
//                    parser of a file's text, which knows no path, gives one without a path,
//                    worded as reason() until in_file names the file
//   NewerGraphFormat "the app is older than its data — upgrade before touching the map
//                     (graph format <found>, this build understands <supported>)"
//   UnsafeFileId     "unsafe file id: <id quoted, with \" \\ and control characters escaped>"
//   Message          the text as it is
//   CredentialStore  the credential store's own text
//   NotFound         the sentence for people: the thing asked for does not exist
//   AlreadyExists    the sentence for people: the name or id is taken
//   InvalidArgument  the sentence for people: the caller's value is refused
// `kind()` names the case, so that the HTTP edge maps a failure to a status in one place
// instead of branching on store-specific error types.
// `reason()` words the same without the path: "I/O error: <cause>" (or "<what failed>:
// <cause>"), "the stored file is corrupt: <reason>", else as text(); the texts of the other
// cases never hold a server path. `cause_text()` is the cause alone: the operating system's
// text of an Io (or our own, such as "failed to write whole buffer"), the reader's reason of a
// Corrupt, else text().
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
    std::string failed;  // what the failure stopped, in place of "I/O error at"; may be empty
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
  struct NotFound {
    std::string text;
  };
  struct AlreadyExists {
    std::string text;
  };
  struct InvalidArgument {
    std::string text;
  };
  using Cause = std::variant<Io, Corrupt, NewerGraphFormat, UnsafeFileId, Message, CredentialStore, NotFound,
                             AlreadyExists, InvalidArgument>;
  // One value per case, in the order of Cause.
  enum class Kind {
    io,
    corrupt,
    newer_graph_format,
    unsafe_file_id,
    message,
    credential_store,
    not_found,
    already_exists,
    invalid_argument,
  };

  Cause cause;

  // With the operating system's text of `code`, or with a text of our own.
  static StoreError io(std::filesystem::path path, std::error_code code);
  static StoreError io(std::filesystem::path path, std::error_code code, std::string os_message);
  // Worded by what it stopped: "<failed>: <path>: <operating system's text>".
  static StoreError io_failed(std::string failed, std::filesystem::path path, std::error_code code);
  static StoreError corrupt(std::filesystem::path path, std::string reason);
  static StoreError newer_graph_format(std::uint32_t found, std::uint32_t supported);
  static StoreError unsafe_file_id(std::string id);
  static StoreError message(std::string text);
  static StoreError credential_store(std::string text);
  static StoreError not_found(std::string text);
  static StoreError already_exists(std::string text);
  static StoreError invalid_argument(std::string text);

  // The same error naming the file it concerns: a Corrupt without a path gets `path`; any
  // other error is left as it is.
  StoreError in_file(std::filesystem::path path) &&;

  Kind kind() const { return static_cast<Kind>(cause.index()); }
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
