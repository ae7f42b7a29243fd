#pragma once
// Opening a session's attachment in the application the computer uses for its kind of file:
// the file name the local copy gets, the refusal of programs and scripts, where the copy goes,
// and the fetch that streams the core's answer into it.
//
// The copy goes to the user's own folder, never the shared /tmp: $XDG_RUNTIME_DIR, else the
// cache folder ($XDG_CACHE_HOME, else ~/.cache), then corvanel-open/<chat>/<attachment>, each
// folder 0700 and the file 0600, created without following links.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::shell::desktop {

// The part after the last "/" or "\", cleaned of characters no file name should hold, of
// leading dots and trailing dots and spaces, held to 120 characters (the extension kept when
// short), "attachment" when nothing is left.
std::string open_file_name(std::string_view name);

// True for a name without an extension and for programs and scripts (the extension compared
// in lower case against a fixed list).
bool is_blocked_for_opening(std::string_view file_name);

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_openable_id(std::string_view id);

// $XDG_RUNTIME_DIR when set and absolute, else the cache folder; none when neither is known.
std::optional<std::filesystem::path> private_open_root();

// Creates root/corvanel-open/chat/attachment (0700, refusing links) and answers that folder.
std::expected<std::filesystem::path, std::string> prepare_open_folder(const std::filesystem::path& root,
                                                                      std::string_view chat_id,
                                                                      std::string_view attachment_id);

struct AttachmentFetch {
  std::string base_url;  // "http://127.0.0.1:<port>" or a remote server's base
  std::string token;     // sent as "Bearer <token>", empty included
  std::string chat_id;
  std::string attachment_id;
  std::optional<std::string> member_path;  // sent as ?path= when present and not empty
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(8);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);  // no byte for this long fails
};

// Why the opener stopped: each maps to the sentence the page shows.
enum class OpenFailure { client, read, prepare };
std::string_view open_failure_text(OpenFailure failure);

// GET the attachment and stream its body into `file` (created 0600 or truncated, never
// through a link). Redirects are not followed; a status outside 200..299 fails.
boost::asio::awaitable<std::expected<void, OpenFailure>> fetch_attachment_to_file(AttachmentFetch fetch,
                                                                                  std::filesystem::path file);

}  // namespace corvanel::shell::desktop
