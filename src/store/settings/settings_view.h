#pragma once
// The typed view of settings.json as far as the core needs it yet, read anew on every call,
// and the refusal of a settings section write.
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvanel::store::settings {

struct SettingsView {
  Json custom_provider = Json::object();  // the "customProvider" section
};

// Reads settings.json on every call: a missing file gives the defaults, and so does a file
// that does not parse (logged as "corrupt JSON ignored (first-boot semantics)").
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
