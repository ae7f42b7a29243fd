#include "store/settings/settings_view.h"

#include "store/jsonio.h"

#include <fmt/format.h>

namespace corvanel::store::settings {

SettingsProvider::SettingsProvider(std::filesystem::path settings_path) : settings_path_(std::move(settings_path)) {}

std::optional<Json> read_settings_document(const std::filesystem::path& settings_path) {
  auto document = read_json_value_setting_aside(settings_path);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

SettingsView SettingsProvider::current_settings() const {
  SettingsView view;
  const auto document = read_settings_document(settings_path_);
  if (!document) return view;
  const auto section = document->find("customProvider");
  if (section != document->end() && section->is_object()) view.custom_provider = *section;
  return view;
}

std::string human_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024;
  constexpr std::uint64_t kMb = kKb * 1024;
  constexpr std::uint64_t kGb = kMb * 1024;
  if (bytes < kKb) return fmt::format("{} bytes", bytes);
  const auto size = static_cast<double>(bytes);
  if (bytes < kMb) return fmt::format("{:.1f} KB", size / kKb);
  if (bytes < kGb) return fmt::format("{:.1f} MB", size / kMb);
  return fmt::format("{:.1f} GB", size / kGb);
}

}  // namespace corvanel::store::settings
