#pragma once
// Display texts the exports and the notebook print, and the custom-endpoint section of the
// current settings for the engine factory.
#include "api/notebook/source.h"
#include "base/json.h"
#include "store/attachment_record.h"
#include "store/settings/settings_view.h"

#include <string>

namespace corvanel::api {

// "<type>, <size>": the type is "folder, <n> file(s)" for a folder (a missing count is 0),
// else the media type, else "file"; the size is the human size text.
std::string attachment_label(const store::AttachmentRecord& attachment);

// A notes file: the last component of its path (whole when it has none); a session: its title
// unless it is blank, then "Untitled session".
std::string session_title_or_untitled(const notebook::NotebookSource& source);

// The "customProvider" section of settings.json as it is now.
Json current_custom_provider_settings(const store::settings::SettingsProvider& settings);

}  // namespace corvanel::api
