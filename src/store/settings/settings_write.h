#pragma once
// Writes of settings.json, one whole section at a time, and the checks that refuse a section
// value before it is written. A write re-reads the file, replaces the section, re-normalises
// the document, stamps "version": 1 and replaces the file atomically. Writes are serialised by
// one process-wide lock so that two writes of different sections both survive.
//
// A write never starts from an empty document over a file it could not read: an I/O error
// refuses the write, and a damaged file (not JSON, or JSON that is not an object) is first
// moved aside as "<name>.corrupt-<time>" so that the learner's settings are not wiped.
#include "base/json.h"
#include "store/settings/settings_view.h"
#include "store/store_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store::settings {

// The six section names, in their order.
inline constexpr std::string_view kSettingsSections[] = {"models", "agent", "appearance",
                                                         "graph",  "compaction", "customProvider"};
bool is_settings_section(std::string_view name);
// "unknown settings section \"<name>\"; supported: models, agent, ..."
std::string unknown_section_text(std::string_view name);

// Replaces `section` by `value` (the whole section; {} clears it) and saves. Gives the
// document as saved.
[[nodiscard]] std::expected<Json, StoreError> apply_settings_write(const std::filesystem::path& settings_path,
                                                                   std::string_view section, Json value);

// Runs `change` on the current normalised document (an empty object when there is no file)
// under the settings write lock and saves what it leaves. The change may refuse with a
// StoreError, in which case nothing is written. Other writers of settings.json (the custom
// endpoint's save) use this to keep their own steps inside the same lock.
using DocumentChange = std::function<std::expected<void, StoreError>(Json& document)>;
[[nodiscard]] std::expected<Json, StoreError> update_settings_document(const std::filesystem::path& settings_path,
                                                                       const DocumentChange& change);

// The lock that every write of settings.json holds from its read to its save. The reader takes
// it only to move a damaged file aside, so that it never moves a document a write just saved.
std::mutex& settings_write_lock();

// Normalises, sets "version" to 1 (in place, or last when missing) and writes atomically.
[[nodiscard]] std::expected<Json, StoreError> save_settings_document(const std::filesystem::path& settings_path,
                                                                     const Json& document);

// Checks of a section value before it is written; each gives nothing when the value passes,
// else the refusal: an invalid_argument StoreError whose text is a whole sentence for the
// learner.
[[nodiscard]] std::optional<StoreError> check_slot_model(const Json& slot);
[[nodiscard]] std::optional<StoreError> check_color(std::string_view text);
[[nodiscard]] std::optional<StoreError> check_tool_keys(const Json& tools);
[[nodiscard]] std::optional<StoreError> check_agent_roles(const Json& models);
[[nodiscard]] std::optional<StoreError> check_citation_style(const Json& value);
[[nodiscard]] std::optional<StoreError> check_extraction_chunk_floor(std::uint64_t tokens);
[[nodiscard]] std::optional<StoreError> check_compaction_threshold_floor(std::uint64_t tokens);

// A text as a JSON string: double quotes, with \" \\ and control characters escaped.
std::string quoted_text(std::string_view text);

}  // namespace corvanel::store::settings
