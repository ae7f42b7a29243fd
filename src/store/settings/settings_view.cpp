#include "store/settings/settings_view.h"

#include "base/log.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace corvanel::store::settings {

SettingsProvider::SettingsProvider(std::filesystem::path settings_path) : settings_path_(std::move(settings_path)) {}

SettingsView SettingsProvider::current_settings() const {
  SettingsView view;
  std::ifstream in(settings_path_, std::ios::binary);
  if (!in) return view;
  std::stringstream bytes;
  bytes << in.rdbuf();
  Json document = Json::parse(bytes.str(), nullptr, false);
  if (document.is_discarded()) {
    log::warn("corvanel_store::jsonio", "corrupt JSON ignored (first-boot semantics) path={}", settings_path_.string());
    return view;
  }
  if (!document.is_object()) return view;
  const auto section = document.find("customProvider");
  if (section != document.end() && section->is_object()) view.custom_provider = *section;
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
