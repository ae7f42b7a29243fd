#pragma once
// settings.json as the program reads it: the normalised document (types checked, numbers
// brought into range, unknown keys kept, fixed key order) and SettingsView, the typed record
// with defaults that the rest of the system consumes. Read anew on every call; nothing cached.
//
//   auto document = read_settings_document(paths.settings);   // absent: missing/unreadable/corrupt
//   SettingsView view = settings_from_document(document);       // absent document: the defaults
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store::settings {

struct AgentTools {
  bool research = true;
  bool demo = true;
  bool visual = true;
  bool pdf = true;
  bool scholar = true;
  bool explain = false;
};

struct SettingsView {
  std::optional<Json> strong_slot;
  std::optional<Json> cheap_slot;
  std::optional<Json> vision_slot;
  bool student_fallback = true;
  Json agent_models = Json::object();
  AgentTools agent_tools;
  bool graph_tools_enabled = true;
  bool remote_reader_enabled = false;
  std::string citation_style = "apa";
  std::string appearance_mode = "dark";
  std::optional<std::string> background;
  std::optional<std::string> font_family;
  std::int64_t prose_font_size = 16;
  bool session_name_serif = true;
  std::int64_t heading_weight = 900;
  std::optional<std::string> bold_color;
  std::optional<std::string> italic_color;
  bool graph_enabled = true;
  bool graph_rendering = true;
  std::uint64_t extraction_chunk_tokens = 4096;
  std::uint64_t compaction_threshold_tokens = 150'000;
  // The "customProvider" value as stored, of any type; an empty object when the key is missing.
  Json custom_provider = Json::object();
};

SettingsView default_settings();
SettingsView settings_from_document(const std::optional<Json>& document);

// The normalised settings document: absent when the file is missing, unreadable, not JSON or
// not an object. A file that does not parse is logged ("corrupt JSON ignored (first-boot
// semantics)") and moved aside, so that the next settings write cannot silently replace it;
// the move happens under the settings write lock (see settings_write.h), so a caller must not
// hold that lock, and a document that a write saved after the damaged read is read, not moved.
std::optional<Json> read_settings_document(const std::filesystem::path& settings_path);

// Normalisation, whole document and per section. A value that is not an object gives an
// empty object (a slot: absent).
Json normalize_settings_document(const Json& value);
Json normalize_models_section(const Json& value);
Json normalize_agent_section(const Json& value);
Json normalize_appearance_section(const Json& value);
Json normalize_graph_section(const Json& value);
Json normalize_compaction_section(const Json& value);
Json normalize_custom_provider_section(const Json& value);
std::optional<Json> normalize_model_slot(const Json& value);

// "#" and 3 or 6 hex digits.
bool is_color_text(std::string_view text);

// The settings as they stand now: settings.json read afresh on every call, defaults in place.
// What background work (extraction runs, jobs) holds instead of a settings snapshot.
using SettingsSource = std::function<SettingsView()>;

// Reads settings.json on every call; no document gives the defaults.
class SettingsProvider {
 public:
  explicit SettingsProvider(std::filesystem::path settings_path);
  SettingsView current_settings() const;

 private:
  std::filesystem::path settings_path_;
};

// Below 1024: "<n> bytes"; else one decimal and " KB", " MB" or " GB".
std::string human_size_text(std::uint64_t bytes);

}  // namespace corvanel::store::settings
