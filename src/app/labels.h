#pragma once
// The custom-endpoint section of the current settings for the engine factory.
#include "base/json.h"
#include "store/settings/settings_view.h"

namespace corvanel::app {

// The "customProvider" section of settings.json as it is now.
Json current_custom_provider_settings(const store::settings::SettingsProvider& settings);

}  // namespace corvanel::app
