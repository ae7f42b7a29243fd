#pragma once
// The data folder's entries and the helpers that create folders and lock files in it.
// Every entry is the data folder joined with a fixed name; the accessors touch nothing on
// disk. Folders come into being when something is first written into them.
#include "platform/unique_fd.h"

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvanel::store {

std::filesystem::path settings_json_path(const std::filesystem::path& data_dir);         // settings.json
std::filesystem::path review_json_path(const std::filesystem::path& data_dir);           // review.json
std::filesystem::path chats_dir(const std::filesystem::path& data_dir);                  // chats
std::filesystem::path jobs_dir(const std::filesystem::path& data_dir);                   // jobs
std::filesystem::path cram_dir(const std::filesystem::path& data_dir);                   // cram
std::filesystem::path graph_dir(const std::filesystem::path& data_dir);                  // graph
std::filesystem::path attachments_dir(const std::filesystem::path& data_dir);            // attachments
std::filesystem::path openstax_books_path(const std::filesystem::path& data_dir);        // openstax-books.json
std::filesystem::path auth_json_path(const std::filesystem::path& data_dir);             // auth.json
std::filesystem::path chatgpt_credentials_path(const std::filesystem::path& data_dir);   // chatgpt-credentials.json
std::filesystem::path logs_dir(const std::filesystem::path& data_dir);                   // logs
std::filesystem::path claude_config_dir(const std::filesystem::path& data_dir);          // claude-config
// cli/<file_name>: the installed command-line agent program.
std::filesystem::path cli_path(const std::filesystem::path& data_dir, std::string_view file_name);

// Creates the folder and every missing folder above it; an existing folder is success
// (also when another thread or process creates it at the same moment).
[[nodiscard]] std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& dir);
// ensure_dir, and each folder it made is then flushed into the folder above it, so that what
// is written into them later does not vanish with them after a power loss. A folder that
// already exists costs one look.
[[nodiscard]] std::expected<void, std::error_code> ensure_dir_durable(const std::filesystem::path& dir);

// Creates the file's parent folders, then opens the file for reading and writing, creating
// it (0600) when missing and keeping its content. Used for lock files.
[[nodiscard]] std::expected<platform::UniqueFd, std::error_code> open_file_creating_parent(
    const std::filesystem::path& path);

// Creates the data folder itself with mode 0700 (its parents as ensure_dir_durable does), flushed
// into the folder above it when made. An existing folder is accepted as it is: the learner may have chosen it, so its mode is not changed.
[[nodiscard]] std::expected<void, std::error_code> create_data_folder(const std::filesystem::path& dir);

}  // namespace corvanel::store
