#pragma once
// The settings as a background job reads them, from a settings.json a test writes: read afresh
// on every call, the defaults while the file is missing.
#include "store/settings/settings_view.h"

#include <filesystem>

namespace corvanel::testing {

inline store::settings::SettingsSource settings_file_source(std::filesystem::path settings_path) {
  return [provider = store::settings::SettingsProvider(std::move(settings_path))] { return provider.current_settings(); };
}

}  // namespace corvanel::testing
