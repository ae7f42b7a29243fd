#pragma once
// Whether two version texts name one release: each trimmed of white space and of its leading
// lower-case "v"s, then equal as semantic versions (build metadata included) when both read as
// one, else equal byte for byte. "v1.0.2" and " 1.0.2" name 1.0.2; "1.2" and "1.2.0" differ.
#include <string_view>

namespace corvanel::shell::updater {

bool same_release_version(std::string_view a, std::string_view b);

}  // namespace corvanel::shell::updater
