#pragma once
// The typed view of settings.json as far as the core needs it yet, read anew on every call,
// and the refusal of a settings section write.
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvanel::store::settings {

struct SettingsView {
  Json custom_provider = Json::object();  // the "customProvider" section
};

// The settings document: nothing when the file is missing, unreadable or not a JSON object.
// A file that does not parse is logged ("corrupt JSON ignored (first-boot semantics)") and
// moved aside, so that the next settings write cannot silently replace the learner's settings.
std::optional<Json> read_settings_document(const std::filesystem::path& settings_path);

// Reads settings.json on every call through read_settings_document; no document gives the
// defaults.
class SettingsProvider {
 public:
  explicit SettingsProvider(std::filesystem::path settings_path);
  SettingsView current_settings() const;

 private:
  std::filesystem::path settings_path_;
};

// A settings section write that was refused; its text is a whole sentence for the learner.
struct SettingsWriteError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// Below 1024: "<n> bytes"; else one decimal and " KB", " MB" or " GB".
std::string human_size_text(std::uint64_t bytes);

}  // namespace corvanel::store::settings
