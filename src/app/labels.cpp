/*
 * Asks the provider for its current settings and returns their custom_provider section.
 */
#include "app/labels.h"

namespace corvanel::app {

Json current_custom_provider_settings(const store::settings::SettingsProvider& settings) {
  return std::move(settings.current_settings().custom_provider);
}

}  // namespace corvanel::app
